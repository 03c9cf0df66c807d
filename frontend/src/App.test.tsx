import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { latencyColor } from './latency';
import { alice, deferred, fakeApi, server } from './test/fakeApi';

const signedIn = () => ({ GetCurrentUser: vi.fn(async () => alice) });

async function renderSignedIn(overrides = {}, connectionPollMs?: number) {
  const api = fakeApi({ ...signedIn(), ...overrides });
  render(<App api={api} connectionPollMs={connectionPollMs} />);
  await screen.findByText('alice@example.com');
  return api;
}

function status() {
  return screen.getByTestId('status').textContent;
}

describe('faces', () => {
  it('shows the sign-in card when nobody is signed in', async () => {
    const api = fakeApi();
    render(<App api={api} />);
    expect(await screen.findByRole('button', { name: 'Sign In' })).toBeEnabled();
    expect(screen.getByRole('heading', { name: 'KORVEL' })).toBeInTheDocument();
    expect(screen.getByText('Sign Up')).toBeInTheDocument();
    expect(api.GetCurrentUser).toHaveBeenCalledTimes(1);
    expect(api.GetServers).not.toHaveBeenCalled();
  });

  it('opens a restored session on the home tab with nothing selected', async () => {
    const api = await renderSignedIn();
    expect(screen.getByText('No Server Selected')).toBeInTheDocument();
    expect(screen.getByText('Secure shadowsocks tunnel')).toBeInTheDocument();
    expect(status()).toBe('Disconnected');
    expect(screen.getByText('CONNECT')).toBeInTheDocument();
    await waitFor(() => expect(api.IsConnected).toHaveBeenCalledTimes(1));
    expect(api.GetServers).toHaveBeenCalledTimes(1);
  });

  it('takes the connected flag of a running tunnel from the App', async () => {
    await renderSignedIn({ IsConnected: vi.fn(async () => true) });
    expect(await screen.findByText('DISCONNECT')).toBeInTheDocument();
  });

  it('returns to the sign-in card on logout', async () => {
    const user = userEvent.setup();
    const api = await renderSignedIn();
    await user.click(screen.getByText('\u{1F6AA} Logout'));
    expect(await screen.findByRole('button', { name: 'Sign In' })).toBeInTheDocument();
    expect(api.Logout).toHaveBeenCalledTimes(1);
  });
});

describe('sign-in card', () => {
  async function fillIn(email = 'a@b.c', password = 'secret') {
    const user = userEvent.setup();
    await user.type(screen.getByPlaceholderText('Email'), email);
    await user.type(screen.getByPlaceholderText('Password'), password);
    return user;
  }

  it('switches modes keeping the typed text and clearing the error', async () => {
    const api = fakeApi({ Login: vi.fn(async () => Promise.reject(new Error('invalid credentials'))) });
    render(<App api={api} />);
    await screen.findByRole('button', { name: 'Sign In' });
    const user = await fillIn();
    await user.click(screen.getByRole('button', { name: 'Sign In' }));
    expect(await screen.findByText('invalid credentials')).toBeInTheDocument();

    await user.click(screen.getByText('Sign Up'));
    expect(screen.queryByText('invalid credentials')).not.toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Create Account' })).toBeInTheDocument();
    expect(screen.getByText(/Already have an account\?/)).toHaveTextContent(
      'Already have an account? Log In',
    );
    expect(screen.getByPlaceholderText('Email')).toHaveValue('a@b.c');
    expect(screen.getByPlaceholderText('Password')).toHaveValue('secret');

    await user.click(screen.getByText('Log In'));
    expect(screen.getByText(/Don't have an account\?/)).toHaveTextContent(
      "Don't have an account? Sign Up",
    );
  });

  it('shows "Processing..." on a disabled button while the call runs', async () => {
    const pending = deferred<never>();
    const api = fakeApi({ Login: vi.fn(() => pending.promise) });
    render(<App api={api} />);
    await screen.findByRole('button', { name: 'Sign In' });
    const user = await fillIn();
    await user.click(screen.getByRole('button', { name: 'Sign In' }));

    expect(screen.getByRole('button', { name: 'Processing...' })).toBeDisabled();
    await act(async () => pending.reject(new Error('backend unreachable')));
    expect(screen.getByRole('button', { name: 'Sign In' })).toBeEnabled();
    expect(screen.getByText('backend unreachable')).toBeInTheDocument();
  });

  it.each([
    ['the message of the error', new Error('invalid credentials'), 'invalid credentials'],
    ['"Authentication failed" for an empty message', new Error(''), 'Authentication failed'],
  ])('shows %s', async (_, rejection, shown) => {
    const api = fakeApi({ Login: vi.fn(async () => Promise.reject(rejection)) });
    render(<App api={api} />);
    await screen.findByRole('button', { name: 'Sign In' });
    const user = await fillIn();
    await user.click(screen.getByRole('button', { name: 'Sign In' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(shown);
  });

  it.each([
    ['Sign In', 'Login', false],
    ['Create Account', 'Register', true],
  ] as const)('"%s" calls %s and opens the main layout', async (label, operation, switchFirst) => {
    const api = fakeApi();
    render(<App api={api} />);
    await screen.findByRole('button', { name: 'Sign In' });
    const user = await fillIn('alice@example.com', 'pw');
    if (switchFirst) await user.click(screen.getByText('Sign Up'));
    await user.click(screen.getByRole('button', { name: label }));

    expect(await screen.findByText('alice@example.com')).toBeInTheDocument();
    expect(api[operation]).toHaveBeenCalledWith('alice@example.com', 'pw');
    await waitFor(() => expect(api.GetServers).toHaveBeenCalledTimes(1));
    expect(api.IsConnected).toHaveBeenCalledTimes(1);
  });
});

describe('server grid', () => {
  it.each([
    [79, '#00ff88'],
    [80, '#ffaa00'],
    [0, '#00ff88'],
    [500, '#ffaa00'],
  ])('colours %i ms as %s', (latency, colour) => {
    expect(latencyColor(latency)).toBe(colour);
  });

  it('lists the servers with their latency colours and selects one', async () => {
    const servers = [
      server({ id: 'fast', city: 'Tokyo', country: 'Japan', flag: '\u{1F1EF}\u{1F1F5}', latency: 79 }),
      server({ id: 'slow', city: 'Zürich', country: 'Switzerland', flag: '\u{1F1E8}\u{1F1ED}', latency: 80 }),
    ];
    const user = userEvent.setup();
    await renderSignedIn({ GetServers: vi.fn(async () => servers) });
    await user.click(screen.getByText('\u{1F30D} Locations'));

    expect(screen.getByText('\u{1F30D} Global Servers')).toBeInTheDocument();
    expect(screen.getByText('79 ms')).toHaveStyle({ color: 'rgb(0, 255, 136)' });
    expect(screen.getByText('80 ms')).toHaveStyle({ color: 'rgb(255, 170, 0)' });
    const cards = screen.getAllByRole('button', { pressed: false });
    expect(cards.map((c) => within(c).getByText(/,/).textContent)).toEqual([
      'Tokyo, Japan',
      'Zürich, Switzerland',
    ]);

    await user.click(screen.getByText('Zürich, Switzerland'));
    expect(screen.getByText('\u{1F1E8}\u{1F1ED} Switzerland')).toBeInTheDocument();
    await user.click(screen.getByText('\u{1F30D} Locations'));
    expect(screen.getByText('Zürich, Switzerland').closest('.server-card')).toHaveClass('selected');
    expect(screen.getByText('Tokyo, Japan').closest('.server-card')).not.toHaveClass('selected');
  });

  it('says that no server locations are available when the App has none', async () => {
    const user = userEvent.setup();
    await renderSignedIn({ GetServers: vi.fn(async () => null) });
    await user.click(screen.getByText('\u{1F30D} Locations'));
    expect(document.querySelectorAll('.server-card')).toHaveLength(0);
    expect(screen.getByText('No server locations are available right now.')).toHaveClass(
      'servers-empty',
    );
  });

  it('shows no such line above a list of servers', async () => {
    const user = userEvent.setup();
    await renderSignedIn({ GetServers: vi.fn(async () => [server()]) });
    await user.click(screen.getByText('\u{1F30D} Locations'));
    expect(await screen.findByText('New York, United States')).toBeInTheDocument();
    expect(screen.queryByText(/No server locations/)).not.toBeInTheDocument();
  });

  it('logs "Failed to load data:" and leaves the screen as it was when a load fails', async () => {
    const failure = new Error('backend down');
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    await renderSignedIn({ IsConnected: vi.fn(async () => Promise.reject(failure)) });
    await waitFor(() => expect(log).toHaveBeenCalledWith('Failed to load data:', failure));
    expect(status()).toBe('Disconnected');
    expect(screen.getByText('CONNECT')).toBeInTheDocument();
  });
});

describe('connect button', () => {
  async function selectServer(user: ReturnType<typeof userEvent.setup>) {
    await user.click(screen.getByText('\u{1F30D} Locations'));
    await user.click(await screen.findByText('New York, United States'));
  }

  it('alerts "Select a server first!" without a selection', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const user = userEvent.setup();
    const api = await renderSignedIn();
    await user.click(screen.getByText('CONNECT'));
    expect(alert).toHaveBeenCalledWith('Select a server first!');
    expect(api.Connect).not.toHaveBeenCalled();
    expect(status()).toBe('Disconnected');
  });

  it('walks through the status texts of connect and disconnect', async () => {
    const connecting = deferred<void>();
    const disconnecting = deferred<void>();
    const user = userEvent.setup();
    const api = await renderSignedIn({
      GetServers: vi.fn(async () => [server()]),
      Connect: vi.fn(() => connecting.promise),
      Disconnect: vi.fn(() => disconnecting.promise),
    });
    await selectServer(user);

    await user.click(screen.getByText('CONNECT'));
    expect(status()).toBe('Connecting...');
    expect(api.Connect).toHaveBeenCalledWith('ss://key@127.0.0.1:8388', 'ny');
    await act(async () => connecting.resolve());
    expect(status()).toBe('Connected');
    expect(screen.getByText('DISCONNECT')).toBeInTheDocument();
    expect(document.querySelector('.connect-button')).toHaveClass('connected');

    await user.click(screen.getByText('DISCONNECT'));
    expect(status()).toBe('Disconnecting...');
    await act(async () => disconnecting.resolve());
    expect(status()).toBe('Disconnected');
    expect(screen.getByText('CONNECT')).toBeInTheDocument();
  });

  it('alerts "Connection failed: " with the message and shows "Error"', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const user = userEvent.setup();
    await renderSignedIn({
      GetServers: vi.fn(async () => [server()]),
      Connect: vi.fn(async () => Promise.reject(new Error('failed to create TUN device'))),
    });
    await selectServer(user);
    await user.click(screen.getByText('CONNECT'));
    await waitFor(() => expect(status()).toBe('Error'));
    expect(alert).toHaveBeenCalledWith('Connection failed: failed to create TUN device');
    expect(screen.getByText('CONNECT')).toBeInTheDocument();
  });

  it('lets a second press during "Connecting..." call Connect again', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const first = deferred<void>();
    const second = deferred<void>();
    const connect = vi.fn().mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const user = userEvent.setup();
    await renderSignedIn({ GetServers: vi.fn(async () => [server()]), Connect: connect });
    await selectServer(user);

    await user.click(screen.getByText('CONNECT'));
    await user.click(screen.getByText('CONNECT'));
    expect(connect).toHaveBeenCalledTimes(2);
    await act(async () => first.resolve());
    expect(status()).toBe('Connected');
    await act(async () => second.reject(new Error('already connected')));

    expect(alert).toHaveBeenCalledWith('Connection failed: already connected');
    expect(status()).toBe('Error');
    expect(screen.getByText('DISCONNECT')).toBeInTheDocument();
  });

  describe('a tunnel that ends without a press', () => {
    // Short, so that the test does not wait for the page's real interval.
    const pollMs = 10;

    it('is noticed while connected and shows the disconnected face', async () => {
      // Down at the first load, up after Connect, then gone on the second check.
      const isConnected = vi
        .fn()
        .mockResolvedValueOnce(false)
        .mockResolvedValueOnce(true)
        .mockResolvedValue(false);
      const user = userEvent.setup();
      await renderSignedIn(
        { GetServers: vi.fn(async () => [server()]), IsConnected: isConnected },
        pollMs,
      );
      await selectServer(user);
      await user.click(screen.getByText('CONNECT'));
      expect(await screen.findByText('DISCONNECT')).toBeInTheDocument();

      expect(await screen.findByText('CONNECT')).toBeInTheDocument();
      expect(status()).toBe('Disconnected');
      expect(document.querySelector('.status-dot')).not.toHaveClass('on');
      expect(isConnected.mock.calls.length).toBeGreaterThanOrEqual(3);
    });

    it('does not override a Disconnect the user started', async () => {
      const disconnecting = deferred<void>();
      let up = true;
      const isConnected = vi.fn(async () => up).mockResolvedValueOnce(false);
      const user = userEvent.setup();
      await renderSignedIn(
        {
          GetServers: vi.fn(async () => [server()]),
          IsConnected: isConnected,
          Disconnect: vi.fn(() => disconnecting.promise),
        },
        pollMs,
      );
      await selectServer(user);
      await user.click(screen.getByText('CONNECT'));
      await user.click(await screen.findByText('DISCONNECT'));
      expect(status()).toBe('Disconnecting...');
      // The App already says "down", but the press decides what the page shows.
      up = false;
      const before = isConnected.mock.calls.length;
      await waitFor(() => expect(isConnected.mock.calls.length).toBeGreaterThan(before + 1));
      expect(status()).toBe('Disconnecting...');
      await act(async () => disconnecting.resolve());
      expect(status()).toBe('Disconnected');
    });
  });
});
