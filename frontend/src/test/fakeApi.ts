import { vi } from 'vitest';
import type { KorvelApi } from '../bridge';
import type { Server, User } from '../types';

export const alice: User = { id: 'u-1', email: 'alice@example.com', createdAt: '0001-01-01T00:00:00Z' };

export function server(overrides: Partial<Server> = {}): Server {
  return {
    id: 'ny',
    country: 'United States',
    city: 'New York',
    flag: '\u{1F1FA}\u{1F1F8}',
    config: 'ss://key@127.0.0.1:8388',
    latency: 58,
    ...overrides,
  };
}

// An App that is signed out, has no servers and is disconnected, unless told otherwise.
export function fakeApi(overrides: Partial<KorvelApi> = {}) {
  return {
    Register: vi.fn(async () => alice),
    Login: vi.fn(async () => alice),
    Logout: vi.fn(async () => {}),
    GetCurrentUser: vi.fn(async (): Promise<User | null> => null),
    GetServers: vi.fn(async (): Promise<Server[] | null> => null),
    Connect: vi.fn(async () => {}),
    Disconnect: vi.fn(async () => {}),
    IsConnected: vi.fn(async () => false),
    ...overrides,
  } satisfies KorvelApi;
}

// A promise whose outcome the test decides, to look at the page while a call runs.
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
