import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { connectAppWindow } from './appWindow';
import { AppWindowControls } from './components/AppWindowControls';

// A check-in stream as the program sends it: an event stream that carries a
// comment line each turn and stays open until `end` or `fail`.
function checkInStream() {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({ start: (c) => (controller = c) });
  return {
    response: new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } }),
    alive: () => controller.enqueue(new TextEncoder().encode(': alive\n\n')),
    end: () => controller.close(),
    // What a browser reports when the connection breaks mid-body.
    fail: () => controller.error(new TypeError('network error')),
  };
}

// fetch as the browser's: a refused connection rejects with a TypeError.
function fakeProgram() {
  const streams: ReturnType<typeof checkInStream>[] = [];
  let running = true;
  const fetchFn = vi.fn(async (url: RequestInfo | URL, _init?: RequestInit) => {
    if (!running) throw new TypeError('Failed to fetch');
    if (url === '/window/quit') return new Response('null', { status: 200 });
    const stream = checkInStream();
    streams.push(stream);
    return stream.response;
  });
  return { fetchFn, streams, stop: () => (running = false) };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('check-in stream', () => {
  it('holds one authenticated stream open and opens another after a broken one', async () => {
    const program = fakeProgram();
    const link = connectAppWindow('tok', program.fetchFn as unknown as typeof fetch);
    await settle();
    expect(program.fetchFn).toHaveBeenCalledTimes(1);
    const [url, init] = program.fetchFn.mock.calls[0];
    expect(url).toBe('/window/alive');
    expect(init?.method).toBe('POST');
    expect((init?.headers as Record<string, string>).Authorization).toBe('Bearer tok');

    program.streams[0].alive();
    program.streams[0].fail();
    await settle();
    expect(program.fetchFn).toHaveBeenCalledTimes(2);

    // The program went away: the open stream ends and the next one is refused.
    program.streams[1].alive();
    program.stop();
    program.streams[1].end();
    await expect(link.ended).resolves.toBe('gone');
    expect(program.fetchFn).toHaveBeenCalledTimes(3);
  });

  it('takes a stream that ends before it carried anything as the program ending', async () => {
    const program = fakeProgram();
    const link = connectAppWindow('tok', program.fetchFn as unknown as typeof fetch);
    await settle();
    program.streams[0].end();
    await expect(link.ended).resolves.toBe('gone');
    expect(program.fetchFn).toHaveBeenCalledTimes(1);
  });

  it('quits through the program and ends as quit', async () => {
    const program = fakeProgram();
    const link = connectAppWindow('tok', program.fetchFn as unknown as typeof fetch);
    await settle();
    program.streams[0].alive();
    await link.quit();
    await expect(link.ended).resolves.toBe('quit');
    const [url, init] = program.fetchFn.mock.calls[1];
    expect(url).toBe('/window/quit');
    expect((init?.headers as Record<string, string>).Authorization).toBe('Bearer tok');
  });
});

describe('app window controls', () => {
  it.each([
    ['quit', 'Korvel VPN has quit. You can close this window.'],
    ['gone', 'Korvel VPN is no longer running. You can close this window.'],
  ] as const)('after the program ended (%s) says so and closes the window', async (how, text) => {
    let end!: (how: 'quit' | 'gone') => void;
    const link = { ended: new Promise<'quit' | 'gone'>((r) => (end = r)), quit: vi.fn(async () => end(how)) };
    const closeWindow = vi.fn();
    render(<AppWindowControls link={link} closeWindow={closeWindow} />);

    if (how === 'quit') {
      await userEvent.click(screen.getByRole('button', { name: 'Quit' }));
      expect(link.quit).toHaveBeenCalledTimes(1);
    } else {
      end(how);
    }
    expect(await screen.findByRole('status')).toHaveTextContent(text);
    expect(screen.queryByRole('button', { name: 'Quit' })).toBeNull();
    expect(closeWindow).toHaveBeenCalledTimes(1);
  });
});
