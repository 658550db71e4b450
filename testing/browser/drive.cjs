// Opens the test extension's page in a real Chromium and prints what the page reports, with what
// a loopback update host was asked. The host serves a manifest whose signature is not the
// companion's key; the companion started by the browser is pointed at it.
// CommonJS, so that NODE_PATH can point at the cached playwright-core.
const http = require('http');
const { chromium } = require('playwright-core');

const [, , exe, extension, dataDir, id, page] = process.argv;
const args = [`--disable-extensions-except=${extension}`, `--load-extension=${extension}`,
  '--disable-gpu', '--disable-quic', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];

const manifest = JSON.stringify({
  version: '9.9.9', minExtensionVersion: '0.2.0',
  files: { 'linux-amd64': { url: 'http://127.0.0.1:1/none.tar.gz', sha256: '0'.repeat(64) } },
  signature: Buffer.alloc(64).toString('base64'),
});
const asked = [];
const updateHost = http.createServer((req, res) => {
  asked.push(req.url);
  if (req.url !== '/manifest.json') { res.writeHead(404).end(); return; }
  res.writeHead(200, { 'Content-Type': 'application/json' }).end(manifest);
});

(async () => {
  await new Promise((resolve) => updateHost.listen(0, '127.0.0.1', resolve));
  const env = { ...process.env,
    BRELLOX_COMPANION_MANIFEST_URL: `http://127.0.0.1:${updateHost.address().port}/manifest.json`,
    BRELLOX_COMPANION_NO_UPDATE: '1' };
  const ctx = await chromium.launchPersistentContext(dataDir,
    { executablePath: exe, headless: true, args, env });
  try {
    const tab = await ctx.newPage();
    await tab.goto(`chrome-extension://${id}/${page}`);
    await tab.waitForFunction(() => window.answer !== undefined, null, { timeout: 60000 });
    const answer = await tab.evaluate(() => window.answer);
    answer.updateHostAsked = asked;
    console.log(JSON.stringify(answer));
  } finally {
    await ctx.close();
    updateHost.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
