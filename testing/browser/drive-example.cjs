// Loads examples/extension in a real Chromium, opens its popup (as a tab of popup size), pairs,
// runs a turn with the stand-in CLI, saves a screenshot of the popup with the streamed text, then
// cancels a second turn.
// Prints what the popup showed, as JSON.
// Usage: drive-example.cjs CHROMIUM EXTENSION DATA_DIR ID SCREENSHOT
const { chromium } = require('playwright-core');

const [, , exe, extension, dataDir, id, screenshot] = process.argv;
const args = [`--disable-extensions-except=${extension}`, `--load-extension=${extension}`,
  '--disable-gpu', '--disable-quic', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];

(async () => {
  const ctx = await chromium.launchPersistentContext(dataDir, { executablePath: exe, headless: true,
    args, viewport: { width: 400, height: 600 },
    env: { ...process.env, BRELLOX_COMPANION_NO_UPDATE: '1' } });
  const shown = {};
  try {
    const popup = await ctx.newPage();
    await popup.goto(`chrome-extension://${id}/popup.html`);
    await popup.locator('#pair-form').waitFor({ state: 'visible', timeout: 30000 });
    shown.before = await popup.locator('#link').textContent();
    await popup.fill('#account', 'ann@example.com');
    await popup.click('#pair');
    await popup.locator('#link.ok').waitFor({ timeout: 60000 });
    shown.link = await popup.locator('#link').textContent();
    await popup.locator('#cli-claude-code').waitFor({ timeout: 60000 });
    shown.claude = await popup.locator('#cli-claude-code').innerText();
    shown.codex = await popup.locator('#cli-codex').innerText();
    shown.quotaBars = await popup.locator('#cli-claude-code progress').count();
    await popup.fill('#mcp-token', 'aaaa.bbbb.cccc');
    await popup.click('#start');
    await popup.locator('#turn-state.ok').waitFor({ timeout: 60000 });
    shown.output = await popup.locator('#output').textContent();
    shown.turnState = await popup.locator('#turn-state').textContent();
    shown.error = await popup.locator('#error').textContent();
    await popup.screenshot({ path: screenshot, fullPage: true });
    // A turn that hangs, stopped with the Cancel button.
    await popup.fill('#prompt', 'hang');
    await popup.click('#start');
    await popup.waitForFunction(() => document.getElementById('output').textContent.startsWith('pid:'),
      null, { timeout: 60000 });
    shown.cancelledPid = Number((await popup.locator('#output').textContent()).slice(4));
    await popup.click('#cancel');
    await popup.waitForFunction(() => document.getElementById('turn-state').textContent.startsWith('stopped'),
      null, { timeout: 60000 });
    shown.cancelState = await popup.locator('#turn-state').textContent();
  } catch (e) {
    shown.failure = String(e);
  } finally {
    await ctx.close();
  }
  console.log(JSON.stringify(shown));
})().catch((e) => { console.error(e); process.exit(1); });
