// Xvfb and the X tools that look at a window and work it from outside (Xvfb has
// no window manager, so the window's own title and size are what xwininfo reports).
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { startProgram } from './processes.mjs';
import { readXwd } from './xwd.mjs';

const run = promisify(execFile);

// An X server on a free display; `xvfb.display` is ":N". It never resets: by
// default an X server resets when its last client leaves (a closed korvel, every
// xwininfo), and a program that connects during the reset is refused.
export async function startXvfb() {
  const xvfb = await startProgram('Xvfb', 'Xvfb', [
    '-noreset',
    '-displayfd',
    '1',
    '-screen',
    '0',
    '1280x1024x24',
    '-nolisten',
    'tcp',
  ]);
  xvfb.display = `:${xvfb.firstLine.trim()}`;
  return xvfb;
}

// Polls until `probe` returns a value other than undefined, or fails after
// `timeoutMs` with `what` in the message. A probe that throws an error marked
// `final` (nothing will change by waiting) ends the wait at once.
export async function waitFor(what, probe, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined) return value;
    } catch (err) {
      if (err?.final) throw new Error(`gave up waiting for ${what}: ${err.message}`);
      lastError = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await sleep(250);
  }
}

// The top-level window with this title: { id, title, width, height }.
export async function findWindow(display, title) {
  const { stdout } = await run('xwininfo', ['-display', display, '-name', title]);
  const id = /Window id: (0x[0-9a-f]+) "(.*)"/.exec(stdout);
  const width = /Width: (\d+)/.exec(stdout);
  const height = /Height: (\d+)/.exec(stdout);
  if (!id || !width || !height) throw new Error(`unexpected xwininfo output:\n${stdout}`);
  return { id: id[1], title: id[2], width: Number(width[1]), height: Number(height[1]) };
}

// The window's content as an image with pixel(x, y) → [r, g, b].
export async function captureWindow(display, windowId, dir) {
  const file = join(dir, `capture-${windowId}.xwd`);
  await run('xwd', ['-display', display, '-id', windowId, '-silent', '-out', file]);
  return readXwd(file);
}

// Clicks at a point of the window and types text there, as a user would.
export async function clickAt(display, windowId, x, y) {
  await run('xdotool', ['mousemove', '--window', windowId, String(x), String(y), 'click', '1'], {
    env: { ...process.env, DISPLAY: display },
  });
}

export async function typeText(display, text) {
  await run('xdotool', ['type', '--delay', '20', text], { env: { ...process.env, DISPLAY: display } });
}

export async function pressKey(display, key) {
  await run('xdotool', ['key', key], { env: { ...process.env, DISPLAY: display } });
}
