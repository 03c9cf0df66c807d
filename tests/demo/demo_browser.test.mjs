// The demo's page in Chromium, opened at the URL that scripts/demo prints, through
// its bridge: sign up, pick a demo server, connect. Screenshots of the locations
// and of home while connected go to the browser tests' artefacts.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';
import { artifactsDir, launchChromium } from '../ui/support/browser.mjs';
import { demoServers, isRoot, startDemo } from './support/demo_run.mjs';

const skip = isRoot ? false : 'the demo needs root for its network namespaces';

describe('the demo in a browser', { skip }, () => {
  const shots = artifactsDir();
  const tokyo = demoServers[1];
  let demo;
  let browser;
  let page;
  const dialogs = [];
  const pageErrors = [];

  const status = () => page.locator('.connect-status');

  after(async () => {
    await browser?.close();
    await demo?.stop();
  });

  it('opens the printed URL and signs up', async () => {
    demo = startDemo();
    await demo.waitUntilServing();
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 1100, height: 750 } });
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      void dialog.accept();
    });
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    await page.goto(demo.url);

    await page.getByText('Sign Up', { exact: true }).click();
    await page.getByPlaceholder('Email').fill('demo@example.com');
    await page.getByPlaceholder('Password').fill('a demo password');
    await page.getByRole('button', { name: 'Create Account' }).click();
    await page.locator('.user-info', { hasText: 'demo@example.com' }).waitFor();
  });

  it('lists the demo servers under Locations', async () => {
    await page.getByText('🌍 Locations').click();
    await page.locator('.server-card').first().waitFor();
    assert.deepEqual(
      await page.locator('.server-place').allTextContents(),
      demoServers.map((s) => s.place),
    );
    await page.screenshot({ path: join(shots, 'demo-locations.png') });
  });

  it('connects to a demo server and shows home connected', async () => {
    await page.getByText(tokyo.place).click();
    await page.getByRole('heading', { name: '🇯🇵 Japan' }).waitFor();
    await page.getByText('CONNECT', { exact: true }).click();
    await page.waitForFunction(() => {
      const text = document.querySelector('.connect-status')?.textContent;
      return text === 'Connected' || text === 'Error';
    });
    assert.deepEqual(dialogs, []);
    assert.equal(await status().textContent(), 'Connected');
    assert.equal(await page.getByText('DISCONNECT', { exact: true }).isVisible(), true);
    await page.screenshot({ path: join(shots, 'demo-home-connected.png') });

    // What the terminal beside the page shows meanwhile.
    await demo.waitForOutput(new RegExp(`demo: connected[^\\n]*\\n[^\\n]*came from ${tokyo.egress.replaceAll('.', '\\.')}`));
  });

  it('disconnects, and the demo stops on Ctrl-C', async () => {
    await page.getByText('DISCONNECT', { exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.connect-status')?.textContent === 'Disconnected');
    await browser.close();
    browser = undefined;
    assert.equal(await demo.interrupt(), 0, demo.output);
    assert.deepEqual(pageErrors, []);
  });
});
