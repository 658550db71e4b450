// The service worker owns the companion's port, so that a turn goes on when the popup closes: an
// open native port keeps an MV3 worker alive while a request runs, and the client closes the port
// 30 s after the last request ended, which lets the worker (and the companion) stop. The popup
// talks to this worker over a runtime port of its own ("popup"): requests go in as
// {rid, op, ...}, answers come back as {rid, ok} or {rid, error}, events as {rid, event}.
import { Companion } from './brellox.mjs';

const companion = new Companion({ idleMs: 30000 });
const popups = new Set();

// The latest turn, kept here so that a popup opened again shows it (and can cancel it).
let turn = null;

function broadcast(message) {
  for (const p of popups) p.postMessage(message);
}

function errorOf(e) {
  return { code: e.code || 'unknown', retryable: e.retryable ?? true, detail: e.detail || String(e.message || e) };
}

function startTurn(params) {
  const req = companion.turn(params, {
    onEvent: (e) => {
      if (e.kind === 'text_delta') turn.text += e.text;
      broadcast({ turn: view() });
    },
  });
  turn = { req, cli: params.cli, prompt: params.prompt, text: '', state: 'running' };
  req.result.then((r) => { turn.state = 'done'; turn.usage = r.usage; },
    (e) => { turn.state = 'failed'; turn.error = errorOf(e); })
    .finally(() => broadcast({ turn: view() }));
  return view();
}

// What the popup shows of the turn (the request object itself stays here).
const view = () => turn && { cli: turn.cli, prompt: turn.prompt, text: turn.text, state: turn.state,
  usage: turn.usage, error: turn.error };

async function handle(port, m) {
  const progress = (event) => port.postMessage({ rid: m.rid, event });
  switch (m.op) {
    case 'connect': return companion.connect();
    case 'pair': return companion.pair(m.user);
    case 'status': return companion.status();
    case 'turn': return startTurn(m.params);
    case 'cancel': turn?.req.cancel(); return view();
    case 'install': return companion.install(m.cli, m.strategy, { onEvent: progress }).result;
    case 'signin': return companion.signin(m.cli, { onEvent: progress }).result;
    case 'signout': return companion.signout(m.cli);
    default: throw new Error(`unknown op ${m.op}`);
  }
}

chrome.runtime.onConnect.addListener((port) => {
  if (port.name !== 'popup' || port.sender?.id !== chrome.runtime.id) return;
  popups.add(port);
  port.onDisconnect.addListener(() => popups.delete(port));
  port.onMessage.addListener((m) => {
    handle(port, m).then((ok) => port.postMessage({ rid: m.rid, ok }),
      (e) => port.postMessage({ rid: m.rid, error: errorOf(e) }));
  });
  if (turn) port.postMessage({ turn: view() });
});
