// The desktop window under Xvfb: korvel opens "Korvel VPN Premium" at 1100 × 750
// and shows the page from its own memory; a saved session comes back through the
// window's script bridge; closing the window ends the program with status 0.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifactsDir } from './support/browser.mjs';
import { makeConfigHome, requiredEnv, startBackend, startProgram } from './support/processes.mjs';
import {
  captureWindow,
  clickAt,
  findWindow,
  pressKey,
  startXvfb,
  typeText,
  waitFor,
} from './support/x11.mjs';
import { writePng } from './support/xwd.mjs';

const title = 'Korvel VPN Premium';
const background = [5, 10, 20]; // #050a14, the top-left end of the sign-in gradient
const sidebar = [10, 15, 26]; // #0a0f1a

const near = (pixel, want, tolerance) => pixel.every((c, i) => Math.abs(c - want[i]) <= tolerance);
// A column through the sign-in button left of its label, clear of the heading.
const buttonColumn = 420;
const isCyan = ([r, g, b]) => r < 60 && g > 150 && b > 200;
const isErrorRed = ([r, g, b]) => r > 180 && g < 120 && b < 120; // #ff4d4d text

function countPixels(image, box, test) {
  let n = 0;
  for (let y = box.top; y < box.bottom; y++) {
    for (let x = box.left; x < box.right; x++) if (test(image.pixel(x, y))) n++;
  }
  return n;
}

// The primary button in a column: the one run of cyan rows tall enough to be it
// (the cyan heading's letters are shorter), as { top, bottom }; undefined if none.
function buttonRows(image, x) {
  const runs = [];
  for (let y = 0; y < image.height; y++) {
    if (!isCyan(image.pixel(x, y))) continue;
    const last = runs.at(-1);
    if (last && last.bottom === y) last.bottom = y + 1;
    else runs.push({ top: y, bottom: y + 1 });
  }
  const tall = runs.filter((run) => run.bottom - run.top >= 30);
  return tall.length === 1 ? tall[0] : undefined;
}

describe('the window under Xvfb', () => {
  const dir = mkdtempSync(join(tmpdir(), 'korvel-window-'));
  const shots = artifactsDir();
  let xvfb;
  let backend;

  function startWindow(configHome) {
    return startProgram('korvel', requiredEnv('KORVEL_BIN'), [], {
      DISPLAY: xvfb.display,
      XDG_CONFIG_HOME: configHome,
      KORVEL_WEB_CONSOLE: '1',
      // GTK and WebKit keep caches for the life of the process; what they still
      // hold at exit is theirs, not a leak of ours. The loopback shell's tests
      // check our own code with leak detection on.
      ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:detect_leaks=0`,
    }, { waitForLine: false });
  }

  // The window of a started korvel. A korvel that ended, or a window that never
  // came, fails with what the program wrote and whether it still runs.
  async function windowOf(korvel) {
    const state = () => {
      const { exitCode, signalCode } = korvel.child;
      const ended = exitCode !== null || signalCode !== null;
      return `${ended ? `korvel ended (status ${exitCode}, signal ${signalCode})` : 'korvel still runs'}; ` +
        `its standard error:\n${korvel.stderr}\nits standard output:\n${korvel.stdout}`;
    };
    try {
      return await waitFor('the window', () => {
        if (korvel.child.exitCode !== null || korvel.child.signalCode !== null) {
          throw Object.assign(new Error('korvel ended'), { final: true });
        }
        return findWindow(xvfb.display, title);
      });
    } catch (err) {
      throw new Error(`${err.message}\n${state()}`);
    }
  }

  async function closeWindow(korvel) {
    const code = await korvel.stop(); // SIGTERM closes the window like its close button
    assert.equal(code, 0, korvel.stderr);
    assert.doesNotMatch(korvel.stdout, /CONSOLE.*ERROR/, 'the page logged errors');
  }

  before(async () => {
    xvfb = await startXvfb();
    backend = await startBackend(dir, []);
  });

  after(async () => {
    await backend?.stop();
    await xvfb?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it('opens the titled 1100 × 750 window and renders the sign-in card', async () => {
    const korvel = await startWindow(makeConfigHome(join(dir, 'fresh'), backend.url));
    try {
      const window = await windowOf(korvel);
      assert.equal(window.title, title);
      assert.equal(window.width, 1100);
      assert.equal(window.height, 750);

      // The page is there once the card's primary button shows in the middle column.
      const image = await waitFor('the sign-in card', async () => {
        const shot = await captureWindow(xvfb.display, window.id, dir);
        return buttonRows(shot, buttonColumn) ? shot : undefined;
      });
      writePng(image, join(shots, 'window-sign-in.png'));

      assert.ok(near(image.pixel(5, 5), background, 3), `background ${image.pixel(5, 5)}`);
      const button = buttonRows(image, buttonColumn);
      assert.ok(button.bottom - button.top <= 60, `button rows ${button.top}-${button.bottom}`);
      const y = Math.floor((button.top + button.bottom) / 2);
      // Beside the button: the card (white at 5 % over the gradient) is lighter than
      // the gradient just outside it.
      const card = image.pixel(360, y);
      const outside = image.pixel(300, y);
      card.forEach((c, i) => assert.ok(c - outside[i] >= 6 && c - outside[i] <= 20, `card ${card} outside ${outside}`));

      // A sign-in the backend refuses: the rejection travels back through the
      // script bridge and shows in red under the fields, above the button.
      // Keys, unlike clicks, reach the page in the order they were typed.
      await clickAt(xvfb.display, window.id, 550, y - 115);
      await typeText(xvfb.display, 'nobody@example.com');
      await pressKey(xvfb.display, 'Tab');
      await typeText(xvfb.display, 'wrong password');
      await pressKey(xvfb.display, 'Return');
      await waitFor('the error text', async () => {
        const shot = await captureWindow(xvfb.display, window.id, dir);
        writePng(shot, join(shots, 'window-sign-in-refused.png'));
        const moved = buttonRows(shot, buttonColumn);
        const between = { left: 390, right: 710, top: y - 40, bottom: moved?.top ?? 0 };
        return moved && countPixels(shot, between, isErrorRed) > 20 ? shot : undefined;
      });
    } finally {
      await closeWindow(korvel);
    }
  });

  it('restores a saved session through the script bridge', async () => {
    const email = 'window@example.com';
    const password = 'window test password';
    const post = (path) =>
      fetch(`${backend.url}${path}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email, password }),
      });
    assert.equal((await post('/register')).status, 200);
    const { token } = await (await post('/login')).json();
    const home = makeConfigHome(join(dir, 'restored'), backend.url);
    mkdirSync(join(home, 'KorvelVPN'), { recursive: true });
    writeFileSync(join(home, 'KorvelVPN', 'session.json'), JSON.stringify({ token, email }));

    const korvel = await startWindow(home);
    try {
      const window = await windowOf(korvel);
      // The main layout: the solid sidebar at the left, the body colour at the
      // bottom right of the main area.
      const image = await waitFor('the main layout', async () => {
        const shot = await captureWindow(xvfb.display, window.id, dir);
        return near(shot.pixel(120, 400), sidebar, 1) ? shot : undefined;
      });
      writePng(image, join(shots, 'window-home.png'));
      assert.ok(near(image.pixel(1090, 740), background, 1), `main area ${image.pixel(1090, 740)}`);
      assert.match(korvel.stderr, /\[Auth\] Session restored for: window@example\.com/);
    } finally {
      await closeWindow(korvel);
    }
  });

  it('prints "Error: " and the reason, and ends with status 0, without a display', async () => {
    const korvel = await startProgram('korvel', requiredEnv('KORVEL_BIN'), [], {
      DISPLAY: ':4242',
      XDG_CONFIG_HOME: join(dir, 'no-display'),
    }, { waitForLine: false });
    const [code] = await new Promise((resolve) => korvel.child.once('exit', (...args) => resolve(args)));
    assert.equal(code, 0);
    assert.equal(korvel.stderr, 'Error: cannot open display: :4242\n');
  });
});
