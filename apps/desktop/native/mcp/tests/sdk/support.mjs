// Shared pieces of the outside-client tests: a client on the official MCP SDK over a child's
// standard streams, its standard error as lines one can wait for, and the data folder the child reads.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const DEVICE_ID = '00112233aabbccdd';

// settingsJson() is a whole settings document with the given signaling URL ('' for none).
export function settingsJson(signalingUrl) {
  return JSON.stringify({
    device_id: DEVICE_ID,
    device_name: 'mcp-test',
    signaling_base_url: signalingUrl,
    default_quality: 'balanced',
    default_viewer_scale: 'fit',
    device_token: 'feedface',
    skipped_onboarding: true,
    agent_base_url: 'http://127.0.0.1:9',
    agent_model: 'm',
  });
}

export function tempFolder(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export function writeSettings(folder, signalingUrl) {
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'settings.json'), settingsJson(signalingUrl));
}

export function golden(name) {
  return JSON.parse(readFileSync(join(process.env.MCP_GOLDEN_DIR, name), 'utf8'));
}

// The child's standard error, line by line.
export class Lines {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    let partial = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      partial += chunk;
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        const line = partial.slice(0, nl);
        partial = partial.slice(nl + 1);
        this.lines.push(line);
        this.waiters = this.waiters.filter((w) => !w(line));
      }
    });
  }
  count(text) {
    return this.lines.filter((l) => l === text).length;
  }
  // waitFor() resolves with the first line (seen before or later) that `match` accepts. The limit
  // bounds a hang: a program built with sanitizers starts slowly on a loaded machine.
  waitFor(match, timeoutMs = 120000) {
    const test = typeof match === 'string' ? (l) => l === match : (l) => match.test(l);
    const seen = this.lines.find(test);
    if (seen !== undefined) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no stderr line ${match} in ${timeoutMs} ms; saw:\n${this.lines.join('\n')}`)), timeoutMs);
      this.waiters.push((line) => {
        if (!test(line)) return false;
        clearTimeout(timer);
        resolve(line);
        return true;
      });
    });
  }
}

// connect() starts `command args` as an MCP server and connects the SDK's client to it. The server
// answers the client's first request once the program has started: 8 to 12 s for the application
// built with sanitizers at load 26, more the more loaded the machine, while the SDK gives up on a
// request after 60 s of its own. The limit here bounds a hang, as waitFor()'s does.
export const START_LIMIT_MS = 120000;
export async function connect(command, args, env) {
  const transport = new StdioClientTransport({ command, args, env: { PATH: process.env.PATH, ...env }, stderr: 'pipe' });
  const stderr = new Lines(transport.stderr);
  const client = new Client({ name: 'orvello-sdk-test', version: '1.0.0' });
  const transportErrors = [];
  client.onerror = (e) => transportErrors.push(e);
  await client.connect(transport, { timeout: START_LIMIT_MS });
  return { client, transport, stderr, transportErrors };
}

// endInput() closes the child's standard input and nothing else, as a client that is done does; the
// SDK's own close() would go on to signal the child.
export function endInput(transport) {
  transport._process.stdin.end();
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// text() is the one text item of a tool result.
export function text(result) {
  assert.equal(result.content.length, 1, JSON.stringify(result));
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

export const STATUS_KEYS = ['host_state', 'controller_state', 'session_id', 'viewer', 'host_monitors', 'peer_monitors',
  'active_monitor', 'quality', 'encoder', 'counters'];

// startXvfb() starts a private X server and resolves with its display (":N") and a stop function.
// With `fbdir` the server keeps its screen in that folder as the XWD file Xvfb_screen0.
export function startXvfb(width = 1280, height = 800, fbdir = undefined) {
  return new Promise((resolve, reject) => {
    const args = ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'];
    if (fbdir) args.push('-fbdir', fbdir);
    const server = spawn('Xvfb', args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let number = '';
    const timer = setTimeout(() => reject(new Error('Xvfb reported no display in 20 s')), 20000);
    server.on('error', (e) => { clearTimeout(timer); reject(e); });
    server.stdio[3].setEncoding('utf8');
    server.stdio[3].on('data', (chunk) => {
      number += chunk;
      if (!number.includes('\n')) return;
      clearTimeout(timer);
      const stop = () => new Promise((done) => {
        if (server.exitCode !== null) return done();
        server.once('exit', () => done());
        server.kill('SIGTERM');
      });
      resolve({ display: `:${number.trim()}`, stop });
    });
  });
}

// appEnv() is what the desktop application needs on `display` with its folders under `home`.
export function appEnv(display, home) {
  return {
    DISPLAY: display,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
    NO_AT_BRIDGE: '1',
    WAYLAND_DISPLAY: '',
    DBUS_SESSION_BUS_ADDRESS: '',
  };
}

// appDataFolder() is where the application under `home` keeps its documents.
export function appDataFolder(home) {
  return join(home, 'data', 'space.kestrum.orvello');
}

// threadNames() are the names of a process's threads, from /proc.
export function threadNames(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).map((tid) => {
      try {
        return readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      } catch {
        return '';
      }
    });
  } catch {
    return [];
  }
}

// until() polls `ready` every 20 ms for at most `limitMs` (for facts of another process that send no
// notice, such as its threads).
export async function until(ready, limitMs = 20000) {
  const deadline = Date.now() + limitMs;
  while (!ready()) {
    if (Date.now() >= deadline) return false;
    await new Promise((r) => setTimeout(r, 20));
  }
  return true;
}
