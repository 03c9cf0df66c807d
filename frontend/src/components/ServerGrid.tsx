import { latencyColor } from '../latency';
import { pressOnKey } from '../keyboard';
import type { Server } from '../types';

interface Props {
  servers: Server[];
  selectedId: string | undefined;
  onSelect: (server: Server) => void;
}

export function ServerGrid({ servers, selectedId, onSelect }: Props) {
  return (
    <div className="servers-view">
      <h2 className="servers-title">{'\u{1F30D} Global Servers'}</h2>
      {servers.length === 0 && (
        <p className="servers-empty">No server locations are available right now.</p>
      )}
      <div className="server-grid">
        {servers.map((server) => (
          <div
            key={server.id}
            className={server.id === selectedId ? 'server-card selected' : 'server-card'}
            role="button"
            tabIndex={0}
            aria-pressed={server.id === selectedId}
            onClick={() => onSelect(server)}
            onKeyDown={pressOnKey(() => onSelect(server))}
          >
            <div className="server-flag">{server.flag}</div>
            <div className="server-place">
              {server.city}, {server.country}
            </div>
            <div className="server-latency" style={{ color: latencyColor(server.latency) }}>
              {server.latency} ms
            </div>
          </div>
        ))}
      </div>
    </div>
  );
}
