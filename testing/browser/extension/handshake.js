// Drives the companion through the whole handshake on one native port, the way the extension
// does: hello, pair, hello, auth with an HMAC over the challenge, then an ordinary request.
const b64url = (bytes) => btoa(String.fromCharCode(...bytes))
  .replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const unb64url = (text) => Uint8Array.from(
  atob(text.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));

async function mac(secret, challenge) {
  const key = await crypto.subtle.importKey('raw', unb64url(secret), { name: 'HMAC', hash: 'SHA-256' },
                                            false, ['sign']);
  return b64url(new Uint8Array(await crypto.subtle.sign('HMAC', key, unb64url(challenge))));
}

async function run() {
  const port = chrome.runtime.connectNative('io.brellox.companion');
  const waiting = [];
  port.onMessage.addListener((m) => waiting.shift()(m));
  port.onDisconnect.addListener(() => {
    while (waiting.length) waiting.shift()({ disconnected: chrome.runtime.lastError?.message });
  });
  const ask = (m) => new Promise((resolve) => { waiting.push(resolve); port.postMessage(m); });

  const profileId = 'profile_0123456789ab';
  const secret = b64url(crypto.getRandomValues(new Uint8Array(32)));
  const steps = {};
  steps.hello1 = await ask({ v: 2, id: '1', type: 'hello', protocol: 2, extensionVersion: '0.2.0', profileId });
  steps.pair = await ask({ v: 2, id: '2', type: 'pair', profileId, secret, brelloxUser: 'ann@example.com' });
  steps.hello2 = await ask({ v: 2, id: '3', type: 'hello', protocol: 2, extensionVersion: '0.2.0', profileId });
  const m = await mac(secret, steps.hello2.result.challenge);
  steps.auth = await ask({ v: 2, id: '4', type: 'auth', profileId, mac: m });
  steps.after = await ask({ v: 2, id: '5', type: 'status' });
  port.disconnect();
  return steps;
}

run().then((steps) => { window.answer = steps; }, (e) => { window.answer = { error: String(e) }; });
