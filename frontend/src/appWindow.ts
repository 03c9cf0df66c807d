// The page's side of an app window's lifetime. The program shows its page in a
// browser's app window and ends when that window closes. The page tells it that
// it is still open by holding a check-in stream open: an open connection keeps
// working while the browser throttles the timers of a hidden or minimised window,
// and it closes the moment the window does.

// How the program ended: by the page's Quit control, or otherwise (a stop
// signal, or it was no longer running).
export type Ending = 'quit' | 'gone';

export interface AppWindowLink {
  // Settles once the program has ended.
  ended: Promise<Ending>;
  // Ends the program: it disconnects the tunnel and exits.
  quit(): Promise<void>;
}

export function connectAppWindow(token: string, fetchFn: typeof fetch): AppWindowLink {
  // With a body of its own, however empty: a POST without one is sent without a
  // length, and the program's server would wait for the body until the
  // connection closed.
  const init = { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: '' };
  let quitting = false;
  let endedWith: (ending: Ending) => void = () => {};
  const ended = new Promise<Ending>((resolve) => (endedWith = resolve));

  // One stream at a time for the life of the page. A stream that ends after it
  // carried something (the program writes a line every second) is opened again
  // at once; one that ends empty, or a refused one, means the program is gone.
  async function checkIn() {
    for (;;) {
      let carried = false;
      try {
        const response = await fetchFn('/window/alive', init);
        if (!response.ok || !response.body) break;
        const reader = response.body.getReader();
        for (;;) {
          const { done } = await reader.read();
          if (done) break;
          carried = true;
        }
      } catch {
        // The connection broke or was refused.
      }
      if (quitting || !carried) break;
    }
    endedWith(quitting ? 'quit' : 'gone');
  }
  void checkIn();

  return {
    ended,
    async quit() {
      quitting = true;
      try {
        await fetchFn('/window/quit', init);
      } catch {
        // Already gone: nothing more to end.
      }
      endedWith('quit');
    },
  };
}
