// A whole session driven by the official MCP SDK: the user enables the controller role in the window of
// orvello_app (through WebKitWebDriver, as a person would click), then the MCP client connects to a
// drovik host on its own X server, waits for the session, takes a screenshot, clicks and types; an X
// client on the host's screen records what arrived.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { Lines, connect, tempFolder, text, startXvfb, appEnv, appDataFolder, until, settingsJson } from './support.mjs';

const APP = process.env.ORVELLO_AUTOMATION_APP;
const DROVIK = process.env.DROVIK;
const DEV_SERVER = process.env.ORVELLO_DEV_SERVER;
const SHOT = process.env.MCP_SESSION_SHOT;
const HOST_ID = '4f5e6d7c8b9a0a1b';
const APP_ID = '0a1b2c3d4e5f6a7b';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A child process whose standard output and error are kept as lines.
function child(t, command, args, env = {}) {
  const proc = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = new Lines(proc.stdout);
  const err = new Lines(proc.stderr);
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve(code ?? 128)));
  t.after(async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      await exited;
    }
  });
  return { proc, out, err, exited };
}

// The few WebDriver calls the test makes.
class WebDriver {
  constructor(port) { this.base = `http://127.0.0.1:${port}`; }
  async call(method, path, body) {
    const response = await fetch(this.base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await response.json();
    if (reply.value && reply.value.error) throw new Error(`${path}: ${reply.value.error}: ${reply.value.message}`);
    return reply.value;
  }
  async ready() {
    try {
      const status = await this.call('GET', '/status');
      return status.ready === true;
    } catch {
      return false;
    }
  }
  async start(binary, args) {
    const value = await this.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args }, timeouts: { pageLoad: 3000, script: 20000 } } },
    });
    this.session = value.sessionId;
  }
  s(method, path, body) { return this.call(method, `/session/${this.session}${path}`, body); }
  async find(css) {
    const found = await this.s('POST', '/element', { using: 'css selector', value: css });
    return Object.values(found)[0];
  }
  async findWhenShown(css, limitMs = 30000) {
    const deadline = Date.now() + limitMs;
    for (;;) {
      try {
        return await this.find(css);
      } catch (e) {
        if (Date.now() > deadline) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  }
  type(element, keys) { return this.s('POST', `/element/${element}/value`, { text: keys }); }
  click(element) { return this.s('POST', `/element/${element}/click`, {}); }
  quit() { return this.call('DELETE', `/session/${this.session}`); }
}

async function status(client) {
  return JSON.parse(text(await client.callTool({ name: 'kestrum_status' })));
}

test('an MCP client drives a real session with a drovik host', { timeout: 280000 }, async (t) => {
  const home = tempFolder('mcp-session-');
  t.after(() => home.remove());
  const hostX = await startXvfb(1280, 720);
  t.after(() => hostX.stop());
  const appX = await startXvfb(1280, 1024);
  t.after(() => appX.stop());

  const service = child(t, DEV_SERVER, ['--listen', '127.0.0.1', '--port', '0']);
  const url = (await service.out.waitFor(/^listening on http:\/\/127\.0\.0\.1:\d+$/)).slice('listening on '.length);

  // The host's screen: one window over all of it that reports every click and key it receives.
  const recorder = child(t, 'xev', ['-display', hostX.display, '-geometry', '1280x720+0+0', '-event', 'button',
    '-event', 'keyboard']);
  const hostStatus = join(home.dir, 'host-status.json');
  const host = child(t, DROVIK, ['--base-url', url, '--device-id', HOST_ID, '--role', 'host', '--status-file', hostStatus],
    { DISPLAY: hostX.display });
  await host.err.waitFor('[e2e-host] Online', 60000);

  // The application's window is started by the WebDriver; its standard streams go through two named
  // pipes to the process that the SDK starts, which relays its own standard input and output.
  mkdirSync(appDataFolder(home.dir), { recursive: true });
  writeFileSync(join(appDataFolder(home.dir), 'settings.json'),
    JSON.stringify({ ...JSON.parse(settingsJson(url)), device_id: APP_ID }));
  const toApp = join(home.dir, 'to-app');
  const fromApp = join(home.dir, 'from-app');
  execFileSync('mkfifo', [toApp, fromApp]);
  const wrapper = join(home.dir, 'app.sh');
  writeFileSync(wrapper, '#!/bin/sh\nexec "$MCP_APP" "$@" --mcp <"$MCP_TO_APP" >"$MCP_FROM_APP"\n');
  chmodSync(wrapper, 0o755);
  const pipes = { MCP_TO_APP: toApp, MCP_FROM_APP: fromApp };

  const port = await freePort();
  const driver = child(t, 'WebKitWebDriver', [`--port=${port}`], { ...appEnv(appX.display, home.dir), ...pipes, MCP_APP: APP });
  const webdriver = new WebDriver(port);
  const deadline = Date.now() + 20000;
  while (!(await webdriver.ready())) {
    assert.ok(Date.now() < deadline, 'WebKitWebDriver never became ready');
    await new Promise((r) => setTimeout(r, 50));
  }
  // A background job of a non-interactive shell reads /dev/null unless told otherwise: hand it fd 3.
  const connecting = connect('sh', ['-c', 'exec 3<&0; cat <&3 >"$MCP_TO_APP" & exec cat <"$MCP_FROM_APP"'], pipes);
  await webdriver.start(wrapper, ['--automation']);
  t.after(() => webdriver.quit().catch(() => {}));
  const { client, transportErrors } = await connecting;
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });

  // The user enables controlling in the window: a code typed into the connect form starts the engine
  // and the controller role. No host has this code, so the request itself goes nowhere.
  const input = await webdriver.findWhenShown('form.connect-form input');
  await webdriver.type(input, 'ffffffffffffffff');
  await webdriver.click(await webdriver.find('form.connect-form button[type=submit]'));
  let seen = [];
  assert.ok(await (async () => {
    const end = Date.now() + 60000;
    while (Date.now() < end) {
      const s = await status(client);
      seen.push(s.controller_state);
      if (s.controller_state === 'Online' && seen.some((x) => x !== 'Idle' && x !== 'Online')) return true;
      await new Promise((r) => setTimeout(r, 200));
    }
    return false;
  })(), `the controller never came back Online: ${[...new Set(seen)].join(',')}`);

  // The MCP client takes over.
  const asked = JSON.parse(text(await client.callTool({ name: 'kestrum_connect', arguments: { device_code: HOST_ID } })));
  assert.equal(asked.ok, true);
  const waited = await client.callTool({ name: 'kestrum_wait_connected', arguments: { timeout_ms: 60000 } }, undefined,
    { timeout: 90000 });
  assert.deepEqual(JSON.parse(text(waited)), { detail: 'session connected', ok: true });
  assert.ok((await status(client)).session_id);

  let shot;
  const shotEnd = Date.now() + 30000;
  for (;;) {
    shot = await client.callTool({ name: 'kestrum_screenshot' });
    if (shot.content.length === 2 || Date.now() > shotEnd) break;
  }
  assert.equal(shot.content.length, 2, JSON.stringify(shot.content));
  assert.equal(shot.content[0].mimeType, 'image/jpeg');
  const jpeg = Buffer.from(shot.content[0].data, 'base64');
  assert.deepEqual([...jpeg.subarray(0, 3)], [0xff, 0xd8, 0xff]);
  if (SHOT) writeFileSync(SHOT, jpeg);
  const size = /^screenshot (\d+)x(\d+) px \(frame 1280x720\)\. /.exec(shot.content[1].text);
  assert.ok(size, shot.content[1].text);
  const [w, h] = [Number(size[1]), Number(size[2])];

  // A click in the middle of the screenshot lands in the middle of the host's screen.
  assert.equal(JSON.parse(text(await client.callTool({ name: 'kestrum_click', arguments: { x: w / 2, y: h / 2 } }))).ok, true);
  await recorder.out.waitFor(/ButtonPress event/);
  await recorder.out.waitFor(/root 0x[0-9a-f]+, subw 0x0, time \d+, \(640,360\), root:\(640,360\),/);
  await recorder.out.waitFor(/ButtonRelease event/);

  assert.equal(JSON.parse(text(await client.callTool({ name: 'kestrum_type_text', arguments: { text: 'hi' } }))).ok, true);
  await recorder.out.waitFor(/XLookupString gives 1 bytes: \(68\) "h"/);
  await recorder.out.waitFor(/XLookupString gives 1 bytes: \(69\) "i"/);
  assert.equal(JSON.parse(text(await client.callTool({ name: 'kestrum_key', arguments: { name: 'enter' } }))).ok, true);
  await recorder.out.waitFor(/keysym 0xff0d, Return\)/);

  // The host's engine counts what it applied.
  assert.ok(await until(() => {
    try {
      const s = JSON.parse(readFileSync(hostStatus, 'utf8'));
      return s.input.applied >= 6 && s.input.inject_errors === 0;
    } catch {
      return false;
    }
  }, 20000), existsSync(hostStatus) ? readFileSync(hostStatus, 'utf8') : 'no host status file');

  assert.deepEqual(JSON.parse(text(await client.callTool({ name: 'kestrum_disconnect' }))), { detail: 'disconnect sent', ok: true });
  await host.err.waitFor('[e2e-host] back Online after session end', 60000);
  assert.equal(await host.exited, 0);
  assert.deepEqual(transportErrors, []);
  await client.close();
});
