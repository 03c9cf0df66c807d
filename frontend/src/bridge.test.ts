import { describe, expect, it, vi } from 'vitest';
import {
  createApi,
  detectTransport,
  httpTransport,
  isAppWindow,
  takeToken,
  tokenStorageKey,
  webkitTransport,
} from './bridge';

function reply(status: number, body: string) {
  return vi.fn(async (_url: RequestInfo | URL, _init?: RequestInit) => new Response(body, { status }));
}

describe('loopback shell transport', () => {
  it('posts the arguments as a JSON array with the bearer token', async () => {
    const fetchFn = reply(200, '{"id":"u-1","email":"a@b.c","createdAt":"x"}');
    const api = createApi(httpTransport('tok123', fetchFn as unknown as typeof fetch));

    await expect(api.Login('a@b.c', 'pw')).resolves.toEqual({
      id: 'u-1',
      email: 'a@b.c',
      createdAt: 'x',
    });
    const [url, init] = fetchFn.mock.calls[0];
    expect(url).toBe('/api/Login');
    expect(init?.method).toBe('POST');
    expect((init?.headers as Record<string, string>).Authorization).toBe('Bearer tok123');
    expect(JSON.parse(init?.body as string)).toEqual(['a@b.c', 'pw']);
  });

  it.each([
    ['null', null],
    ['true', true],
    ['[]', []],
  ])('resolves a 200 answer of %s with the parsed value', async (body, value) => {
    const call = httpTransport('t', reply(200, body) as unknown as typeof fetch);
    await expect(call('GetServers', [])).resolves.toEqual(value);
  });

  it.each([
    [400, '{"error":"invalid credentials"}', 'invalid credentials'],
    [400, '{"error":""}', ''],
    [401, '{"error":"missing or wrong token"}', 'missing or wrong token'],
    [502, 'Bad Gateway', 'Login: the program answered with HTTP status 502'],
  ])('rejects status %i with the error text', async (status, body, message) => {
    const call = httpTransport('t', reply(status, body) as unknown as typeof fetch);
    await expect(call('Login', ['a', 'b'])).rejects.toThrow(new Error(message));
  });
});

describe('token hand-over', () => {
  it('moves the token from the fragment into session storage and out of the URL', () => {
    window.sessionStorage.clear();
    window.history.replaceState(null, '', '/?x=1#token=abc');

    expect(takeToken(window)).toBe('abc');
    expect(window.location.hash).toBe('');
    expect(window.location.search).toBe('?x=1');
    expect(window.sessionStorage.getItem(tokenStorageKey)).toBe('abc');

    // A reload finds it again.
    expect(takeToken(window)).toBe('abc');
    expect(isAppWindow(window)).toBe(false);
  });

  it('remembers an app window across reloads, and forgets it with a plain hand-over', () => {
    window.sessionStorage.clear();
    window.history.replaceState(null, '', '/#token=abc&window=app');
    expect(takeToken(window)).toBe('abc');
    expect(window.location.hash).toBe('');
    expect(isAppWindow(window)).toBe(true);
    expect(takeToken(window)).toBe('abc');
    expect(isAppWindow(window)).toBe(true);

    window.history.replaceState(null, '', '/#token=def');
    expect(takeToken(window)).toBe('def');
    expect(isAppWindow(window)).toBe(false);
  });
});

describe('desktop window transport', () => {
  it('parses the JSON text of a reply and turns any rejection into an Error', async () => {
    const handlers = {
      GetCurrentUser: { postMessage: vi.fn(async () => 'null') },
      IsConnected: { postMessage: vi.fn(async () => 'false') },
      Connect: { postMessage: vi.fn(async () => Promise.reject('please login first')) },
      Login: { postMessage: vi.fn(async () => Promise.reject(new Error('invalid credentials'))) },
    };
    const call = webkitTransport(handlers);

    await expect(call('GetCurrentUser', [])).resolves.toBeNull();
    await expect(call('IsConnected', [])).resolves.toBe(false);
    await expect(call('Connect', ['ss://x', 'ny'])).rejects.toThrow(new Error('please login first'));
    await expect(call('Login', ['a', 'b'])).rejects.toThrow(new Error('invalid credentials'));
    await expect(call('Nope', [])).rejects.toThrow('unknown operation: Nope');
    expect(handlers.Connect.postMessage).toHaveBeenCalledWith(['ss://x', 'ny']);
  });

  it('is chosen when the window offers the message handlers', async () => {
    const postMessage = vi.fn(async () => 'true');
    const win = Object.assign(Object.create(window), {
      webkit: { messageHandlers: { GetCurrentUser: { postMessage }, IsConnected: { postMessage } } },
    });
    await expect(createApi(detectTransport(win)).IsConnected()).resolves.toBe(true);
  });
});
