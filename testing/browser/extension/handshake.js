// Drives the companion through clients/js (brellox.mjs) over real native ports, as an extension
// does: hello, pair, hello, auth; then status, a turn whose answer arrives in chunk frames, a turn
// cancelled, an update refused and one applied, diagnostics; then a second port, started on the
// new version, that authenticates from the stored pairing and is closed while its turn runs.
// The port is wrapped only to watch it: which handshake answers came, and the chunk frames.
import { Companion, HOST, chromeStorage } from './brellox.mjs';

const stats = { chunkFrames: 0, largestFrame: 0, outOfOrder: 0 };
let answers = [];

function watchedPort() {
  const port = chrome.runtime.connectNative(HOST);
  const sent = new Map();
  let part = 0;
  port.onMessage.addListener((m) => {
    if (m.type === 'chunk') {
      stats.chunkFrames++;
      stats.largestFrame = Math.max(stats.largestFrame, JSON.stringify(m).length);
      if (m.part !== part + 1) stats.outOfOrder++;
      part = m.part < m.of ? m.part : 0;
      return;
    }
    const type = sent.get(m.id);
    if (type === 'hello' || type === 'pair' || type === 'auth') answers.push({ type, answer: m });
  });
  return {
    postMessage(m) { sent.set(m.id, m.type); port.postMessage(m); },
    disconnect() { port.disconnect(); },
    onMessage: port.onMessage,
    onDisconnect: port.onDisconnect,
  };
}

// The answers of one handshake type on the current port, in order.
const answered = (type) => answers.filter((a) => a.type === type).map((a) => a.answer);

// A request's end as the envelope it came in.
const outcome = (p) => p.then((result) => ({ type: 'result', result }),
  (e) => ({ type: 'error', code: e.code, retryable: e.retryable, detail: e.detail }));

// A turn whose stand-in CLI hangs after telling its pid.
async function hangingTurn(c, turn) {
  const req = c.turn(turn('hang'));
  for await (const e of req) {
    if (e.kind === 'text_delta' && e.text.startsWith('pid:')) return { req, pid: Number(e.text.slice(4)) };
  }
  return { req, pid: 0 };
}

async function run() {
  // "?status" pairs a second profile and asks for status only; "?packaged" see below.
  const statusOnly = location.search === '?status';
  // "?nodialog" tries to pair a third profile, whose confirmation dialog cannot be shown.
  const noDialog = location.search === '?nodialog';
  const storage = chromeStorage();
  const storageKey = noDialog ? 'noDialogPairing' : statusOnly ? 'statusPairing' : 'brelloxPairing';
  const client = () => new Companion({ connect: watchedPort, storage, extensionVersion: '0.2.0',
    idleMs: 0, storageKey });
  const turn = (prompt) => ({ cli: 'claude-code', system: 's', prompt,
    mcp: { url: 'https://mcp.brellox.com/mcp', token: 'aaaa.bbbb.cccc' } });

  const steps = {};
  const c = client();
  await c.connect();
  if (noDialog) {
    steps.pair = await outcome(c.pair('ann@example.com'));
    c.close();
    return steps;
  }
  await c.pair('ann@example.com');
  [steps.hello1, steps.hello2] = answered('hello');
  [steps.pair] = answered('pair');
  [steps.auth] = answered('auth');
  steps.status = await outcome(c.status());
  if (statusOnly) {
    c.close();
    return steps;
  }
  // "?packaged": the Debian package's companion, which the browser finds through the all-users
  // manifest; a turn, then an update, which it refuses.
  if (location.search === '?packaged') {
    const events = [];
    steps.turn = { answer: await outcome(c.turn(turn('ping'), { onEvent: (e) => events.push(e) }).result),
      events };
    steps.update = await outcome(c.update().result);
    c.close();
    return steps;
  }

  const seqs = [];
  let text = '';
  const long = c.turn(turn('long'), { onEvent: (e, seq) => {
    seqs.push(seq);
    if (e.kind === 'text_delta') text += e.text;
  } });
  steps.long = { answer: await outcome(long.result), seqs, length: text.length,
    sha256: btoa(String.fromCharCode(...new Uint8Array(
      await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)))))
      .replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '') };

  const cancelled = await hangingTurn(c, turn);
  steps.cancelledPid = cancelled.pid;
  cancelled.req.cancel();
  steps.cancelled = await outcome(cancelled.req.result);

  // The host's first manifest is signed with a key the companion does not trust; its second
  // offers the same release signed with the one it does.
  const update = async () => {
    const stages = [];
    const answer = await outcome(c.update({ onEvent: (e) => stages.push(e.stage) }).result);
    return { answer, stages };
  };
  steps.refused = await update();
  steps.update = await update();
  steps.diagnostics = await outcome(c.diagnostics());
  steps.stats = stats;
  c.close();

  // A second port, closed while its turn runs: the companion behind it must take its CLI along.
  // The browser starts it afresh, so it runs the version the update switched to.
  answers = [];
  const d = client();
  const again = await d.connect();
  steps.secondAuthenticated = again.authenticated;
  [steps.secondHello] = answered('hello');
  [steps.secondAuth] = answered('auth');
  steps.closedPid = (await hangingTurn(d, turn)).pid;
  d.close();
  return steps;
}

run().then((steps) => { window.answer = steps; }, (e) => { window.answer = { error: String(e) }; });
