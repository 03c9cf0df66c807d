// One run of scripts/demo driven from a test: its terminal output, the page's
// operations called over HTTP through the run's bridge, and what it left on the
// machine.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { requiredEnv } from '../../ui/support/processes.mjs';
import { waitFor } from '../../ui/support/x11.mjs';

const exec = promisify(execFile);
const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const demoScript = join(repo, 'scripts', 'demo');

export const isRoot = process.getuid?.() === 0;

// What the demo promises, as the tests check it.
export const siteName = 'demo.korvel.test';
export const clientAddress = '198.18.10.2';
export const demoServers = [
  { id: 'demo-amsterdam', place: 'Amsterdam (demo), Netherlands', listen: '198.18.10.11', egress: '198.18.20.11' },
  { id: 'demo-tokyo', place: 'Tokyo (demo), Japan', listen: '198.18.10.12', egress: '198.18.20.12' },
  { id: 'demo-sao-paulo', place: 'São Paulo (demo), Brazil', listen: '198.18.10.13', egress: '198.18.20.13' },
];

const urlPattern = /http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{64})/;

export class DemoRun {
  constructor(child) {
    this.child = child;
    this.pid = child.pid;
    this.stdout = '';
    this.stderr = '';
    child.stdout.on('data', (chunk) => (this.stdout += chunk));
    child.stderr.on('data', (chunk) => (this.stderr += chunk));
    this.exited = once(child, 'exit');
  }

  get namespaces() {
    return ['c', 's', 'w'].map((role) => `kvdemo-${role}-${this.pid}`);
  }

  get output() {
    return `--- stdout\n${this.stdout}\n--- stderr\n${this.stderr}`;
  }

  running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  // Waits for standard output to match; returns the match. Fails at once when the
  // demo ends first.
  async waitForOutput(pattern, timeoutMs = 120_000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const match = pattern.exec(this.stdout);
      if (match) return match;
      if (!this.running()) {
        throw new Error(`the demo ended (${this.child.exitCode ?? this.child.signalCode}) before printing ${pattern}\n${this.output}`);
      }
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${pattern}\n${this.output}`);
      await sleep(250);
    }
  }

  // Waits until the page is served; sets url, port and token.
  async waitUntilServing() {
    const match = await this.waitForOutput(urlPattern);
    [this.url, this.port, this.token] = [match[0], Number(match[1]), match[2]];
    return this;
  }

  // The printed "try it by hand" command, as argv.
  siteCommand() {
    const line = /^ {2}(ip netns exec \S+ curl \S+)$/m.exec(this.stdout);
    if (!line) throw new Error(`no site command in the demo's output\n${this.output}`);
    return line[1].split(' ');
  }

  async fetchSiteByHand() {
    const [command, ...args] = this.siteCommand();
    const { stdout } = await exec(command, [...args, '-sS', '--max-time', '30']);
    return stdout;
  }

  // POST /api/NAME through the bridge, as the page does.
  async call(name, args = [], { token = this.token, headers = {} } = {}) {
    return httpCall(this.port, `/api/${name}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}), ...headers },
      body: JSON.stringify(args),
    });
  }

  // Like call, but fails unless the operation succeeded; returns its result.
  async must(name, args = []) {
    const answer = await this.call(name, args);
    if (answer.status !== 200) throw new Error(`${name}: ${answer.status} ${answer.body}`);
    return JSON.parse(answer.body);
  }

  // Every process the run started: its descendants and whatever lives in its
  // namespaces.
  async processes() {
    const pids = new Set(descendantsOf(this.pid));
    for (const ns of this.namespaces) for (const pid of await namespacePids(ns)) pids.add(pid);
    return [...pids];
  }

  // The run's process with this name (its comm) in the client namespace.
  async clientProcess(name) {
    for (const pid of await namespacePids(this.namespaces[0])) {
      try {
        if (readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === name) return pid;
      } catch {
        // It ended while we looked.
      }
    }
    return undefined;
  }

  // Ctrl-C; resolves with the exit code.
  async interrupt(timeoutMs = 120_000) {
    if (this.running()) process.kill(this.pid, 'SIGINT');
    return this.waitForExit(timeoutMs);
  }

  async waitForExit(timeoutMs = 120_000) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`the demo did not stop in time\n${this.output}`)), timeoutMs);
    });
    try {
      const [code] = await Promise.race([this.exited, timeout]);
      return code;
    } finally {
      clearTimeout(timer);
    }
  }

  // For the end of a test that failed half-way: stop the run if it still goes.
  async stop() {
    if (!this.running()) return;
    process.kill(this.pid, 'SIGTERM');
    await this.waitForExit().catch(() => process.kill(this.pid, 'SIGKILL'));
  }
}

// scripts/demo with the built programs: without a display (`--no-window`), or on
// the given X display.
export function startDemo({ display } = {}) {
  const env = { ...process.env, KORVEL_BIN: requiredEnv('KORVEL_BIN'), KORVEL_BACKEND_BIN: requiredEnv('KORVEL_BACKEND_BIN') };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  if (display) {
    env.DISPLAY = display;
    // GTK and WebKit keep caches for the life of the process; what they still hold
    // at exit is theirs, not a leak of ours.
    env.ASAN_OPTIONS = `${process.env.ASAN_OPTIONS ?? ''}:detect_leaks=0`;
  }
  const child = spawn(demoScript, display ? [] : ['--no-window'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  return new DemoRun(child);
}

export function httpCall(port, path, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest(
      { host: '127.0.0.1', port, path, method, headers: { Host: `127.0.0.1:${port}`, ...headers } },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => (text += chunk));
        res.on('end', () => resolve({ status: res.statusCode, body: text }));
      },
    );
    req.on('error', reject);
    req.setTimeout(120_000, () => req.destroy(new Error(`${method} ${path}: no answer in time`)));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Processes whose parent chain leads to `root`, read from /proc.
export function descendantsOf(root) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(entry), ppid);
    } catch {
      // It ended while we looked.
    }
  }
  const found = [];
  for (const pid of parents.keys()) {
    for (let p = parents.get(pid); p !== undefined && p > 1; p = parents.get(p)) {
      if (p === root) {
        found.push(pid);
        break;
      }
    }
  }
  return found;
}

export async function namespacePids(ns) {
  try {
    const { stdout } = await exec('ip', ['netns', 'pids', ns]);
    return stdout.split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return []; // no such namespace
  }
}

export async function namespaceNames() {
  const { stdout } = await exec('ip', ['netns', 'list']);
  return stdout
    .split('\n')
    .map((line) => line.split(' ')[0])
    .filter(Boolean);
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// What a stopped run must not leave: its namespaces, its processes, its files, an
// adapter here and its port. Resolves with a list of leftovers (empty when clean).
export async function leftoversOf(demo, pids) {
  const left = [];
  const names = await namespaceNames();
  for (const ns of demo.namespaces) {
    if (names.includes(ns)) left.push(`namespace ${ns}`);
    if (existsSync(`/etc/netns/${ns}`)) left.push(`/etc/netns/${ns}`);
  }
  for (const pid of pids) if (alive(pid)) left.push(`process ${pid}`);
  if (existsSync(`/run/korvel-demo/${demo.pid}`)) left.push(`/run/korvel-demo/${demo.pid}`);
  const { stdout: links } = await exec('ip', ['-o', 'link', 'show']);
  if (links.includes('KorvelVPN')) left.push('a KorvelVPN adapter in the test namespace');
  if (demo.port !== undefined) {
    const { stdout } = await exec('ss', ['-Hltn', `sport = :${demo.port}`]);
    if (stdout.trim() !== '') left.push(`a listener on port ${demo.port}`);
  }
  return left;
}

// Waits (a while: processes take a moment to be reaped) until nothing is left.
export async function expectNothingLeft(demo, pids) {
  let last = [];
  await waitFor(
    'the demo to leave nothing behind',
    async () => {
      last = await leftoversOf(demo, pids);
      return last.length === 0 ? true : undefined;
    },
    15_000,
  ).catch(() => {
    throw new Error(`left behind: ${last.join(', ')}\n${demo.output}`);
  });
}
