// scripts/demo where a display works: the app's window opens on it (the app itself
// in the client namespace), and closing the window stops the demo and removes
// everything it made.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { findWindow, startXvfb, waitFor } from '../ui/support/x11.mjs';
import { expectNothingLeft, isRoot, startDemo } from './support/demo_run.mjs';

const skip = isRoot ? false : 'the demo needs root for its network namespaces';

describe('the demo with a display', { skip }, () => {
  let xvfb;
  let demo;

  before(async () => {
    xvfb = await startXvfb();
  });

  after(async () => {
    await demo?.stop();
    await xvfb?.stop();
  });

  it('opens the window on the display, and stops when the window is closed', async () => {
    demo = startDemo({ display: xvfb.display });
    await demo.waitForOutput(/demo: the Korvel VPN window opens on :\d+/);
    assert.doesNotMatch(demo.stdout, /127\.0\.0\.1:\d+\/#token=/, 'no page is served when the window opens');
    const window = await waitFor('the Korvel VPN window', () => findWindow(xvfb.display, 'Korvel VPN Premium'));
    assert.deepEqual([window.width, window.height], [1100, 750]);

    const korvel = await demo.clientProcess('korvel');
    assert.ok(korvel, `korvel runs in ${demo.namespaces[0]}`);
    const pids = await demo.processes();
    process.kill(korvel, 'SIGTERM'); // what the window's close button does
    assert.equal(await demo.waitForExit(), 0, demo.output);
    assert.match(demo.stdout, /demo: korvel ended \(exit status 0\); stopping/);
    await expectNothingLeft(demo, pids);
  });
});
