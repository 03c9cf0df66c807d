// scripts/demo headless, driven through the page's operations over its bridge:
// sign up, list the demo servers, connect, fetch the demo site through the tunnel,
// disconnect and stop with Ctrl-C, leaving nothing behind. Then a run that is
// killed outright, and the next run that cleans up after it.
import assert from 'node:assert/strict';
import { after, describe, it } from 'node:test';
import {
  clientAddress,
  demoServers,
  expectNothingLeft,
  httpCall,
  isRoot,
  namespaceNames,
  siteName,
  startDemo,
} from './support/demo_run.mjs';

const skip = isRoot ? false : 'the demo needs root for its network namespaces';

function keysOf(servers) {
  return servers.map((server) => server.config);
}

describe('scripts/demo, headless', { skip }, () => {
  let demo;
  let pids = [];
  let servers;
  const tokyo = demoServers[1];

  after(async () => {
    await demo?.stop();
  });

  it('serves the page on 127.0.0.1 through its bridge, with the token, Host and Origin checks', async () => {
    demo = startDemo();
    await demo.waitUntilServing();
    assert.match(demo.stdout, new RegExp(`ip netns exec kvdemo-c-${demo.pid} curl http://${siteName}/`));

    const page = await httpCall(demo.port, '/');
    assert.equal(page.status, 200, page.body);
    assert.match(page.body, /<div id="root">/);

    assert.equal((await demo.call('GetCurrentUser', [], { token: '' })).status, 401);
    assert.equal((await demo.call('GetCurrentUser', [], { token: 'f'.repeat(64) })).status, 401);
    const foreignOrigin = await demo.call('GetCurrentUser', [], { headers: { Origin: 'http://example.test' } });
    assert.equal(foreignOrigin.status, 403);
    const foreignHost = await demo.call('GetCurrentUser', [], { headers: { Host: `demo.example:${demo.port}` } });
    assert.equal(foreignHost.status, 403);
    const sameOrigin = await demo.call('GetCurrentUser', [], { headers: { Origin: `http://127.0.0.1:${demo.port}` } });
    assert.equal(sameOrigin.status, 200, sameOrigin.body);
    assert.equal(sameOrigin.body, 'null');
  });

  it('signs up and lists the demo servers, each with a key of its own', async () => {
    const user = await demo.must('Register', ['demo@example.com', 'a demo password']);
    assert.equal(user.email, 'demo@example.com');
    servers = await demo.must('GetServers');
    assert.deepEqual(
      servers.map((s) => `${s.city}, ${s.country}`),
      demoServers.map((s) => s.place),
    );
    servers.forEach((server, i) => {
      assert.equal(server.id, demoServers[i].id);
      assert.match(server.config, new RegExp(`^ss://[A-Za-z0-9_-]+@${demoServers[i].listen.replaceAll('.', '\\.')}:8388$`));
    });
    assert.equal(new Set(keysOf(servers)).size, servers.length);
    pids = await demo.processes();
  });

  it('connects, and the demo site sees the Shadowsocks server as the sender', async () => {
    const server = servers.find((s) => s.id === tokyo.id);
    assert.equal(await demo.must('Connect', [server.config, server.id]), null);
    assert.equal(await demo.must('IsConnected'), true);

    const byHand = await demo.fetchSiteByHand();
    assert.match(byHand, new RegExp(`came from ${tokyo.egress.replaceAll('.', '\\.')}: the demo Shadowsocks server "Tokyo \\(demo\\)"`));
    assert.match(byHand, /through the tunnel/);
    // The terminal shows the same when the tunnel comes up.
    await demo.waitForOutput(new RegExp(`demo: connected[^\\n]*\\n[^\\n]*came from ${tokyo.egress.replaceAll('.', '\\.')}`));
  });

  it('disconnects, and the site sees the client itself again', async () => {
    assert.equal(await demo.must('Disconnect'), null);
    assert.equal(await demo.must('IsConnected'), false);
    const byHand = await demo.fetchSiteByHand();
    assert.match(byHand, new RegExp(`came from ${clientAddress.replaceAll('.', '\\.')}: the demo client itself`));
    await demo.waitForOutput(/demo: disconnected[^\n]*\n[^\n]*the demo client itself/);
  });

  it('stops on Ctrl-C while connected, leaving no namespace, process, adapter or port', async () => {
    const server = servers[0];
    assert.equal(await demo.must('Connect', [server.config, server.id]), null);
    pids = [...new Set([...pids, ...(await demo.processes())])];
    assert.equal(await demo.interrupt(), 0, demo.output);
    assert.match(demo.stdout, /demo: stopped/);
    await expectNothingLeft(demo, pids);
  });
});

describe('scripts/demo after a run that was killed', { skip }, () => {
  const runs = [];

  after(async () => {
    for (const run of runs) await run.stop();
  });

  it('removes what the killed run left, and makes new keys', async () => {
    const killed = startDemo();
    runs.push(killed);
    await killed.waitUntilServing();
    await killed.must('Register', ['killed@example.com', 'a demo password']);
    const [first] = await killed.must('GetServers');
    await killed.must('Connect', [first.config, first.id]);
    const pids = await killed.processes();
    process.kill(killed.pid, 'SIGKILL');
    await killed.waitForExit();
    const names = await namespaceNames();
    for (const ns of killed.namespaces) assert.ok(names.includes(ns), `${ns} should be left over`);

    const next = startDemo();
    runs.push(next);
    await next.waitUntilServing();
    assert.match(next.stdout, new RegExp(`removing what an earlier demo run \\(pid ${killed.pid}\\) left behind`));
    await expectNothingLeft(killed, pids);

    await next.must('Register', ['next@example.com', 'a demo password']);
    const [again] = await next.must('GetServers');
    assert.notEqual(again.config, first.config, 'each run makes its own server passwords');
    assert.equal(await next.interrupt(), 0, next.output);
  });
});
