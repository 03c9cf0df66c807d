// korvel --app-window with Debian's Chromium as the browser: korvel serves the page
// on loopback and starts the browser itself; the page checks in over a stream.
// Closing the window ends korvel after the grace period, the page's Quit control
// ends it at once, and a page that is frozen keeps it running.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { chromiumPath } from './support/browser.mjs';
import { makeConfigHome, requiredEnv, startBackend, startProgram } from './support/processes.mjs';
import { waitFor } from './support/x11.mjs';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const { chromium } = createRequire(join(repo, 'frontend', 'package.json'))('playwright-core');

// The grace period korvel gives a page that stopped checking in.
const graceMs = 15_000;

// Stands in for the browser korvel looks for: records its PID and runs Chromium
// headless with a DevTools port, with korvel's own arguments (--app, the profile
// directory) passed on unchanged.
function writeBrowserScript(dir) {
  const script = join(dir, 'browser.sh');
  writeFileSync(
    script,
    `#!/bin/sh
echo $$ > '${join(dir, 'browser.pid')}'
exec '${chromiumPath}' --headless --no-sandbox --disable-gpu --disable-quic \\
  --disable-background-networking --disable-component-update --disable-sync \\
  --remote-debugging-port=0 "$@"
`,
  );
  chmodSync(script, 0o755);
  return script;
}

// korvel with its browser, and the page in that browser through DevTools.
async function startAppWindow(dir, backendURL) {
  const configHome = makeConfigHome(dir, backendURL);
  const korvel = await startProgram(
    'korvel --app-window',
    requiredEnv('KORVEL_BIN'),
    ['--app-window', '--browser', writeBrowserScript(dir)],
    { XDG_CONFIG_HOME: configHome },
    { waitForLine: false },
  );
  // The browser's profile is korvel's own, in its data directory.
  const portFile = join(configHome, 'KorvelVPN', 'browser-profile', 'DevToolsActivePort');
  const port = await waitFor('the browser', () =>
    existsSync(portFile) ? readFileSync(portFile, 'utf8').split('\n')[0] || undefined : undefined,
  );
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  const page = await waitFor('the page', () =>
    browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith('http://127.0.0.1')),
  );
  const browserPid = Number(readFileSync(join(dir, 'browser.pid'), 'utf8'));
  const launchFile = join(configHome, 'KorvelVPN', 'open-window.html');
  return { korvel, browser, page, browserPid, launchFile };
}

// korvel's exit code; fails when it has not ended well after the grace period.
async function exitOf(korvel) {
  if (korvel.child.exitCode !== null) return korvel.child.exitCode;
  const [code] = await once(korvel.child, 'exit', { signal: AbortSignal.timeout(graceMs * 4) }).catch(
    () => assert.fail(`korvel is still running:\n${korvel.stderr}`),
  );
  return code;
}

function stopBrowser(pid) {
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    // Already gone.
  }
}

describe('korvel --app-window', () => {
  const dir = mkdtempSync(join(tmpdir(), 'korvel-app-window-'));
  let backend;

  before(async () => {
    backend = await startBackend(dir, []);
  });

  after(async () => {
    await backend?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it('stays while the page is frozen, and ends once its window is closed', async () => {
    const { korvel, browser, page, browserPid, launchFile } = await startAppWindow(
      join(dir, 'close'),
      backend.url,
    );
    try {
      await page.getByRole('button', { name: 'Sign In' }).waitFor();
      assert.equal(new URL(page.url()).hash, '', 'the token stays out of the address');
      // Nor is it on the browser's command line, which every user can read: the
      // browser opens a file of korvel's that only its user can read.
      const browserArgs = readFileSync(`/proc/${browserPid}/cmdline`, 'utf8').split('\0');
      assert.ok(browserArgs.includes(`--app=file://${launchFile}`), browserArgs.join(' '));
      assert.doesNotMatch(browserArgs.join(' '), /token/);
      assert.equal(statSync(launchFile).mode & 0o777, 0o600);
      assert.equal(await page.getByRole('button', { name: 'Quit' }).isVisible(), true);

      // A minimised window's page at its most idle: frozen (no timers, no tasks)
      // for longer than the grace period.
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Page.setWebLifecycleState', { state: 'frozen' });
      await new Promise((resolve) => setTimeout(resolve, graceMs + 5_000));
      assert.equal(korvel.child.exitCode, null, `korvel ended:\n${korvel.stderr}`);
      await cdp.send('Page.setWebLifecycleState', { state: 'active' });

      // The page still reaches the program.
      await page.getByPlaceholder('Email').fill('nobody@example.com');
      await page.getByPlaceholder('Password').fill('wrong password');
      await page.getByRole('button', { name: 'Sign In' }).click();
      await page.getByRole('alert').waitFor();

      // Closing the window, as its close button does.
      await page.close({ runBeforeUnload: false });
      assert.equal(await exitOf(korvel), 0, korvel.stderr);
      assert.match(
        korvel.stderr,
        /App window: the page has not checked in for 15 s \(its window was closed\); shutting down/,
      );
      assert.doesNotMatch(korvel.stderr, /token=/, 'the token stays out of the log');
      assert.equal(existsSync(launchFile), false, 'the file with the token is left behind');
    } finally {
      await browser.close().catch(() => {});
      stopBrowser(browserPid);
      await korvel.stop();
    }
  });

  it('ends at once when Quit is pressed in the page', async () => {
    const { korvel, browser, page, browserPid } = await startAppWindow(join(dir, 'quit'), backend.url);
    try {
      await page.getByRole('button', { name: 'Quit' }).click();
      assert.equal(await exitOf(korvel), 0, korvel.stderr);
      assert.match(korvel.stderr, /App window: Quit was chosen in the page; shutting down/);
      assert.doesNotMatch(korvel.stderr, /has not checked in/);
    } finally {
      await browser.close().catch(() => {});
      stopBrowser(browserPid);
      await korvel.stop();
    }
  });
});
