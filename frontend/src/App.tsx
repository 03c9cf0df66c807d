import { useCallback, useEffect, useRef, useState } from 'react';
import type { KorvelApi } from './bridge';
import { HomeView } from './components/HomeView';
import { ServerGrid } from './components/ServerGrid';
import { Sidebar, type Tab } from './components/Sidebar';
import { SignInCard } from './components/SignInCard';
import type { Server, User } from './types';
import { useConnection } from './useConnection';

// `connectionPollMs` is for tests; the page uses the default.
export function App({ api, connectionPollMs }: { api: KorvelApi; connectionPollMs?: number }) {
  const [user, setUser] = useState<User | null>(null);
  const [tab, setTab] = useState<Tab>('home');
  const [servers, setServers] = useState<Server[]>([]);
  const [selected, setSelected] = useState<Server | null>(null);
  const { connected, setConnected, status, toggle } = useConnection(api, selected, connectionPollMs);

  const loadData = useCallback(async () => {
    try {
      const [list, isConnected] = await Promise.all([api.GetServers(), api.IsConnected()]);
      setServers(list ?? []);
      setConnected(isConnected);
    } catch (err) {
      console.error('Failed to load data:', err);
    }
  }, [api, setConnected]);

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    api
      .GetCurrentUser()
      .then((current) => {
        if (!current) return;
        setUser(current);
        return loadData();
      })
      .catch((err) => console.error('Failed to get the current user:', err));
  }, [api, loadData]);

  function signedIn(newUser: User) {
    setUser(newUser);
    void loadData();
  }

  async function logout() {
    try {
      await api.Logout();
    } catch (err) {
      console.error('Logout failed:', err);
      return;
    }
    setUser(null);
    setTab('home');
  }

  function select(server: Server) {
    setSelected(server);
    setTab('home');
  }

  if (!user) return <SignInCard api={api} onSignedIn={signedIn} />;

  return (
    <div className="app-layout">
      <Sidebar tab={tab} email={user.email} onOpen={setTab} onLogout={() => void logout()} />
      <main className="main-content">
        {tab === 'home' ? (
          <HomeView
            connected={connected}
            status={status}
            selected={selected}
            onToggle={() => void toggle()}
          />
        ) : (
          <ServerGrid servers={servers} selectedId={selected?.id} onSelect={select} />
        )}
      </main>
    </div>
  );
}
