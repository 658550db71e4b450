// The extension side of the Brellox companion's port, for an MV3 service worker, a popup or any
// page that may use chrome.runtime.connectNative. Plain ES module, no build step; the types are
// in brellox.d.ts beside it. docs/protocol.md describes the messages themselves.
//
// What it does: opens the port when a request needs it, says hello, pairs (once per browser
// profile, with the user's consent in a dialog the companion shows) and authenticates with an
// HMAC over the companion's challenge; numbers requests and matches every answer, event and
// chunk frame to its request; joins chunk frames; turns error envelopes into CompanionError.
//
// MV3 service workers: an open native port keeps the worker alive, and a request keeps the port
// open. When no request is running the port is closed after `idleMs`, so the worker may be
// suspended and the companion ends. Closing the port (or the worker's suspension) cancels every
// running request on the companion side without an answer; here those requests fail with a
// CompanionError of code "disconnected", and the next request opens a new port and
// authenticates again by itself.

export const HOST = 'io.brellox.companion';
export const PROTOCOL = 2;

// Client-side codes, never sent by the companion.
export const DISCONNECTED = 'disconnected';
export const PROTOCOL_ERROR = 'protocol_error';

export class CompanionError extends Error {
  constructor(code, { retryable = false, detail = '', resetsAt = undefined, id = '' } = {}) {
    super(detail ? `${code}: ${detail}` : code);
    this.name = 'CompanionError';
    this.code = code;
    this.retryable = retryable;
    this.detail = detail;
    this.resetsAt = resetsAt;
    this.id = id;
  }

  static fromEnvelope(m) {
    return new CompanionError(m.code, {
      retryable: m.retryable === true, detail: m.detail || '', resetsAt: m.resetsAt, id: m.id || '',
    });
  }
}

export function b64url(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function unb64url(text) {
  const std = text.replace(/-/g, '+').replace(/_/g, '/');
  return Uint8Array.from(atob(std + '='.repeat((4 - (std.length % 4)) % 4)), (c) => c.charCodeAt(0));
}

// HMAC-SHA-256 keyed with the 32 secret bytes over the 32 challenge bytes, as unpadded Base64url.
export async function mac(secret, challenge) {
  const key = await crypto.subtle.importKey('raw', unb64url(secret),
    { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return b64url(new Uint8Array(await crypto.subtle.sign('HMAC', key, unb64url(challenge))));
}

// Compares dotted versions ("0.2.0", "0.10.1") part by part as numbers: -1, 0 or 1.
export function compareVersions(a, b) {
  const pa = String(a).split('.').map((x) => parseInt(x, 10) || 0);
  const pb = String(b).split('.').map((x) => parseInt(x, 10) || 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] || 0) - (pb[i] || 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

export const newSecret = () => b64url(crypto.getRandomValues(new Uint8Array(32)));
// 16 random bytes: 22 characters of [A-Za-z0-9_-], inside the 16 to 64 the companion accepts.
export const newProfileId = () => b64url(crypto.getRandomValues(new Uint8Array(16)));

// chrome.storage.local as the pairing's keeper.
export function chromeStorage(area = globalThis.chrome?.storage?.local) {
  return {
    async get(key) { return (await area.get(key))[key]; },
    async set(key, value) { await area.set({ [key]: value }); },
    async remove(key) { await area.remove(key); },
  };
}

// A keeper in memory, for tests and pages that pair every time.
export function memoryStorage() {
  const m = new Map();
  return {
    async get(key) { return m.get(key); },
    async set(key, value) { m.set(key, value); },
    async remove(key) { m.delete(key); },
  };
}

// Joins chunk frames into the message they carry. Frames of one message arrive back to back.
export class Reassembler {
  constructor() { this.pieces = new Map(); }

  // Returns the whole message, or undefined while parts are missing. Throws on a part out of
  // order.
  push(frame) {
    if (frame.type !== 'chunk') return frame;
    const key = frame.id || '';
    const got = this.pieces.get(key) || [];
    if (frame.part !== got.length + 1 || frame.part > frame.of) {
      this.pieces.delete(key);
      throw new CompanionError(PROTOCOL_ERROR,
        { detail: `chunk ${frame.part} of ${frame.of} after ${got.length}`, id: key });
    }
    got.push(frame.data);
    if (frame.part < frame.of) {
      this.pieces.set(key, got);
      return undefined;
    }
    this.pieces.delete(key);
    return JSON.parse(got.join(''));
  }
}

// One running request: its id, its result, its events as callbacks or an async iterator.
class Request {
  constructor(client, id, type, onEvent) {
    this.client = client;
    this.id = id;
    this.type = type;
    this.onEvent = onEvent;
    this.queue = [];
    this.waiters = [];
    this.done = false;
    this.result = new Promise((resolve, reject) => { this.resolve = resolve; this.reject = reject; });
    // An unawaited failure is the caller's business, not an unhandled rejection.
    this.result.catch(() => {});
  }

  event(m) {
    if (this.onEvent) this.onEvent(m.event, m.seq);
    const item = { value: m.event, done: false };
    const w = this.waiters.shift();
    if (w) w.resolve(item); else this.queue.push(item);
  }

  finish(error, value) {
    if (this.done) return;
    this.done = true;
    if (error) this.reject(error); else this.resolve(value);
    for (const w of this.waiters.splice(0)) {
      if (error) w.reject(error); else w.resolve({ value: undefined, done: true });
    }
  }

  // Asks the companion to stop it; the request then fails with "cancelled".
  cancel() {
    if (!this.done) this.client.send({ type: 'cancel', target: this.id });
  }

  // Events until the request ends; a failed request throws its error from the loop.
  [Symbol.asyncIterator]() {
    return {
      next: () => {
        if (this.queue.length > 0) return Promise.resolve(this.queue.shift());
        if (this.done) {
          return this.result.then(() => ({ value: undefined, done: true }));
        }
        return new Promise((resolve, reject) => this.waiters.push({ resolve, reject }));
      },
      return: () => Promise.resolve({ value: undefined, done: true }),
    };
  }
}

export class Companion {
  // connect: () => a chrome.runtime.Port (default: chrome.runtime.connectNative(HOST)).
  // storage: where the profile id and secret are kept (default: chrome.storage.local).
  // extensionVersion: this extension's version (default: the manifest's).
  // idleMs: close the port after this long without a running request; 0 keeps it open.
  constructor({ connect, storage, extensionVersion, idleMs = 30000, storageKey = 'brelloxPairing',
    onUnmatched } = {}) {
    this.connectPort = connect || (() => globalThis.chrome.runtime.connectNative(HOST));
    this.storage = storage || chromeStorage();
    this.extensionVersion = extensionVersion ||
      globalThis.chrome?.runtime?.getManifest?.().version || '0.0.0';
    this.idleMs = idleMs;
    this.storageKey = storageKey;
    this.onUnmatched = onUnmatched || (() => {});
    this.port = null;
    this.pending = new Map();
    this.n = 0;
    this.info = null;
    this.authenticated = false;
    this.opening = null;
    this.idleTimer = null;
  }

  // The stored pairing, creating the profile id on first use.
  async pairing() {
    let p = await this.storage.get(this.storageKey);
    if (!p || typeof p.profileId !== 'string') {
      p = { profileId: newProfileId() };
      await this.storage.set(this.storageKey, p);
    }
    return p;
  }

  // Opens the port if needed, says hello and authenticates when this profile is paired.
  // Resolves with the hello result plus `authenticated`; does not pair (see pair()).
  async connect() {
    if (this.port && this.authenticated) return this.helloView(true);
    if (!this.opening) {
      this.opening = this.handshake().finally(() => { this.opening = null; this.armIdle(); });
    }
    return this.opening;
  }

  async handshake() {
    this.open();
    const p = await this.pairing();
    this.info = await this.sayHello(p.profileId);
    if (this.info.paired && p.secret) {
      try {
        await this.call('auth', { profileId: p.profileId, mac: await mac(p.secret, this.info.challenge) });
        this.authenticated = true;
      } catch (e) {
        // The companion no longer holds this secret (uninstalled, or paired again elsewhere).
        if (e.code !== 'unpaired') throw e;
        await this.storage.set(this.storageKey, { profileId: p.profileId });
      }
    }
    return this.helloView(this.authenticated);
  }

  sayHello(profileId) {
    return this.call('hello', { protocol: PROTOCOL, extensionVersion: this.extensionVersion, profileId });
  }

  // The hello result as callers see it: whether this port is authenticated, and whether this
  // extension is older than the companion accepts (ask the user to update the extension then).
  helloView(authenticated) {
    return { ...this.info, authenticated,
      extensionOutdated: compareVersions(this.extensionVersion, this.info.minExtensionVersion || '0') < 0 };
  }

  // Pairs this browser profile: the companion asks the person at the computer, so this waits
  // for their answer. brelloxUser is shown in the dialog. Then authenticates.
  async pair(brelloxUser = '') {
    this.open();
    const p = await this.pairing();
    const secret = newSecret();
    await this.call('pair', { profileId: p.profileId, secret, brelloxUser });
    await this.storage.set(this.storageKey, { profileId: p.profileId, secret });
    this.info = await this.sayHello(p.profileId);
    await this.call('auth', { profileId: p.profileId, mac: await mac(secret, this.info.challenge) });
    this.authenticated = true;
    this.armIdle();
    return this.helloView(true);
  }

  // Starts a request of any type after connecting; returns its Request at once.
  request(type, params = {}, { onEvent } = {}) {
    const req = new Request(this, this.nextId(), type, onEvent);
    this.pending.set(req.id, req);
    this.disarmIdle();
    this.connect().then((hello) => {
      if (req.done) return;
      if (!hello.authenticated) {
        throw new CompanionError('unpaired', { detail: 'pair this profile first', id: req.id });
      }
      this.post({ ...params, v: PROTOCOL, id: req.id, type });
    }).catch((e) => this.settle(req, e));
    return req;
  }

  status() { return this.request('status').result; }
  turn(params, opts) { return this.request('turn', params, opts); }
  run(params) { return this.request('run', params).result; }
  install(cli, strategy, opts) { return this.request('install', { cli, strategy }, opts); }
  signin(cli, opts) { return this.request('signin', { cli }, opts); }
  signout(cli) { return this.request('signout', { cli }).result; }
  update(opts) { return this.request('update', {}, opts); }
  diagnostics() { return this.request('diagnostics').result; }
  uninstall(removeClis = false) { return this.request('uninstall', { removeClis }).result; }
  // Replaces the bearer token of a running turn; never answered.
  setMcpToken(turn, token) { this.send({ type: 'mcp_token', target: turn.id ?? turn, token }); }

  // Closes the port: the companion cancels what runs and ends; pending requests fail.
  close() { if (this.port) this.port.disconnect(); this.dropPort(null); }

  // --- the port ---

  nextId() { return `r${++this.n}`; }

  open() {
    if (this.port) return;
    const port = this.connectPort();
    const joiner = new Reassembler();
    this.port = port;
    this.authenticated = false;
    port.onMessage.addListener((frame) => {
      let m;
      try {
        m = joiner.push(frame);
      } catch (e) {
        const r = this.pending.get(e.id);
        if (r) this.settle(r, e); else this.onUnmatched(frame);
        return;
      }
      if (m !== undefined) this.deliver(m);
    });
    port.onDisconnect.addListener(() => {
      if (this.port !== port) return;
      const why = globalThis.chrome?.runtime?.lastError?.message || 'the port closed';
      this.dropPort(why);
    });
  }

  dropPort(why) {
    this.port = null;
    this.authenticated = false;
    this.disarmIdle();
    for (const r of [...this.pending.values()]) {
      this.settle(r, new CompanionError(DISCONNECTED, { retryable: true, detail: why || 'closed', id: r.id }));
    }
  }

  deliver(m) {
    const r = this.pending.get(m.id);
    if (!r) { this.onUnmatched(m); return; }
    if (m.type === 'event') { r.event(m); return; }
    if (m.type === 'result') { this.settle(r, null, m.result); return; }
    if (m.type === 'error') { this.settle(r, CompanionError.fromEnvelope(m)); return; }
    this.onUnmatched(m);
  }

  settle(r, error, value) {
    this.pending.delete(r.id);
    r.finish(error, value);
    this.armIdle();
  }

  post(message) {
    if (!this.port) throw new CompanionError(DISCONNECTED, { retryable: true, detail: 'no port' });
    this.port.postMessage(message);
  }

  // A message without answer (cancel, mcp_token); dropped when no port is open, since closing
  // the port already cancelled everything.
  send(params) {
    if (this.port) this.post({ ...params, v: PROTOCOL, id: this.nextId() });
  }

  // A handshake request on the current port, answered directly.
  call(type, params) {
    const req = new Request(this, this.nextId(), type);
    this.pending.set(req.id, req);
    try {
      this.post({ ...params, v: PROTOCOL, id: req.id, type });
    } catch (e) {
      this.settle(req, e);
    }
    return req.result;
  }

  armIdle() {
    this.disarmIdle();
    if (this.idleMs > 0 && this.port && this.pending.size === 0 && !this.opening) {
      this.idleTimer = setTimeout(() => { if (this.pending.size === 0) this.close(); }, this.idleMs);
      // Node: an idle timer alone does not keep the process running.
      this.idleTimer.unref?.();
    }
  }

  disarmIdle() {
    if (this.idleTimer) clearTimeout(this.idleTimer);
    this.idleTimer = null;
  }
}
