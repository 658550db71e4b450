// Opens the test extension's page in a real Chromium and prints what the page reports, with the
// paths a loopback update host was asked for. Given the signing tool, the update key, another
// key, the release's version and its packed file, the host offers that release: first in a
// manifest signed with the other key, then in one signed with the update key, which the
// companion the browser starts trusts (BRELLOX_TEST_UPDATE_KEY, set by the caller).
// CommonJS, so that NODE_PATH can point at the cached playwright-core.
const fs = require('fs');
const http = require('http');
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');

const [, , exe, extension, dataDir, id, page, sign, key, otherKey, version, packed] = process.argv;
const args = [`--disable-extensions-except=${extension}`, `--load-extension=${extension}`,
  '--disable-gpu', '--disable-quic', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];

const platform = `linux-${process.arch === 'x64' ? 'amd64' : process.arch}`;
const releasePath = `/r/brellox-companion-${version}-${platform}.tar.gz`;
const asked = [];
let manifests = [];
const updateHost = http.createServer((req, res) => {
  asked.push(req.url);
  if (req.url === '/manifest.json' && manifests.length > 0) {
    const body = manifests.length > 1 ? manifests.shift() : manifests[0];
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(body);
    return;
  }
  if (req.url === releasePath) {
    res.writeHead(200, { 'Content-Length': fs.statSync(packed).size });
    fs.createReadStream(packed).pipe(res);
    return;
  }
  res.writeHead(404).end();
});

// The makers' tool writes the manifest: the release's URL and the SHA-256 of the packed file.
const signed = (keyFile, url) => execFileSync(sign,
  ['release', keyFile, version, '0.2.0', platform, url, packed], { encoding: 'utf8' });

(async () => {
  const env = { ...process.env, BRELLOX_COMPANION_NO_UPDATE: '1' };
  if (sign) {
    await new Promise((resolve) => updateHost.listen(0, '127.0.0.1', resolve));
    const base = `http://127.0.0.1:${updateHost.address().port}`;
    manifests = [signed(otherKey, base + releasePath), signed(key, base + releasePath)];
    env.BRELLOX_COMPANION_MANIFEST_URL = base + '/manifest.json';
  }
  const ctx = await chromium.launchPersistentContext(dataDir,
    { executablePath: exe, headless: true, args, env });
  try {
    const tab = await ctx.newPage();
    await tab.goto(`chrome-extension://${id}/${page}`);
    await tab.waitForFunction(() => window.answer !== undefined, null, { timeout: 60000 });
    const answer = await tab.evaluate(() => window.answer);
    answer.updateHostAsked = asked;
    answer.releasePath = releasePath;
    console.log(JSON.stringify(answer));
  } finally {
    await ctx.close();
    if (updateHost.listening) {
      updateHost.closeAllConnections();
      updateHost.close();
    }
  }
})().catch((e) => { console.error(e); process.exit(1); });
