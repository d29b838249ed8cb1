// The official MCP SDK as the client of mcp_harness: the service of the desktop application over a
// scripted engine that reports every command it takes on standard error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { connect, tempFolder, writeSettings, golden, text, endInput, alive, STATUS_KEYS, DEVICE_ID } from './support.mjs';

const HARNESS = process.env.MCP_HARNESS;

async function harness(t, ...flags) {
  const folder = tempFolder('mcp-harness-');
  writeSettings(folder.dir, 'http://127.0.0.1:9');
  const session = await connect(HARNESS, ['--data', folder.dir, ...flags], {});
  t.after(async () => {
    // The harness outlives its service by design: stop it rather than wait for the client's grace period.
    if (alive(session.transport.pid)) process.kill(session.transport.pid, 'SIGTERM');
    await session.client.close();
    folder.remove();
  });
  return session;
}

test('the server offers tools only, lists the golden catalogue and answers status in key order', async (t) => {
  const { client, stderr, transportErrors } = await harness(t);
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.equal(client.getInstructions(), undefined);
  assert.deepEqual(client.getServerVersion(), { name: 'orvello', version: '0.4.0' });
  const listed = await client.listTools();
  assert.deepEqual(listed, golden('tools_list.json'));
  assert.deepEqual(await client.listTools({ cursor: 'ignored' }), listed);

  const status = JSON.parse(text(await client.callTool({ name: 'kestrum_status', arguments: {} })));
  assert.deepEqual(Object.keys(status), STATUS_KEYS);
  assert.equal(status.controller_state, 'Idle');

  // The stray write to "stdout" reached standard error, and nothing but protocol reached the client.
  await stderr.waitFor('harness: a stray line written to stdout');
  assert.equal(stderr.count('[mcp] stdio server running'), 1);
  assert.deepEqual(transportErrors, []);
});

test('bad arguments come back as an error result and unknown tools and methods as protocol errors', async (t) => {
  const { client } = await harness(t);
  const refused = await client.callTool({ name: 'kestrum_connect', arguments: {} });
  assert.equal(refused.isError, true);
  assert.equal(text(refused), 'failed to deserialize parameters: missing field `device_code`');

  await assert.rejects(client.callTool({ name: 'kestrum_Status', arguments: {} }), (e) => {
    assert.ok(e instanceof McpError);
    assert.equal(e.code, -32602);
    assert.match(e.message, /tool not found/);
    return true;
  });
  assert.deepEqual((await client.listPrompts()).prompts, []);
  assert.deepEqual((await client.listResources()).resources, []);
  await assert.rejects(client.getPrompt({ name: 'x' }), (e) => e.code === -32601 && /prompts\/get/.test(e.message));
  assert.deepEqual(await client.ping(), {});
});

test('a click needs a screenshot first and then lands in its normalised coordinates', async (t) => {
  const { client, stderr } = await harness(t, '--no-autostart', '--in-session');
  const early = JSON.parse(text(await client.callTool({ name: 'kestrum_click', arguments: { x: 640, y: 360 } })));
  assert.deepEqual(early, { error: 'no screenshot yet — call kestrum_screenshot first', kind: 'click', ok: false });
  assert.equal(stderr.lines.filter((l) => l.startsWith('[harness] engine')).length, 0, 'the engine was started');

  const shot = await client.callTool({ name: 'kestrum_screenshot', arguments: {} });
  assert.equal(shot.isError, false);
  assert.equal(shot.content.length, 2);
  assert.equal(shot.content[0].type, 'image');
  assert.equal(shot.content[0].mimeType, 'image/jpeg');
  const jpeg = Buffer.from(shot.content[0].data, 'base64');
  assert.deepEqual([...jpeg.subarray(0, 2)], [0xff, 0xd8]);
  assert.deepEqual(shot.content[1], {
    type: 'text',
    text: 'screenshot 1280x720 px (frame 1280x720). kestrum_click x,y use these pixel coordinates.',
  });
  await stderr.waitFor('[harness] engine started');

  assert.deepEqual(JSON.parse(text(await client.callTool({ name: 'kestrum_click', arguments: { x: 640, y: 360 } }))),
    { detail: 'click sent', ok: true });
  await stderr.waitFor('[harness] command AgentInput [MouseMove 32768 32768]');
  await stderr.waitFor('[harness] command AgentInput [MouseButton Left Down] [MouseButton Left Up]');

  await client.callTool({ name: 'kestrum_key', arguments: { name: ' Page_Down ' } });
  await stderr.waitFor('[harness] command AgentInput [Key 0x51 extended Down] [Key 0x51 extended Up]');
  await client.callTool({ name: 'kestrum_scroll', arguments: { delta_v: -3 } });
  await stderr.waitFor('[harness] command AgentInput [Wheel -360 0]');
  await client.callTool({ name: 'kestrum_type_text', arguments: { text: 'héllo' } });
  await stderr.waitFor('[harness] command AgentInput [Text 6 bytes]');
  assert.ok(!stderr.lines.some((l) => l.includes('héllo')), 'typed text reached a diagnostic line');
});

test('connect and wait for the session while the controller role is online', async (t) => {
  const { client, stderr } = await harness(t, '--controller-online');
  const asked = JSON.parse(text(await client.callTool({ name: 'kestrum_connect', arguments: { device_code: DEVICE_ID } })));
  assert.deepEqual(asked, { detail: 'connect requested — wait for host consent, then poll kestrum_status', ok: true });
  await stderr.waitFor(`[harness] command Connect ${DEVICE_ID}`);
  const waited = await client.callTool({ name: 'kestrum_wait_connected', arguments: { timeout_ms: 10000 } },
    undefined, { timeout: 30000 });
  assert.deepEqual(JSON.parse(text(waited)), { detail: 'session connected', ok: true });
  const status = JSON.parse(text(await client.callTool({ name: 'kestrum_status' })));
  assert.equal(status.session_id, 'harness-session');
  assert.deepEqual(JSON.parse(text(await client.callTool({ name: 'kestrum_disconnect' }))), { detail: 'disconnect sent', ok: true });
  // The disconnect is queued for the engine: wait until the engine has taken it before asking again.
  for (let i = 0; i < 100; ++i) {
    const now = JSON.parse(text(await client.callTool({ name: 'kestrum_status' })));
    if (now.controller_state === 'Online') break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const timedOut = await client.callTool({ name: 'kestrum_wait_connected', arguments: { timeout_ms: 0 } });
  assert.deepEqual(JSON.parse(text(timedOut)), { error: 'timed out in state Online', kind: 'wait_connected', ok: false });
});

test('closing standard input ends the service while the process lives on', async (t) => {
  const { client, transport, stderr } = await harness(t);
  await client.callTool({ name: 'kestrum_status' });
  endInput(transport);
  await stderr.waitFor('[harness] service ended');
  assert.ok(alive(transport.pid), 'the process ended with the service');
  assert.equal(stderr.count('[mcp] stdio server running'), 1);
  assert.ok(!stderr.lines.some((l) => l.startsWith('[mcp] server error')), stderr.lines.join('\n'));
});
