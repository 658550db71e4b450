// Opens the test extension's page in a real Chromium and prints what the page reports.
// CommonJS, so that NODE_PATH can point at the cached playwright-core.
const { chromium } = require('playwright-core');

const [, , exe, extension, dataDir, id, page] = process.argv;
const args = [`--disable-extensions-except=${extension}`, `--load-extension=${extension}`,
  '--disable-gpu', '--disable-quic', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];

(async () => {
  const ctx = await chromium.launchPersistentContext(dataDir,
    { executablePath: exe, headless: true, args });
  try {
    const tab = await ctx.newPage();
    await tab.goto(`chrome-extension://${id}/${page}`);
    await tab.waitForFunction(() => window.answer !== undefined, null, { timeout: 60000 });
    console.log(JSON.stringify(await tab.evaluate(() => window.answer)));
  } finally {
    await ctx.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
