import { useEffect, useRef, useState } from 'react';
import { errorMessage, type KorvelApi } from './bridge';
import type { Server } from './types';

// How often the page asks whether a tunnel it shows as up is still up.
export const connectionPollMs = 3000;

// The connect button's behaviour. A press while "Connecting..." is shown calls
// Connect again on purpose: the App serialises the two and rejects the second with
// its own message, which the user then sees.
//
// A tunnel can also end without a press: the App takes it down when its adapter or
// stack fails. So while the page shows it connected, it asks the App every
// `pollMs` and shows the disconnected face once the App says it is down.
export function useConnection(api: KorvelApi, selected: Server | null, pollMs = connectionPollMs) {
  const [connected, setConnected] = useState(false);
  const [status, setStatus] = useState('Disconnected');
  // Presses still waiting for their call: their own outcome decides the face.
  const pressesInFlight = useRef(0);

  useEffect(() => {
    if (!connected) return;
    let stopped = false;
    const timer = window.setInterval(() => {
      api.IsConnected().then(
        (up) => {
          if (stopped || up || pressesInFlight.current > 0) return;
          setConnected(false);
          setStatus('Disconnected');
        },
        (err) => console.error('Failed to check the connection:', err),
      );
    }, pollMs);
    return () => {
      stopped = true;
      window.clearInterval(timer);
    };
  }, [api, connected, pollMs]);

  async function toggle() {
    pressesInFlight.current += 1;
    try {
      await press();
    } finally {
      pressesInFlight.current -= 1;
    }
  }

  async function press() {
    if (!selected) {
      window.alert('Select a server first!');
      return;
    }
    if (connected) {
      setStatus('Disconnecting...');
      try {
        await api.Disconnect();
      } catch (err) {
        // Disconnect itself never fails; this is the bridge losing the program.
        console.error('Disconnect failed:', err);
        setStatus('Error');
        return;
      }
      setConnected(false);
      setStatus('Disconnected');
      return;
    }
    setStatus('Connecting...');
    try {
      await api.Connect(selected.config, selected.id);
      setConnected(true);
      setStatus('Connected');
    } catch (err) {
      window.alert('Connection failed: ' + errorMessage(err));
      setStatus('Error');
    }
  }

  return { connected, setConnected, status, toggle };
}
