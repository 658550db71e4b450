// A stand-in for chrome.runtime.Port: it starts the built companion with the extension's origin,
// as the browser does, and speaks real frames with it over a pipe: a 4-byte little-endian length,
// then the JSON text. postMessage, onMessage, onDisconnect and disconnect behave as Chrome's do
// (disconnect closes the companion's input and fires no onDisconnect on this side).
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, symlinkSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const standins = join(here, '..', '..', '..', 'testing', 'browser');

// A private home for one companion: stand-in claude and dialog on PATH, no keyring, no update
// check. Returns what ports need and a cleanup.
export function makeHome() {
  const companion = process.env.BRELLOX_COMPANION;
  const origin = process.env.BRELLOX_ORIGIN;
  if (!companion || !origin) throw new Error('BRELLOX_COMPANION and BRELLOX_ORIGIN must be set');
  const dir = mkdtempSync(join(tmpdir(), 'brellox-js-'));
  const bin = join(dir, 'bin');
  const home = join(dir, 'home');
  mkdirSync(bin);
  mkdirSync(home);
  symlinkSync(join(standins, 'standin-claude'), join(bin, 'claude'));
  symlinkSync(join(standins, 'standin-zenity'), join(bin, 'zenity'));
  const env = { ...process.env, HOME: home, LOCALAPPDATA: join(home, 'AppData', 'Local'),
    PATH: `${bin}:${process.env.PATH}`, BRELLOX_COMPANION_NO_UPDATE: '1',
    BRELLOX_TEST_DIALOGS: join(dir, 'dialogs') };
  delete env.XDG_CONFIG_HOME;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const ports = [];
  return {
    env,
    ports,
    dialogs: () => (existsSync(env.BRELLOX_TEST_DIALOGS)
      ? readFileSync(env.BRELLOX_TEST_DIALOGS, 'utf8').split('\n').filter(Boolean) : []),
    connect: () => { const p = companionPort(companion, origin, env); ports.push(p); return p; },
    async cleanup() {
      for (const p of ports) { p.disconnect(); await p.exited; }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export function companionPort(companion, origin, env) {
  const child = spawn(companion, [origin], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const onMessage = [];
  const onDisconnect = [];
  const stats = { frames: 0, chunkFrames: 0, largestFrame: 0 };
  let closedHere = false;
  let pending = [];
  let have = 0;
  const exited = new Promise((resolve) => child.on('close', resolve));
  // Writes after the companion ended fail as Chrome's do: silently, with onDisconnect.
  child.stdin.on('error', () => {});
  child.stdout.on('data', (data) => {
    pending.push(data);
    have += data.length;
    for (;;) {
      if (have < 4) return;
      let buf = pending.length === 1 ? pending[0] : Buffer.concat(pending);
      pending = [buf];
      const n = buf.readUInt32LE(0);
      if (have < 4 + n) return;
      const payload = buf.subarray(4, 4 + n).toString('utf8');
      buf = buf.subarray(4 + n);
      pending = buf.length ? [buf] : [];
      have = buf.length;
      stats.frames++;
      stats.largestFrame = Math.max(stats.largestFrame, n);
      const m = JSON.parse(payload);
      if (m.type === 'chunk') stats.chunkFrames++;
      for (const f of onMessage) f(m);
    }
  });
  exited.then(() => { if (!closedHere) for (const f of onDisconnect) f(); });
  return {
    child,
    stats,
    exited,
    postMessage(m) {
      const payload = Buffer.from(JSON.stringify(m));
      const head = Buffer.alloc(4);
      head.writeUInt32LE(payload.length);
      child.stdin.write(Buffer.concat([head, payload]));
    },
    disconnect() {
      closedHere = true;
      child.stdin.end();
    },
    onMessage: { addListener: (f) => onMessage.push(f) },
    onDisconnect: { addListener: (f) => onDisconnect.push(f) },
  };
}
