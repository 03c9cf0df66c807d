// Starting and stopping the programs a UI test drives. Every process is stopped by
// its own PID.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const startTimeoutMs = 60_000;

export function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run this test through ctest)`);
  return value;
}

// A running child whose first line of standard output has been read.
class Program {
  constructor(name, child, firstLine, output) {
    this.name = name;
    this.child = child;
    this.firstLine = firstLine;
    this.output = output;
  }

  // Everything it wrote to standard error so far.
  get stderr() {
    return this.output.stderr;
  }

  // What it wrote to standard output so far (for programs started without waiting
  // for a first line).
  get stdout() {
    return this.output.stdout;
  }

  // SIGTERM, then waits for the exit; resolves with the exit code (null when it
  // died of a signal).
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.child.exitCode;
    const exited = once(this.child, 'exit');
    process.kill(this.child.pid, 'SIGTERM');
    const [code] = await exited;
    return code;
  }
}

// Starts a program and, unless `waitForLine` is false, waits for its first line of
// standard output.
async function start(name, command, args, env, { waitForLine = true } = {}) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = { stdout: '', stderr: '' };
  child.stderr.on('data', (chunk) => (output.stderr += chunk));
  if (!waitForLine) {
    child.stdout.on('data', (chunk) => (output.stdout += chunk));
    await once(child, 'spawn'); // throws when the program cannot be started
    return new Program(name, child, '', output);
  }
  const lines = createInterface({ input: child.stdout });
  const firstLine = new Promise((resolve, reject) => {
    child.once('error', reject);
    const timer = setTimeout(() => reject(new Error(`${name} printed nothing in time`)), startTimeoutMs);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line);
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${name} exited with ${code} before printing its address:\n${output.stderr}`));
    });
  });
  try {
    return new Program(name, child, await firstLine, output);
  } catch (err) {
    if (child.pid !== undefined && child.exitCode === null) process.kill(child.pid, 'SIGKILL');
    throw err;
  }
}

// korvel-backend on a free loopback port, serving `servers` from GET /servers.
export async function startBackend(dir, servers) {
  const serversFile = join(dir, 'backend-servers.json');
  writeFileSync(serversFile, JSON.stringify(servers));
  const program = await start('korvel-backend', requiredEnv('KORVEL_BACKEND_BIN'), [
    '--listen',
    '127.0.0.1:0',
    '--db',
    join(dir, 'backend.db'),
    '--servers',
    serversFile,
  ]);
  const match = /listening on (127\.0\.0\.1:\d+)/.exec(program.firstLine);
  if (!match) throw new Error(`unexpected first line of korvel-backend: ${program.firstLine}`);
  program.url = `http://${match[1]}`;
  return program;
}

// The data directory of one korvel instance, pointed at a backend.
export function makeConfigHome(dir, backendURL) {
  const dataDir = join(dir, 'KorvelVPN');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify({ backend_url: backendURL }));
  return dir;
}

// `korvel --serve 127.0.0.1:0`; `program.url` is the URL it printed.
export async function startKorvelServe(configHome, env = {}) {
  const program = await start('korvel --serve', requiredEnv('KORVEL_BIN'), ['--serve', '127.0.0.1:0'], {
    XDG_CONFIG_HOME: configHome,
    ...env,
  });
  if (!/^http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64}$/.test(program.firstLine)) {
    await program.stop();
    throw new Error(`unexpected first line of korvel --serve: ${program.firstLine}`);
  }
  program.url = program.firstLine;
  return program;
}

export { start as startProgram };
