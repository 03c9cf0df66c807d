import { useState } from 'react';
import { errorMessage, type KorvelApi } from './bridge';
import type { Server } from './types';

// The connect button's behaviour. A press while "Connecting..." is shown calls
// Connect again on purpose: the App serialises the two and rejects the second with
// its own message, which the user then sees.
export function useConnection(api: KorvelApi, selected: Server | null) {
  const [connected, setConnected] = useState(false);
  const [status, setStatus] = useState('Disconnected');

  async function toggle() {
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
