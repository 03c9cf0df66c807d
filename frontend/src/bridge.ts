// The page's only way to the App. Both shells offer the same eight operations: the
// desktop window through WebKit script message handlers, the loopback shell through
// POST /api/NAME. Every operation returns a promise of the parsed JSON result, or
// rejects with an Error whose message is the App's error text.
import type { Server, User } from './types';

export interface KorvelApi {
  Register(email: string, password: string): Promise<User>;
  Login(email: string, password: string): Promise<User>;
  Logout(): Promise<void>;
  GetCurrentUser(): Promise<User | null>;
  GetServers(): Promise<Server[] | null>;
  Connect(config: string, serverId: string): Promise<void>;
  Disconnect(): Promise<void>;
  IsConnected(): Promise<boolean>;
}

export type Transport = (name: string, args: unknown[]) => Promise<unknown>;

export function createApi(call: Transport): KorvelApi {
  return {
    Register: (email, password) => call('Register', [email, password]) as Promise<User>,
    Login: (email, password) => call('Login', [email, password]) as Promise<User>,
    Logout: async () => void (await call('Logout', [])),
    GetCurrentUser: () => call('GetCurrentUser', []) as Promise<User | null>,
    GetServers: () => call('GetServers', []) as Promise<Server[] | null>,
    Connect: async (config, serverId) => void (await call('Connect', [config, serverId])),
    Disconnect: async () => void (await call('Disconnect', [])),
    IsConnected: () => call('IsConnected', []) as Promise<boolean>,
  };
}

// The text of whatever a rejected call produced.
export function errorMessage(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err !== null && typeof err === 'object' && 'message' in err) {
    return String((err as { message: unknown }).message ?? '');
  }
  return err === undefined || err === null ? '' : String(err);
}

function parseResult(text: unknown): unknown {
  if (typeof text !== 'string' || text === '') return null;
  return JSON.parse(text);
}

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}
type MessageHandlers = Record<string, MessageHandler | undefined>;

// The desktop window registers one handler per operation; each replies with the
// result as JSON text or fails with the error text.
export function webkitTransport(handlers: MessageHandlers): Transport {
  return async (name, args) => {
    const handler = handlers[name];
    if (!handler) throw new Error(`unknown operation: ${name}`);
    try {
      return parseResult(await handler.postMessage(args));
    } catch (err) {
      throw new Error(errorMessage(err));
    }
  };
}

export const tokenStorageKey = 'korvel.token';
export const windowStorageKey = 'korvel.window';

// The loopback shell hands out its token in the URL's fragment, which never reaches
// a server log or a Referer header. It is moved to this tab's session storage, so a
// reload keeps working, and taken out of the visible URL. So is "window=app", which
// says that the page is the program's window (see isAppWindow).
export function takeToken(win: Window): string {
  const params = new URLSearchParams(win.location.hash.replace(/^#/, ''));
  const fromHash = params.get('token');
  if (fromHash) {
    win.sessionStorage.setItem(tokenStorageKey, fromHash);
    if (params.get('window') === 'app') win.sessionStorage.setItem(windowStorageKey, 'app');
    else win.sessionStorage.removeItem(windowStorageKey);
    win.history.replaceState(null, '', win.location.pathname + win.location.search);
    return fromHash;
  }
  return win.sessionStorage.getItem(tokenStorageKey) ?? '';
}

// Whether the page is shown in an app window of a browser and is the program's
// only window: closing it ends the program, and the page offers a Quit control.
// Call after takeToken.
export function isAppWindow(win: Window): boolean {
  return win.sessionStorage.getItem(windowStorageKey) === 'app';
}

export function httpTransport(token: string, fetchFn: typeof fetch): Transport {
  return async (name, args) => {
    const response = await fetchFn(`/api/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    const text = await response.text();
    if (response.ok) return parseResult(text);
    let message = `${name}: the program answered with HTTP status ${response.status}`;
    try {
      const body: unknown = JSON.parse(text);
      if (body !== null && typeof body === 'object' && 'error' in body) {
        message = String((body as { error: unknown }).error ?? '');
      }
    } catch {
      // Not JSON: keep the status text.
    }
    throw new Error(message);
  };
}

interface WebKitWindow {
  webkit?: { messageHandlers?: MessageHandlers };
}

export function detectTransport(win: Window): Transport {
  const handlers = (win as unknown as WebKitWindow).webkit?.messageHandlers;
  if (handlers?.GetCurrentUser) return webkitTransport(handlers);
  return httpTransport(takeToken(win), win.fetch.bind(win));
}
