// The popup: everything goes through the service worker (background.js), which owns the
// companion's port; closing the popup does not stop a running turn.
const worker = chrome.runtime.connect({ name: 'popup' });
const waiting = new Map();
let n = 0;

worker.onMessage.addListener((m) => {
  if (m.turn) { showTurn(m.turn); return; }
  const w = waiting.get(m.rid);
  if (!w) return;
  if (m.event) { w.onEvent?.(m.event); return; }
  waiting.delete(m.rid);
  if (m.error) w.reject(m.error); else w.resolve(m.ok);
});

// One request to the worker; onEvent gets its progress events.
function ask(op, params = {}, onEvent) {
  const rid = ++n;
  return new Promise((resolve, reject) => {
    waiting.set(rid, { resolve, reject, onEvent });
    worker.postMessage({ rid, op, ...params });
  });
}

const $ = (id) => document.getElementById(id);
const labels = { 'claude-code': 'Claude Code', codex: 'Codex' };

function showError(e) {
  $('error').textContent = e ? `${e.code}${e.detail ? `: ${e.detail}` : ''}${e.retryable ? ' (try again)' : ''}` : '';
}

// Runs a request and shows its failure, if any.
async function attempt(f) {
  showError(null);
  try { return await f(); } catch (e) { showError(e); return undefined; }
}

function el(tag, props = {}, ...children) {
  const e = Object.assign(document.createElement(tag), props);
  e.append(...children);
  return e;
}

function quotaBars(quota) {
  return quota.windows.map((w) => el('div', { className: 'bar' },
    el('span', { textContent: w.kind.replace('_', ' ') }),
    el('progress', { max: 100, value: w.usedPercent ?? 0 }),
    el('span', { textContent: w.usedPercent === undefined ? '?' : `${Math.round(w.usedPercent)}%` })));
}

function showStatus(status) {
  const box = $('clis');
  box.replaceChildren(el('h2', { textContent: 'CLIs' }));
  for (const [cli, s] of Object.entries(status.clis)) {
    const auth = s.auth.state === 'signed_in' ? `signed in${s.auth.account ? ` as ${s.auth.account}` : ''}`
      : s.auth.state.replace('_', ' ');
    const detail = s.installed
      ? `${s.version} (${s.source})${s.supported ? '' : ', not supported'}, ${auth}`
      : 'not installed';
    const row = el('div', { className: 'cli', id: `cli-${cli}` },
      el('div', { className: 'row' }, el('span', { className: 'name', textContent: labels[cli] || cli }),
        el('span', { className: 'detail', textContent: detail })),
      ...quotaBars(s.quota));
    const actions = el('div', { className: 'row' });
    if (!s.installed || !s.supported) {
      const bar = el('progress', { max: 100, hidden: true });
      const install = el('button', { textContent: 'Install', onclick: () => attempt(async () => {
        install.disabled = true;
        bar.hidden = false;
        try {
          await ask('install', { cli, strategy: 'managed' }, (e) => {
            if (e.percent !== undefined) bar.value = e.percent;
            bar.title = e.message || e.stage;
          });
        } finally { install.disabled = false; }
        await refresh();
      }) });
      actions.append(install, bar);
    } else if (s.auth.state !== 'signed_in') {
      actions.append(el('button', { textContent: 'Sign in', onclick: () => attempt(async () => {
        $('error').textContent = 'A terminal window opened: sign in there.';
        await ask('signin', { cli });
        await refresh();
      }) }));
    }
    if (actions.childElementCount) row.append(actions);
    box.append(row);
  }
}

function showTurn(t) {
  $('output').textContent = t.text;
  const running = t.state === 'running';
  $('start').disabled = running;
  $('cancel').disabled = !running;
  $('turn-state').textContent = running ? 'streaming…'
    : t.state === 'done' ? `done${t.usage ? `, ${t.usage.inputTokens} in / ${t.usage.outputTokens} out` : ''}`
      : `stopped (${t.error?.code})`;
  $('turn-state').className = t.state === 'done' ? 'ok' : '';
  if (t.state === 'failed' && t.error?.code !== 'cancelled') showError(t.error);
}

async function refresh() {
  showStatus(await ask('status'));
}

async function linked(hello) {
  $('link').textContent = hello.authenticated
    ? `Paired with companion ${hello.companionVersion} (${hello.os}/${hello.arch})`
    : 'This browser profile is not paired with the companion yet.';
  $('link').className = hello.authenticated ? 'ok' : '';
  $('pair-form').hidden = hello.authenticated;
  if (hello.extensionOutdated) {
    showError({ code: 'extension_outdated', detail: `the companion needs extension ${hello.minExtensionVersion} or newer` });
  }
  if (hello.authenticated) await refresh();
}

$('pair').onclick = () => attempt(async () => {
  $('link').textContent = 'Answer the dialog on this computer…';
  await linked(await ask('pair', { user: $('account').value }));
});

$('start').onclick = () => attempt(() => ask('turn', { params: {
  cli: $('cli').value, system: 'You are a helpful assistant.', prompt: $('prompt').value,
  mcp: { url: $('mcp-url').value, token: $('mcp-token').value },
} }));

$('cancel').onclick = () => attempt(() => ask('cancel'));

attempt(async () => { await linked(await ask('connect')); return true; }).then((r) => {
  if (r === undefined) $('link').textContent = 'The companion is not reachable (is it installed for this extension ID?).';
});
