import { useEffect, useState } from 'react';
import type { AppWindowLink, Ending } from '../appWindow';

interface Props {
  link: AppWindowLink;
  // Closes the window once the program has ended (window.close in the page).
  closeWindow: () => void;
}

// Shown only when the page is the program's window: the Quit control, and once
// the program has ended, a screen that says so over the page.
export function AppWindowControls({ link, closeWindow }: Props) {
  const [ending, setEnding] = useState<Ending | null>(null);
  const [quitting, setQuitting] = useState(false);

  useEffect(() => {
    let live = true;
    void link.ended.then((how) => {
      if (!live) return;
      setEnding(how);
      closeWindow();
    });
    return () => {
      live = false;
    };
  }, [link, closeWindow]);

  if (ending) {
    return (
      <div className="ended-screen" role="status">
        <h1 className="auth-title">KORVEL</h1>
        <p>
          {ending === 'quit' ? 'Korvel VPN has quit.' : 'Korvel VPN is no longer running.'} You can
          close this window.
        </p>
      </div>
    );
  }
  return (
    <button
      type="button"
      className="quit-button"
      disabled={quitting}
      onClick={() => {
        setQuitting(true);
        void link.quit();
      }}
    >
      {quitting ? 'Quitting...' : 'Quit'}
    </button>
  );
}
