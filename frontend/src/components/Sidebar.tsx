import { pressOnKey } from '../keyboard';

export type Tab = 'home' | 'servers';

interface Props {
  tab: Tab;
  email: string;
  onOpen: (tab: Tab) => void;
  onLogout: () => void;
}

const entries: { tab: Tab; label: string }[] = [
  { tab: 'home', label: '\u{1F3E0} Home' },
  { tab: 'servers', label: '\u{1F30D} Locations' },
];

export function Sidebar({ tab, email, onOpen, onLogout }: Props) {
  return (
    <aside className="sidebar">
      <div className="logo">KORVEL</div>
      <nav className="nav">
        {entries.map((entry) => (
          <div
            key={entry.tab}
            className={entry.tab === tab ? 'nav-item active' : 'nav-item'}
            role="button"
            tabIndex={0}
            aria-current={entry.tab === tab ? 'page' : undefined}
            onClick={() => onOpen(entry.tab)}
            onKeyDown={pressOnKey(() => onOpen(entry.tab))}
          >
            {entry.label}
          </div>
        ))}
        <div
          className="nav-item logout"
          role="button"
          tabIndex={0}
          onClick={onLogout}
          onKeyDown={pressOnKey(onLogout)}
        >
          {'\u{1F6AA} Logout'}
        </div>
      </nav>
      <div className="user-info">{email}</div>
    </aside>
  );
}
