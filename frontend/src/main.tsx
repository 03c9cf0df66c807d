import { createRoot } from 'react-dom/client';
import { App } from './App';
import { createApi, detectTransport } from './bridge';
import './styles.css';

const api = createApi(detectTransport(window));
createRoot(document.getElementById('root')!).render(<App api={api} />);
