// The page in Chromium against `korvel --serve` and a real korvel-backend: create
// an account, pick a server, press connect, log out, sign in again, restart and
// find the session restored.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifactsDir, launchChromium } from './support/browser.mjs';
import { makeConfigHome, startBackend, startKorvelServe } from './support/processes.mjs';

const backendServers = [
  { id: 'us-1', country: 'USA', flag: '🇺🇸', city: 'New York', config: 'ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@127.0.0.1:8388' },
  { id: 'nl-1', country: 'Netherlands', flag: '🇳🇱', city: 'Amsterdam', config: 'ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@127.0.0.1:8389' },
  { id: 'jp-1', country: 'Japan', flag: '🇯🇵', city: 'Tokyo', config: 'ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@127.0.0.1:8390' },
  { id: 'de-1', country: 'Germany', flag: '🇩🇪', city: 'Frankfurt', config: 'ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@127.0.0.1:8391' },
];
const email = 'ui-test@example.com';
const password = 'a long test password';

describe('the page in a browser against korvel --serve', () => {
  const dir = mkdtempSync(join(tmpdir(), 'korvel-ui-'));
  const shots = artifactsDir();
  let backend;
  let korvel;
  let browser;
  let page;
  const dialogs = [];
  const consoleErrors = [];
  const refusedFiles = [];

  async function openPage(url) {
    page = await browser.newPage({ viewport: { width: 1100, height: 750 } });
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      void dialog.accept();
    });
    // Failed calls answer 400 on purpose (a wrong password, a tunnel that cannot come
    // up); the page's own files must all load.
    page.on('console', (msg) => {
      if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) {
        consoleErrors.push(msg.text());
      }
    });
    page.on('response', (response) => {
      const path = new URL(response.url()).pathname;
      if (response.status() >= 400 && !path.startsWith('/api/')) {
        refusedFiles.push(`${response.status()} ${path}`);
      }
    });
    page.on('pageerror', (err) => consoleErrors.push(String(err)));
    await page.goto(url);
  }

  const status = () => page.locator('.connect-status');

  before(async () => {
    backend = await startBackend(dir, backendServers);
    korvel = await startKorvelServe(makeConfigHome(join(dir, 'first'), backend.url));
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await korvel?.stop();
    await backend?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it('shows the sign-in card and hides the token from the address bar', async () => {
    await openPage(korvel.url);
    await page.getByRole('button', { name: 'Sign In' }).waitFor();
    assert.equal(await page.title(), 'korvel-premium');
    assert.equal(await page.getByRole('heading', { name: 'KORVEL' }).isVisible(), true);
    assert.equal(new URL(page.url()).hash, '');
    await page.screenshot({ path: join(shots, 'sign-in.png') });
  });

  it('creates an account and opens home with nothing selected', async () => {
    await page.getByText('Sign Up', { exact: true }).click();
    await page.getByPlaceholder('Email').fill(email);
    await page.getByPlaceholder('Password').fill(password);
    await page.getByRole('button', { name: 'Create Account' }).click();

    await page.locator('.user-info', { hasText: email }).waitFor();
    assert.equal(await page.getByText('No Server Selected').isVisible(), true);
    assert.equal(await status().textContent(), 'Disconnected');
    await page.screenshot({ path: join(shots, 'home.png') });
  });

  it("lists the backend's servers in the grid and selects one", async () => {
    await page.getByText('🌍 Locations').click();
    const cards = page.locator('.server-card');
    await cards.first().waitFor();
    assert.deepEqual(await page.locator('.server-place').allTextContents(), [
      'New York, USA',
      'Amsterdam, Netherlands',
      'Tokyo, Japan',
      'Frankfurt, Germany',
    ]);
    // Backend entries count 50 ms: green.
    const latency = cards.first().locator('.server-latency');
    assert.equal(await latency.textContent(), '50 ms');
    assert.equal(await latency.evaluate((el) => getComputedStyle(el).color), 'rgb(0, 255, 136)');
    await page.screenshot({ path: join(shots, 'locations.png') });

    await page.getByText('Tokyo, Japan').click();
    await page.getByRole('heading', { name: '🇯🇵 Japan' }).waitFor();
  });

  it('presses connect and ends connected, or with the error alert where no tunnel can come up', async () => {
    await page.getByText('CONNECT', { exact: true }).click();
    await page.waitForFunction(() => {
      const text = document.querySelector('.connect-status')?.textContent;
      return text === 'Connected' || text === 'Error';
    });
    if ((await status().textContent()) === 'Error') {
      assert.equal(dialogs.length, 1);
      assert.match(dialogs[0], /^Connection failed: ./);
      assert.equal(await page.getByText('CONNECT', { exact: true }).isVisible(), true);
    } else {
      await page.getByText('DISCONNECT', { exact: true }).click();
      await page.waitForFunction(
        () => document.querySelector('.connect-status')?.textContent === 'Disconnected',
      );
    }
  });

  it('logs out, refuses a wrong password and signs in again', async () => {
    await page.getByText('🚪 Logout').click();
    await page.getByRole('button', { name: 'Sign In' }).waitFor();

    await page.getByPlaceholder('Email').fill(email);
    await page.getByPlaceholder('Password').fill('not the password');
    await page.getByRole('button', { name: 'Sign In' }).click();
    const error = page.locator('.auth-error');
    await error.waitFor();
    assert.notEqual((await error.textContent()).trim(), '');
    assert.equal(await error.evaluate((el) => getComputedStyle(el).color), 'rgb(255, 77, 77)');

    await page.getByPlaceholder('Password').fill(password);
    await page.getByRole('button', { name: 'Sign In' }).click();
    await page.locator('.user-info', { hasText: email }).waitFor();
  });

  it('restores the session after a restart', async () => {
    assert.equal(await korvel.stop(), 0, korvel.stderr);
    korvel = await startKorvelServe(join(dir, 'first'));
    await page.close();
    await openPage(korvel.url);
    await page.locator('.user-info', { hasText: email }).waitFor();
    assert.equal(await page.getByText('No Server Selected').isVisible(), true);
    assert.equal(await status().textContent(), 'Disconnected');
    assert.match(korvel.stderr, /\[Auth\] Session restored for: ui-test@example\.com/);
  });

  it('runs a second instance with its own data directory beside the first', async () => {
    const second = await startKorvelServe(makeConfigHome(join(dir, 'second'), backend.url));
    try {
      const other = await browser.newPage();
      await other.goto(second.url);
      await other.getByRole('button', { name: 'Sign In' }).waitFor();
      await other.close();
    } finally {
      assert.equal(await second.stop(), 0, second.stderr);
    }
  });

  it('says so when there are no server locations, instead of an empty grid', async () => {
    const emptyDir = join(dir, 'empty');
    mkdirSync(emptyDir);
    const emptyBackend = await startBackend(emptyDir, []);
    // No built-in servers either: the password that unlocks them is not set.
    const third = await startKorvelServe(makeConfigHome(emptyDir, emptyBackend.url), {
      KORVEL_SERVER_PASSWORD: '',
    });
    try {
      await page.close();
      await openPage(third.url);
      await page.getByText('Sign Up', { exact: true }).click();
      await page.getByPlaceholder('Email').fill(email);
      await page.getByPlaceholder('Password').fill(password);
      await page.getByRole('button', { name: 'Create Account' }).click();
      await page.locator('.user-info', { hasText: email }).waitFor();
      await page.getByText('🌍 Locations').click();
      const line = page.getByText('No server locations are available right now.');
      await line.waitFor();
      assert.equal(await page.locator('.server-card').count(), 0);
      assert.equal(await line.evaluate((el) => getComputedStyle(el).color), 'rgb(160, 160, 160)');
      await page.screenshot({ path: join(shots, 'no-locations.png') });
    } finally {
      assert.equal(await third.stop(), 0, third.stderr);
      await emptyBackend.stop();
    }
  });

  it('logged no script errors and loaded every file of the page', () => {
    assert.deepEqual(consoleErrors, []);
    assert.deepEqual(refusedFiles, []);
  });
});
