import { createRoot } from 'react-dom/client';
import { App } from './App';
import { connectAppWindow } from './appWindow';
import { createApi, detectTransport, isAppWindow, takeToken } from './bridge';
import { AppWindowControls } from './components/AppWindowControls';
import './styles.css';

const api = createApi(detectTransport(window));
// detectTransport has taken the token from the URL by now.
const appWindow = isAppWindow(window)
  ? connectAppWindow(takeToken(window), window.fetch.bind(window))
  : null;

createRoot(document.getElementById('root')!).render(
  <>
    <App api={api} />
    {appWindow && <AppWindowControls link={appWindow} closeWindow={() => window.close()} />}
  </>,
);
