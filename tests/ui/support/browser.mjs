// Debian's Chromium driven by playwright-core (from frontend/node_modules).
import { existsSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const require = createRequire(join(repo, 'frontend', 'package.json'));

export const chromiumPath = process.env.KORVEL_CHROMIUM ?? '/usr/bin/chromium';

// Keeps the browser to the page under test: no update checks, no sync, no QUIC.
const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function launchChromium() {
  if (!existsSync(chromiumPath)) {
    throw new Error(`${chromiumPath} is missing: scripts/setup installs Debian's chromium`);
  }
  const { chromium } = require('playwright-core');
  // Playwright gives each launch a fresh temporary profile (--user-data-dir).
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs });
}

export function artifactsDir() {
  const dir = process.env.KORVEL_UI_ARTIFACTS ?? join(repo, 'build', 'ui-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}
