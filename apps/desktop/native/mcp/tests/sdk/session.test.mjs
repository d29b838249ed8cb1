// A whole session driven by the official MCP SDK. The user enables controlling in the window of the
// application (through WebKitWebDriver, clicking as a person would: a machine is added to the rail and
// its Connect pressed); then the MCP client connects to a drovik host on its own X server, waits for
// the session, takes a screenshot, clicks, types and presses a key, and the host's engine records what
// arrived. Everything stays on loopback: the service listens on 127.0.0.1 and both engines offer
// loopback candidates only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, closeSync, constants, copyFileSync, mkdirSync, mkdtempSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { Lines, connect, tempFolder, text, startXvfb, appEnv, appDataFolder, settingsJson } from './support.mjs';

const APP = process.env.ORVELLO_AUTOMATION_APP;
const DROVIK = process.env.DROVIK;
const PICTURE = process.env.DROVIK_TEST_PICTURE;
const DEV_SERVER = process.env.ORVELLO_DEV_SERVER;
// When set, a folder that receives the MCP screenshot and the application's screen during the session.
const SHOT_DIR = process.env.MCP_SESSION_SHOT_DIR;

const HOST_ID = '4f5e6d7c8b9a0a1b';
const APP_ID = '0a1b2c3d4e5f6a7b';
const NOWHERE = 'ffffffffffffffff';  // a code no machine has
const TOKEN = JSON.parse(settingsJson('')).device_token;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Cleanup runs in the reverse order of set-up, each step bounded, whatever failed before.
class Cleanup {
  constructor() { this.steps = []; }
  add(step) { this.steps.push(step); }
  async run() {
    for (const step of this.steps.reverse()) {
      await Promise.race([Promise.resolve().then(step).catch(() => {}), sleep(10000)]);
    }
  }
}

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

// A child process whose standard output and error are kept as lines; stopped with SIGTERM (SIGKILL
// after 5 s) at cleanup.
function child(cleanup, command, args, env = {}) {
  const proc = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = new Lines(proc.stdout);
  const err = new Lines(proc.stderr);
  const exited = new Promise((resolve) => proc.once('exit', (code) => resolve(code ?? 128)));
  proc.once('error', () => {});
  cleanup.add(async () => {
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    proc.kill('SIGTERM');
    const killer = setTimeout(() => proc.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(killer);
  });
  return { proc, out, err, exited };
}

// The few WebDriver calls the test makes, each bounded.
class WebDriver {
  constructor(port) { this.base = `http://127.0.0.1:${port}`; }
  async call(method, path, body, limitMs = 30000) {
    const response = await fetch(this.base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(limitMs),
    });
    const reply = await response.json();
    if (reply.value && reply.value.error) throw new Error(`${method} ${path}: ${reply.value.error}: ${reply.value.message}`);
    return reply.value;
  }
  async ready() {
    try {
      return (await this.call('GET', '/status', undefined, 2000)).ready === true;
    } catch {
      return false;
    }
  }
  async start(binary, args) {
    const value = await this.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    }, 60000);
    this.session = value.sessionId;
  }
  s(method, path, body) { return this.call(method, `/session/${this.session}${path}`, body); }
  // find() takes a CSS selector, or an XPath after "xpath:".
  async find(selector) {
    const [using, value] = selector.startsWith('xpath:') ? ['xpath', selector.slice(6)] : ['css selector', selector];
    const found = await this.s('POST', '/element', { using, value });
    return Object.values(found)[0];
  }
  async findWhenShown(selector, limitMs = 30000) {
    const deadline = Date.now() + limitMs;
    for (;;) {
      try {
        return await this.find(selector);
      } catch (e) {
        if (Date.now() > deadline) {
          throw new Error(`the window never showed ${selector}: ${e.message}; it showed:\n${await this.shown()}`);
        }
        await sleep(100);
      }
    }
  }
  // goneWhen() waits until nothing matches a CSS selector. A query that meets the element on its way
  // out ("stale element reference") is asked again.
  async goneWhen(selector, limitMs = 30000) {
    const deadline = Date.now() + limitMs;
    for (;;) {
      const found = await this.s('POST', '/elements', { using: 'css selector', value: selector }).catch(() => null);
      if (found && found.length === 0) return;
      if (Date.now() > deadline) throw new Error(`the window still showed ${selector}; it showed:\n${await this.shown()}`);
      await sleep(100);
    }
  }
  // shown() is the window's page as markup, for a failure message.
  async shown() {
    return this.s('POST', '/execute/sync', { script: 'return document.body.outerHTML', args: [] })
      .then((html) => String(html).slice(0, 4000), (e) => `(unreadable: ${e.message})`);
  }
  type(element, keys) { return this.s('POST', `/element/${element}/value`, { text: keys }); }
  click(element) { return this.s('POST', `/element/${element}/click`, {}); }
  quit() { return this.call('DELETE', `/session/${this.session}`); }
}

async function status(client) {
  return JSON.parse(text(await client.callTool({ name: 'kestrum_status' })));
}

// poll() calls `probe` every 200 ms until it gives a value other than undefined, for at most `limitMs`.
async function poll(probe, limitMs, failure) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > deadline) assert.fail(failure());
    await sleep(200);
  }
}

// hostEncoded(): how many frames the host's engine encoded, by its status file.
function hostEncoded(path) {
  try {
    return JSON.parse(readFileSync(path, 'utf8')).counters.frames_encoded;
  } catch {
    return undefined;
  }
}

function hostInput(path) {
  try {
    return JSON.parse(readFileSync(path, 'utf8')).input;
  } catch {
    return undefined;
  }
}

test('an MCP client drives a real session with a drovik host', { timeout: 240000 }, async () => {
  for (const [name, value] of Object.entries({ APP, DROVIK, PICTURE, DEV_SERVER })) {
    assert.ok(value, `${name} names no program`);
  }
  const cleanup = new Cleanup();
  try {
    await session(cleanup);
  } finally {
    await cleanup.run();
  }
});

async function session(cleanup) {
  const home = tempFolder('mcp-session-');
  cleanup.add(() => home.remove());
  const hostX = await startXvfb(1280, 720);
  cleanup.add(() => hostX.stop());
  const fbdir = SHOT_DIR ? mkdtempSync(join(home.dir, 'fb-')) : undefined;
  const appX = await startXvfb(1280, 1024, fbdir);
  cleanup.add(() => appX.stop());

  const service = child(cleanup, DEV_SERVER, ['--listen', '127.0.0.1', '--port', '0', '--memory', '--token', TOKEN]);
  const url = (await service.out.waitFor(/^listening on http:\/\/127\.0\.0\.1:\d+$/)).slice('listening on '.length);

  // The host: a moving picture on its screen, and drovik sharing it; drovik records the input it
  // receives and accepts the first consent prompt.
  const picture = child(cleanup, PICTURE, [], { DISPLAY: hostX.display });
  const hostStatus = join(home.dir, 'host-status.json');
  const host = child(cleanup, DROVIK, ['--base-url', url, '--device-id', HOST_ID, '--role', 'host', '--status-file', hostStatus],
    { DISPLAY: hostX.display, DROVIK_SIGNALING_TOKEN: TOKEN, DROVIK_LOOPBACK_ONLY: '1' });
  await host.err.waitFor('[e2e-host] Online', 60000);

  // The application's window is started by the WebDriver; its standard streams go through two named
  // pipes to the process that the SDK starts, which relays its own standard input and output.
  mkdirSync(appDataFolder(home.dir), { recursive: true });
  writeFileSync(join(appDataFolder(home.dir), 'settings.json'),
    JSON.stringify({ ...JSON.parse(settingsJson(url)), device_id: APP_ID }));
  const toApp = join(home.dir, 'to-app');
  const fromApp = join(home.dir, 'from-app');
  execFileSync('mkfifo', [toApp, fromApp]);
  // A relay whose other end never came is blocked opening its pipe: opening both ends here releases
  // it, and it ends with the input it relays.
  cleanup.add(async () => {
    const opened = [toApp, fromApp].map((p) => openSync(p, constants.O_RDWR | constants.O_NONBLOCK));
    await sleep(100);
    opened.forEach((fd) => closeSync(fd));
  });
  const wrapper = join(home.dir, 'app.sh');
  writeFileSync(wrapper, '#!/bin/sh\nexec "$MCP_APP" "$@" --mcp <"$MCP_TO_APP" >"$MCP_FROM_APP"\n');
  chmodSync(wrapper, 0o755);
  const pipes = { MCP_TO_APP: toApp, MCP_FROM_APP: fromApp };

  const port = await freePort();
  const driver = child(cleanup, 'WebKitWebDriver', [`--port=${port}`],
    { ...appEnv(appX.display, home.dir), ...pipes, MCP_APP: APP });
  const webdriver = new WebDriver(port);
  const ready = Date.now() + 20000;
  while (!(await webdriver.ready())) {
    assert.ok(Date.now() < ready, `WebKitWebDriver never became ready:\n${driver.err.lines.join('\n')}`);
    await sleep(50);
  }
  // A background job of a non-interactive shell reads /dev/null unless told otherwise: hand it fd 3.
  const connecting = connect('sh', ['-c', 'exec 3<&0; cat <&3 >"$MCP_TO_APP" & exec cat <"$MCP_FROM_APP"'], pipes);
  connecting.catch(() => {});
  await webdriver.start(wrapper, ['--automation']).catch((e) => {
    throw new Error(`the window did not start: ${e.message}; the driver said:\n${driver.err.lines.join('\n')}`);
  });
  cleanup.add(() => webdriver.quit());
  const { client, transportErrors } = await connecting.catch((e) => {
    throw new Error(`the MCP client could not connect: ${e.message}; the application said:\n${driver.err.lines.join('\n')}`);
  });
  cleanup.add(() => client.close());
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });

  // The user enables controlling in the window: a machine added to the rail, then its Connect, which
  // starts the controller role and, once it is Online, asks for that machine. No machine has the code,
  // so the user cancels the request; the role registers again and is Online, with no attempt running.
  await webdriver.click(await webdriver.findWhenShown('.rail-head button'));
  await webdriver.type(await webdriver.findWhenShown('form.rail-add input[aria-label="Machine name"]'), 'Nowhere');
  await webdriver.type(await webdriver.find('form.rail-add input[aria-label="Connection code"]'), NOWHERE);
  await webdriver.click(await webdriver.find('form.rail-add button[type=submit]'));
  // The saved machine is listed a moment before the form closes, which moves the list under a click
  // on its way: the click waits for the form to go, as the user's eye would. Should the form stay
  // open, what the application wrote meanwhile goes with the failure.
  await webdriver.goneWhen('form.rail-add').catch((e) => {
    throw new Error(`${e.message}\nthe application said:\n${driver.err.lines.slice(-60).join('\n')}`);
  });
  await webdriver.click(await webdriver.findWhenShown('button.rail-connect[aria-label="Connect to Nowhere"]'));
  const seen = [];
  const track = async () => {
    const s = await status(client);
    if (seen[seen.length - 1] !== s.controller_state) seen.push(s.controller_state);
    return s.controller_state;
  };
  await poll(async () => ((await track()) === 'Requesting' ? true : undefined), 30000,
    () => `the window's connect never reached the service: ${seen.join(' -> ')}`);
  // Had the request already timed out, the button is gone and the role is on its way back all the same.
  await webdriver.findWhenShown('xpath://button[text()="Cancel request"]', 5000)
    .then((button) => webdriver.click(button)).catch(() => {});
  await poll(async () => ((await track()) === 'Online' && seen.includes('Disconnected') ? true : undefined), 30000,
    () => `the controller never came back Online: ${seen.join(' -> ')}`);

  // The MCP client takes over.
  const asked = JSON.parse(text(await client.callTool({ name: 'kestrum_connect', arguments: { device_code: HOST_ID } })));
  assert.equal(asked.ok, true, JSON.stringify(asked));
  const waited = await client.callTool({ name: 'kestrum_wait_connected', arguments: { timeout_ms: 60000 } }, undefined,
    { timeout: 90000 });
  assert.deepEqual(JSON.parse(text(waited)), { detail: 'session connected', ok: true },
    `host said:\n${host.err.lines.join('\n')}`);
  await host.err.waitFor('[e2e-host] consent accepted');
  assert.ok((await status(client)).session_id);

  // The first frames may take a moment to be decoded: each call waits up to 5 s for one.
  const shot = await poll(async () => {
    const r = await client.callTool({ name: 'kestrum_screenshot' });
    return r.content.length === 2 ? r : undefined;
  }, 30000, () => 'no screenshot within 30 s');
  assert.equal(shot.content[0].type, 'image');
  assert.equal(shot.content[0].mimeType, 'image/jpeg');
  const jpeg = Buffer.from(shot.content[0].data, 'base64');
  assert.deepEqual([...jpeg.subarray(0, 3)], [0xff, 0xd8, 0xff]);
  if (SHOT_DIR) writeFileSync(join(SHOT_DIR, 'mcp-session-shot.jpg'), jpeg);
  const size = /^screenshot (\d+)x(\d+) px \(frame (\d+)x(\d+)\)\. kestrum_click x,y use these pixel coordinates\.$/
    .exec(shot.content[1].text);
  assert.ok(size, shot.content[1].text);
  const [w, h, fw, fh] = size.slice(1).map(Number);
  assert.ok(w > 0 && h > 0 && Math.abs(w / h - fw / fh) < 0.02, shot.content[1].text);

  const before = hostInput(hostStatus) ?? { applied: 0 };
  const ok = async (name, args) => {
    const answer = JSON.parse(text(await client.callTool({ name, arguments: args })));
    assert.equal(answer.ok, true, `${name}: ${JSON.stringify(answer)}`);
  };
  await ok('kestrum_click', { x: w / 2, y: h / 2 });
  await ok('kestrum_type_text', { text: 'hi' });
  await ok('kestrum_key', { name: 'enter' });

  // The host's engine counts what it applied: the move, the press and release, the text, and the
  // key's press and release.
  let input;
  await poll(() => {
    input = hostInput(hostStatus);
    return input && input.applied - before.applied >= 6 ? true : undefined;
  }, 20000, () => `the host applied too little input: ${JSON.stringify(input)}`);
  assert.equal(input.inject_errors, 0, JSON.stringify(input));
  assert.equal(input.held, 0, JSON.stringify(input));

  // A still screen: the host's picture stops moving, so the host sends nothing. A screenshot is made
  // all the same, from the last picture decoded, and it fits the screenshot taken before.
  // The screen counts as still once the host encoded nothing for 1.5 s.
  picture.proc.kill('SIGSTOP');
  cleanup.add(() => picture.proc.kill('SIGCONT'));  // before its own stop, which a stopped process ignores
  let encoded;
  let since = Date.now();
  await poll(() => {
    const now = hostEncoded(hostStatus);
    if (now !== encoded) {
      encoded = now;
      since = Date.now();
    }
    return now !== undefined && Date.now() - since >= 1500 ? true : undefined;
  }, 30000, () => `the host's screen never stayed still: it went on encoding (${encoded} frames)`);
  const still = await client.callTool({ name: 'kestrum_screenshot' });
  assert.equal(still.content.length, 2, `no screenshot of the still screen: ${JSON.stringify(still.content)}`);
  assert.equal(hostEncoded(hostStatus), encoded, 'a new picture served the screenshot: the screen was not still');
  // The picture moved on after the first screenshot: a screenshot that waited in vain gets that one again.
  assert.ok(!Buffer.from(still.content[0].data, 'base64').equals(jpeg), 'the first screenshot came again, not one of the still screen');
  assert.equal(still.content[0].type, 'image');
  assert.deepEqual([...Buffer.from(still.content[0].data, 'base64').subarray(0, 3)], [0xff, 0xd8, 0xff]);
  assert.equal(still.content[1].text, shot.content[1].text);
  if (SHOT_DIR) writeFileSync(join(SHOT_DIR, 'mcp-still-screen-shot.jpg'), Buffer.from(still.content[0].data, 'base64'));

  // The application shows the session in its viewer window.
  let viewer;
  await poll(async () => {
    viewer = (await status(client)).viewer;
    return viewer.created === true ? true : undefined;
  }, 20000, () => `the viewer window never opened: ${JSON.stringify(viewer)}`);
  if (SHOT_DIR) copyFileSync(join(fbdir, 'Xvfb_screen0'), join(SHOT_DIR, 'mcp-session-app-screen.xwd'));

  assert.deepEqual(JSON.parse(text(await client.callTool({ name: 'kestrum_disconnect' }))), { detail: 'disconnect sent', ok: true });
  await host.err.waitFor('[e2e-host] back Online after session end', 60000);
  assert.equal(await host.exited, 0, host.err.lines.join('\n'));
  assert.deepEqual(transportErrors, []);
}
