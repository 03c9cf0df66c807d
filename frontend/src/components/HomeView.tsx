import { pressOnKey } from '../keyboard';
import type { Server } from '../types';

interface Props {
  connected: boolean;
  status: string;
  selected: Server | null;
  onToggle: () => void;
}

export function HomeView({ connected, status, selected, onToggle }: Props) {
  return (
    <div className="home-view">
      <div
        className={connected ? 'connect-button connected' : 'connect-button'}
        role="button"
        tabIndex={0}
        aria-pressed={connected}
        onClick={onToggle}
        onKeyDown={pressOnKey(onToggle)}
      >
        <div className="connect-ring" />
        <div className="connect-inner">
          <div className={connected ? 'status-dot on' : 'status-dot'} />
          <div className="connect-label">{connected ? 'DISCONNECT' : 'CONNECT'}</div>
          <div className="connect-status" data-testid="status">
            {status}
          </div>
        </div>
      </div>
      <div className="server-info">
        <h2>{selected ? `${selected.flag} ${selected.country}` : 'No Server Selected'}</h2>
        <p>Secure shadowsocks tunnel</p>
      </div>
    </div>
  );
}
