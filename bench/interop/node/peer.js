// One libwebrtc peer connection for interop_bench, driven by JSON lines on standard input; it answers
// with JSON lines on standard output (see interop_bench.cpp for the exchange). Times are the monotonic
// clock in nanoseconds, the clock the bench reads too.
'use strict';

const readline = require('readline');
const wrtc = require('@roamhq/wrtc');

// The controller's channels, as this system's controller opens them.
const kChannels = [
  ['control', { ordered: true }],
  ['input-fast', { ordered: false, maxRetransmits: 0 }],
  ['input-reliable', { ordered: true }],
  ['cursor', { ordered: false, maxRetransmits: 0 }],
  ['chat', { ordered: true }],
];
// The channels whose opening counts as "channels open" (the ones this system queues).
const kCounted = new Set(['control', 'input-fast', 'input-reliable', 'cursor']);
// Bytes a sender keeps in the channel's buffer at most.
const kBufferedLimit = 1 << 20;

const now = () => process.hrtime.bigint().toString();
const say = (event) => process.stdout.write(JSON.stringify(event) + '\n');

const pc = new wrtc.RTCPeerConnection({ iceServers: [], bundlePolicy: 'max-bundle' });
const channels = new Map();
let control = null;
let opened = 0;
const said = new Set();
const once = (ev) => {
  if (said.has(ev)) return;
  said.add(ev);
  say({ ev, t: now() });
};

pc.onicecandidate = (e) => {
  if (!e.candidate || !e.candidate.candidate) return;
  // Loopback only: the other addresses of this machine are left out of the exchange.
  if (!/ udp \d+ 127\.0\.0\.1 /i.test(e.candidate.candidate)) return;
  say({ ev: 'candidate', candidate: e.candidate.candidate, mid: e.candidate.sdpMid, index: e.candidate.sdpMLineIndex });
};
pc.oniceconnectionstatechange = () => {
  if (pc.iceConnectionState === 'connected' || pc.iceConnectionState === 'completed') once('ice');
  if (pc.iceConnectionState === 'failed') say({ ev: 'error', text: 'ICE failed' });
};
pc.onconnectionstatechange = () => {
  if (pc.connectionState === 'connected') once('dtls');
  if (pc.connectionState === 'failed') say({ ev: 'error', text: 'connection failed' });
};

// What the traffic part does with messages on "control": count them, echo them, or take them back.
const traffic = { mode: 'idle', expected: 0, count: 0, bytes: 0, first: null, last: null };

function onMessage(data) {
  const size = data.byteLength;
  if (traffic.mode === 'sink' || traffic.mode === 'echo') {
    if (traffic.first === null) traffic.first = now();
    traffic.count += 1;
    traffic.bytes += size;
    traffic.last = now();
    if (traffic.mode === 'echo') control.send(data);
    if (traffic.count === traffic.expected) {
      say({ ev: 'received', count: traffic.count, bytes: traffic.bytes, first: traffic.first, last: traffic.last });
    }
  } else if (traffic.mode === 'send') {
    sender.back += 1;
    sender.backBytes += size;
    sender.last = now();
    pump();
  }
}

function watch(channel) {
  channel.binaryType = 'arraybuffer';
  channels.set(channel.label, channel);
  if (channel.label === 'control') control = channel;
  channel.onopen = () => {
    if (kCounted.has(channel.label) && ++opened === kCounted.size) once('open');
  };
  channel.onmessage = (e) => {
    if (channel === control) onMessage(e.data);
  };
  if (channel.readyState === 'open') channel.onopen();
}
pc.ondatachannel = (e) => watch(e.channel);

// The sender: `count` copies of `message`; with an echo, at most `window` bytes sent and not yet back.
const sender = { message: null, count: 0, window: 0, echo: false, sent: 0, back: 0, backBytes: 0, first: null, last: null,
                 retry: null };

function pump() {
  const s = sender;
  try {
    while (s.sent < s.count && control.bufferedAmount < kBufferedLimit &&
           (!s.echo || (s.sent - s.back) * s.message.byteLength < s.window)) {
      if (s.first === null) s.first = now();
      control.send(s.message);
      s.sent += 1;
    }
  } catch (e) {
    say({ ev: 'error', text: 'send: ' + String(e && e.message || e) });
    return;
  }
  // The binding's bufferedamountlow event does not always come: while messages are left to send,
  // look again shortly.
  if (s.sent < s.count && !s.retry) {
    s.retry = setTimeout(() => { s.retry = null; pump(); }, 2);
  }
  if (s.echo && s.back === s.count) {
    say({ ev: 'sent', count: s.count, first: s.first, last: s.last, back: s.back, bytes: s.backBytes });
    traffic.mode = 'idle';
  } else if (!s.echo && s.sent === s.count) {
    say({ ev: 'sent', count: s.count, first: s.first, last: now() });
    traffic.mode = 'idle';
  }
}

function udpDrops() {
  // What the kernel dropped on this process's UDP sockets for want of receive-buffer room.
  const fs = require('fs');
  const inodes = new Set();
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    try {
      const target = fs.readlinkSync('/proc/self/fd/' + fd);
      const m = /^socket:\[(\d+)\]$/.exec(target);
      if (m) inodes.add(m[1]);
    } catch (_) { /* closed meanwhile */ }
  }
  let drops = 0;
  for (const table of ['/proc/net/udp', '/proc/net/udp6']) {
    const lines = fs.readFileSync(table, 'utf8').trim().split('\n').slice(1);
    for (const line of lines) {
      const f = line.trim().split(/\s+/);
      if (f.length >= 13 && inodes.has(f[9])) drops += Number(f[12]);
    }
  }
  return drops;
}

async function handle(op) {
  switch (op.op) {
    case 'offer': {
      for (const [label, options] of kChannels) watch(pc.createDataChannel(label, options));
      if (op.video) pc.addTransceiver('video', { direction: 'recvonly' });
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      say({ ev: 'offer', sdp: pc.localDescription.sdp });
      break;
    }
    case 'answer': {
      await pc.setRemoteDescription({ type: 'offer', sdp: op.sdp });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      say({ ev: 'answer', sdp: pc.localDescription.sdp, t: now() });
      break;
    }
    case 'apply':
      await pc.setRemoteDescription({ type: 'answer', sdp: op.sdp });
      say({ ev: 'applied', t: now() });
      break;
    case 'candidate':
    {
      const init = { candidate: op.candidate };
      if (op.mid !== null && op.mid !== undefined) init.sdpMid = op.mid;
      if (op.index !== null && op.index !== undefined) init.sdpMLineIndex = op.index;
      // Taken in order but not waited for: an addition the binding never settles must not hold up
      // the operations after it.
      pc.addIceCandidate(init).catch((e) => say({ ev: 'error', text: 'addIceCandidate: ' + String(e && e.message || e) }));
    }
      break;
    case 'sink':
    case 'echo':
      Object.assign(traffic, { mode: op.op, expected: op.count, count: 0, bytes: 0, first: null, last: null });
      say({ ev: 'armed' });
      break;
    case 'send':
      Object.assign(sender, { message: Buffer.from(op.message, 'hex'), count: op.count, window: op.window || 0,
                              echo: !!op.echo, sent: 0, back: 0, backBytes: 0, first: null, last: null, retry: null });
      traffic.mode = 'send';
      control.onbufferedamountlow = pump;
      control.bufferedAmountLowThreshold = kBufferedLimit / 2;
      pump();
      break;
    case 'progress':
      say({ ev: 'progress', text: `traffic ${traffic.mode} ${traffic.count}/${traffic.expected}; sent ${sender.sent}/${sender.count}, ` +
            `back ${sender.back}, buffered ${control ? control.bufferedAmount : 0}, channel ${control ? control.readyState : '-'}` });
      break;
    case 'stats':
      say({ ev: 'stats', udp_drops: udpDrops() });
      break;
    case 'quit':
      // Closing the binding's peer connection at exit can crash it; the process simply ends.
      process.exit(0);
      break;
    default:
      say({ ev: 'error', text: 'unknown op ' + op.op });
  }
}

const input = readline.createInterface({ input: process.stdin });
let chain = Promise.resolve();
input.on('line', (line) => {
  const op = JSON.parse(line);
  chain = chain.then(() => handle(op)).catch((e) => say({ ev: 'error', text: String(e && e.message || e) }));
});
input.on('close', () => process.exit(0));
say({ ev: 'ready', t: now() });
