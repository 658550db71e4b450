// Drives the companion the way the extension does, over real native ports: hello, pair, hello,
// auth with an HMAC over the challenge; then status, a turn whose answer arrives in chunk frames,
// a turn cancelled, an update refused and one applied, diagnostics; then a second port, started
// on the new version, closed while its turn runs.
const b64url = (bytes) => btoa(String.fromCharCode(...bytes))
  .replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const unb64url = (text) => Uint8Array.from(
  atob(text.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));

async function mac(secret, challenge) {
  const key = await crypto.subtle.importKey('raw', unb64url(secret), { name: 'HMAC', hash: 'SHA-256' },
                                            false, ['sign']);
  return b64url(new Uint8Array(await crypto.subtle.sign('HMAC', key, unb64url(challenge))));
}

// One native port: answers routed by request id, events handed to the request's listener, and
// chunk frames joined and parsed as the one message they carry.
function open() {
  const port = chrome.runtime.connectNative('io.brellox.companion');
  const pending = new Map();
  const pieces = new Map();
  let n = 0;
  const stats = { chunkFrames: 0, largestFrame: 0, outOfOrder: 0 };
  const deliver = (m) => {
    const p = pending.get(m.id);
    if (!p) return;
    if (m.type === 'event') {
      p.events.push(m);
      if (p.onEvent) p.onEvent(m);
      return;
    }
    pending.delete(m.id);
    p.resolve({ answer: m, events: p.events });
  };
  port.onMessage.addListener((m) => {
    if (m.type !== 'chunk') { deliver(m); return; }
    stats.chunkFrames++;
    stats.largestFrame = Math.max(stats.largestFrame, JSON.stringify(m).length);
    const got = pieces.get(m.id) || [];
    if (m.part !== got.length + 1) stats.outOfOrder++;
    got.push(m.data);
    if (m.part < m.of) { pieces.set(m.id, got); return; }
    pieces.delete(m.id);
    deliver(JSON.parse(got.join('')));
  });
  port.onDisconnect.addListener(() => {
    const why = chrome.runtime.lastError?.message;
    for (const p of pending.values()) p.resolve({ answer: { disconnected: why }, events: p.events });
    pending.clear();
  });
  // Sends a request; resolves with its answer and the events before it.
  const call = (m, onEvent) => {
    const id = m.id || `r${++n}`;
    return new Promise((resolve) => {
      pending.set(id, { resolve, onEvent, events: [] });
      port.postMessage({ v: 2, id, ...m });
    });
  };
  const ask = async (m) => (await call(m)).answer;
  return { port, call, ask, stats };
}

// A turn whose stand-in CLI hangs after telling its pid; resolves with the pid and the call.
function hangingTurn(c, id, turn) {
  let told;
  const pid = new Promise((resolve) => { told = resolve; });
  const done = c.call({ id, ...turn('hang') }, (e) => {
    const text = e.event?.text || '';
    if (text.startsWith('pid:')) told(Number(text.slice(4)));
  });
  done.then(() => told(0));
  return { pid, done };
}

async function run() {
  // "?status" pairs a second profile and asks for status only.
  const statusOnly = location.search === '?status';
  // "?nodialog" pairs a third profile, whose confirmation dialog cannot be shown.
  const noDialog = location.search === '?nodialog';
  const profileId = noDialog ? 'profile_a1b2c3d4e5f6' :
    statusOnly ? 'profile_ba9876543210' : 'profile_0123456789ab';
  const secret = b64url(crypto.getRandomValues(new Uint8Array(32)));
  const hello = { type: 'hello', protocol: 2, extensionVersion: '0.2.0', profileId };
  const turn = (prompt) => ({ type: 'turn', cli: 'claude-code', system: 's', prompt,
    mcp: { url: 'https://mcp.brellox.com/mcp', token: 'aaaa.bbbb.cccc' } });
  const authenticate = async (c, steps) => {
    steps.hello2 = await c.ask(hello);
    steps.auth = await c.ask({ type: 'auth', profileId, mac: await mac(secret, steps.hello2.result.challenge) });
  };

  const steps = {};
  const c = open();
  steps.hello1 = await c.ask(hello);
  steps.pair = await c.ask({ type: 'pair', profileId, secret, brelloxUser: 'ann@example.com' });
  if (noDialog) {
    c.port.disconnect();
    return steps;
  }
  await authenticate(c, steps);
  steps.status = await c.ask({ type: 'status' });
  if (statusOnly) {
    c.port.disconnect();
    return steps;
  }

  const long = await c.call(turn('long'));
  const text = long.events.filter((e) => e.event.kind === 'text_delta').map((e) => e.event.text).join('');
  steps.long = { answer: long.answer, seqs: long.events.map((e) => e.seq), length: text.length,
    sha256: b64url(new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)))) };

  const cancelled = hangingTurn(c, 'c', turn);
  steps.cancelledPid = await cancelled.pid;
  c.call({ type: 'cancel', target: 'c' });
  steps.cancelled = (await cancelled.done).answer;

  // The host's first manifest is signed with a key the companion does not trust; its second
  // offers the same release signed with the one it does.
  const update = async () => {
    const u = await c.call({ type: 'update' });
    return { answer: u.answer, stages: u.events.map((e) => e.event.stage) };
  };
  steps.refused = await update();
  steps.update = await update();
  steps.diagnostics = await c.ask({ type: 'diagnostics' });
  steps.stats = c.stats;
  c.port.disconnect();

  // A second port, closed while its turn runs: the companion behind it must take its CLI along.
  // The browser starts it afresh, so it runs the version the update switched to.
  const d = open();
  const second = {};
  second.hello = await d.ask(hello);
  await authenticate(d, second);
  steps.secondHello = second.hello;
  steps.secondAuth = second.auth;
  steps.closedPid = await hangingTurn(d, 'h', turn).pid;
  d.port.disconnect();
  return steps;
}

run().then((steps) => { window.answer = steps; }, (e) => { window.answer = { error: String(e) }; });
