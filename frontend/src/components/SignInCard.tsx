import { useState, type FormEvent } from 'react';
import { errorMessage, type KorvelApi } from '../bridge';
import { pressOnKey } from '../keyboard';
import type { User } from '../types';

type Mode = 'signIn' | 'createAccount';

interface Props {
  api: KorvelApi;
  onSignedIn: (user: User) => void;
}

export function SignInCard({ api, onSignedIn }: Props) {
  const [mode, setMode] = useState<Mode>('signIn');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  async function submit(event: FormEvent) {
    event.preventDefault();
    setError('');
    setBusy(true);
    try {
      const user =
        mode === 'signIn' ? await api.Login(email, password) : await api.Register(email, password);
      onSignedIn(user);
    } catch (err) {
      setError(errorMessage(err) || 'Authentication failed');
    } finally {
      setBusy(false);
    }
  }

  function switchMode() {
    setMode(mode === 'signIn' ? 'createAccount' : 'signIn');
    setError('');
  }

  const submitLabel = busy ? 'Processing...' : mode === 'signIn' ? 'Sign In' : 'Create Account';

  return (
    <div className="auth-screen">
      <div className="auth-card">
        <h1 className="auth-title">KORVEL</h1>
        <form className="auth-form" onSubmit={submit}>
          <input
            type="email"
            placeholder="Email"
            required
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
          <input
            type="password"
            placeholder="Password"
            required
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
          {error && (
            <div className="auth-error" role="alert">
              {error}
            </div>
          )}
          <button type="submit" className="btn-primary" disabled={busy}>
            {submitLabel}
          </button>
        </form>
        <p className="auth-switch">
          {mode === 'signIn' ? "Don't have an account? " : 'Already have an account? '}
          <span
            className="auth-link"
            role="button"
            tabIndex={0}
            onClick={switchMode}
            onKeyDown={pressOnKey(switchMode)}
          >
            {mode === 'signIn' ? 'Sign Up' : 'Log In'}
          </span>
        </p>
      </div>
    </div>
  );
}
