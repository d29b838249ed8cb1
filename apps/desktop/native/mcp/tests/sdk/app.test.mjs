// The official MCP SDK as the client of `orvello_app --mcp` in its window on a private X server.
import { test, before, after } from 'node:test';
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { Lines, connect, tempFolder, writeSettings, golden, text, endInput, alive, startXvfb, appEnv, appDataFolder,
  threadNames, until, STATUS_KEYS } from './support.mjs';

const APP = process.env.ORVELLO_APP;
const NO_SIGNALING = 'No signaling server configured. Open Settings and set the service URL (the local development ' +
  'service, started with orvello-dev-server, is http://127.0.0.1:8787).';

let xvfb;
before(async () => { xvfb = await startXvfb(); });
after(async () => { await xvfb.stop(); });

async function app(t, signalingUrl) {
  const home = tempFolder('mcp-app-');
  writeSettings(appDataFolder(home.dir), signalingUrl);
  const session = await connect(APP, ['--mcp'], appEnv(xvfb.display, home.dir));
  t.after(async () => {
    if (alive(session.transport.pid)) process.kill(session.transport.pid, 'SIGTERM');
    await session.client.close();
    home.remove();
  });
  return session;
}

test('with no service configured the engine cannot start, and the MCP service answers all the same', async (t) => {
  const { client, transport, stderr, transportErrors } = await app(t, '');
  await stderr.waitFor(`[mcp] engine auto-start failed: ${NO_SIGNALING}`);
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.equal(client.getInstructions(), undefined);
  assert.deepEqual(client.getServerVersion(), { name: 'orvello', version: '0.4.0' });
  assert.deepEqual(await client.listTools(), golden('tools_list.json'));
  assert.ok(threadNames(transport.pid).includes('mcp-bridge'), threadNames(transport.pid).join(','));

  assert.deepEqual(JSON.parse(text(await client.callTool({ name: 'kestrum_status' }))),
    { error: NO_SIGNALING, kind: 'status', ok: false });
  const refused = await client.callTool({ name: 'kestrum_connect', arguments: {} });
  assert.equal(refused.isError, true);
  assert.match(text(refused), /^failed to deserialize parameters: missing field `device_code`/);
  assert.deepEqual(JSON.parse(text(await client.callTool({ name: 'kestrum_click', arguments: { x: 1, y: 1 } }))),
    { error: 'no screenshot yet — call kestrum_screenshot first', kind: 'click', ok: false });
  await assert.rejects(client.callTool({ name: 'kestrum_nothing' }),
    (e) => e instanceof McpError && e.code === -32602 && /tool not found/.test(e.message));
  assert.equal(stderr.count('[mcp] stdio server running'), 1);
  assert.deepEqual(transportErrors, []);
});

test('tools start the engine against the service on loopback and closing stdin leaves the app running', async (t) => {
  // Port 9 on loopback: the engine starts and keeps trying to register; no tool needs it to succeed.
  const { client, transport, stderr, transportErrors } = await app(t, 'http://127.0.0.1:9');
  const status = JSON.parse(text(await client.callTool({ name: 'kestrum_status' })));
  assert.deepEqual(Object.keys(status), STATUS_KEYS);
  // No tool turns the controller role on: a connect with the role off fails and says what to do.
  const connect = JSON.parse(text(await client.callTool({ name: 'kestrum_connect', arguments: { device_code: 'aabbccddeeff0011' } })));
  assert.equal(connect.ok, false, JSON.stringify(connect));
  assert.equal(connect.kind, 'connect');
  assert.match(connect.error, /controller role is (off|not ready yet)/);
  const waited = JSON.parse(text(await client.callTool({ name: 'kestrum_wait_connected', arguments: { timeout_ms: 0 } })));
  assert.equal(waited.ok, false);
  assert.match(waited.error, /^timed out in state [A-Za-z]+$/);

  endInput(transport);
  assert.ok(await until(() => !threadNames(transport.pid).includes('mcp-bridge')), 'the mcp-bridge thread lives on');
  assert.ok(alive(transport.pid), 'the application ended with its MCP service');
  assert.ok(threadNames(transport.pid).includes('engine'), threadNames(transport.pid).join(','));
  assert.ok(!stderr.lines.some((l) => l.startsWith('[mcp] server error')), stderr.lines.join('\n'));
  assert.deepEqual(transportErrors, []);
});

test('started with --mcp and no client, the service reports the closed input and the window lives on', async (t) => {
  const home = tempFolder('mcp-app-');
  writeSettings(appDataFolder(home.dir), '');
  const child = spawn(APP, ['--mcp'], { env: { PATH: process.env.PATH, ...appEnv(xvfb.display, home.dir) },
    stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => {
    child.kill('SIGTERM');
    home.remove();
  });
  const stderr = new Lines(child.stderr);
  let stdout = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => { stdout += chunk; });
  await stderr.waitFor('[mcp] server error: connection closed: initialize request');
  assert.ok(await until(() => !threadNames(child.pid).includes('mcp-bridge')), 'the mcp-bridge thread lives on');
  assert.ok(alive(child.pid));
  assert.equal(child.exitCode, null);
  assert.equal(stdout, '');
  assert.equal(stderr.count('[mcp] stdio server running'), 0);
});
