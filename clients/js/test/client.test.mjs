// The client module against the built companion, over a pipe (port.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { Companion, CompanionError, compareVersions, memoryStorage } from '../brellox.mjs';
import { makeHome } from './port.mjs';

const mcp = { url: 'https://mcp.brellox.com/mcp', token: 'aaaa.bbbb.cccc' };
const turn = (prompt) => ({ cli: 'claude-code', system: 's', prompt, mcp });

// A home with a companion, and a client on it whose pairing is kept in memory.
async function withCompanion(f) {
  const home = makeHome();
  try {
    const storage = memoryStorage();
    const client = () => new Companion({ connect: home.connect, storage, extensionVersion: '0.2.0', idleMs: 0 });
    await f({ home, storage, client });
  } finally {
    await home.cleanup();
  }
}

// The first event of a hanging stand-in turn carries its CLI's pid.
async function firstPid(req) {
  for await (const e of req) {
    if (e.kind === 'text_delta' && e.text.startsWith('pid:')) return Number(e.text.slice(4));
  }
  return 0;
}

// A bounded, signalled wait for a process to end; the event loop keeps running meanwhile, so
// the port's own writes and closes go out.
const gone = (pid) => new Promise((resolve) => {
  spawn('timeout', ['20', 'tail', `--pid=${pid}`, '-f', '/dev/null']).on('close', (code) => resolve(code === 0));
});

test('pairs once, then each new port authenticates from the stored secret', async () => {
  await withCompanion(async ({ home, storage, client }) => {
    const c = client();
    const hello = await c.connect();
    assert.equal(hello.paired, false);
    assert.equal(hello.authenticated, false);
    assert.equal(hello.protocol, 2);
    assert.ok(hello.capabilities.includes('turn'));
    await assert.rejects(c.status(), { code: 'unpaired' });

    const paired = await c.pair('ann@example.com');
    assert.equal(paired.authenticated, true);
    assert.match((await storage.get('brelloxPairing')).secret, /^[A-Za-z0-9_-]{43}$/);
    const status = await c.status();
    assert.equal(status.clis['claude-code'].installed, true);
    assert.equal(status.clis['claude-code'].version, '2.1.310');
    c.close();

    const again = await client().connect();
    assert.equal(again.paired, true);
    assert.equal(again.authenticated, true);
    assert.notEqual(again.challenge, paired.challenge);
    assert.equal(home.dialogs().length, 1);
    assert.match(home.dialogs()[0], /ann@example\.com/);
  });
});

test('a secret the companion does not hold is dropped, and pairing again works', async () => {
  await withCompanion(async ({ storage, client }) => {
    await client().pair('ann@example.com');
    const kept = await storage.get('brelloxPairing');
    await storage.set('brelloxPairing', { ...kept, secret: 'A'.repeat(43) });
    const c = client();
    const hello = await c.connect();
    assert.equal(hello.paired, true);
    assert.equal(hello.authenticated, false);
    assert.equal((await storage.get('brelloxPairing')).secret, undefined);
    assert.equal((await c.pair('ann@example.com')).authenticated, true);
    await c.status();
  });
});

test('a turn streams its events in order and ends with its usage; big events come in chunks', async () => {
  await withCompanion(async ({ home, client }) => {
    const c = client();
    await c.pair();
    const req = c.turn(turn('hi'));
    let text = '';
    for await (const e of req) if (e.kind === 'text_delta') text += e.text;
    assert.equal(text, 'Hello from the stand-in CLI.');
    assert.deepEqual(await req.result, { usage: { inputTokens: 10, outputTokens: 3 } });

    const seqs = [];
    let long = '';
    const big = c.turn(turn('long'), { onEvent: (e, seq) => { seqs.push(seq); long += e.text || ''; } });
    await big.result;
    const want = [1, 2, 3].map((i) => '0'.repeat(1199999) + i).join('');
    assert.equal(long.length, want.length);
    assert.ok(long === want, 'the joined text is the text streamed');
    assert.deepEqual(seqs, seqs.map((_, i) => i + 1));
    const { stats } = home.ports[0];
    assert.ok(stats.chunkFrames >= 6, `chunk frames: ${JSON.stringify(stats)}`);
    assert.ok(stats.largestFrame <= 900000, `largest frame: ${stats.largestFrame}`);
  });
});

test('cancel ends a turn with "cancelled" and takes its CLI along', async () => {
  await withCompanion(async ({ client }) => {
    const c = client();
    await c.pair();
    const req = c.turn(turn('hang'));
    const pid = await firstPid(req);
    assert.ok(pid > 0);
    req.cancel();
    await assert.rejects(req.result, (e) => e instanceof CompanionError && e.code === 'cancelled' &&
      e.retryable === true);
    assert.ok(await gone(pid), `CLI ${pid} survived its cancel`);
  });
});

test('errors carry the code, the retry flag and the detail', async () => {
  await withCompanion(async ({ client }) => {
    const c = client();
    await c.pair();
    const cases = [
      [c.turn({ ...turn('hi'), mcp: { url: 'https://evil.example/mcp', token: mcp.token } }).result,
        'bad_request', false, 'mcp'],
      [c.turn({ ...turn('hi'), cli: 'claude' }).result, 'bad_request', false, 'unknown cli'],
      [c.turn({ ...turn('hi'), system: 7 }).result, 'bad_request', false,
        'fields: json: cannot unmarshal number into field system of type string'],
      [c.request('teleport').result, 'unknown_request', false, ''],
      [c.install('codex', 'download').result, 'bad_request', false, 'strategy'],
    ];
    for (const [p, code, retryable, detail] of cases) {
      await assert.rejects(p, (e) => {
        assert.deepEqual([e.code, e.retryable, e.detail], [code, retryable, detail]);
        return true;
      });
    }
  });
});

test('a closed port fails what runs with "disconnected"; the next request reconnects', async () => {
  await withCompanion(async ({ home, client }) => {
    const c = client();
    await c.pair();
    // Closed by this side, as a suspended service worker's port is.
    const first = c.turn(turn('hang'));
    const pid1 = await firstPid(first);
    c.close();
    await assert.rejects(first.result, { code: 'disconnected', retryable: true });
    assert.ok(await gone(pid1), `CLI ${pid1} outlived its port`);

    // Closed by the companion's end.
    const second = c.turn(turn('hang'));
    const pid2 = await firstPid(second);
    home.ports[1].child.kill('SIGKILL');
    await assert.rejects(second.result, { code: 'disconnected' });
    spawnSync('kill', ['-9', String(pid2)]);

    const status = await c.status();
    assert.equal(status.clis['claude-code'].installed, true);
    assert.equal(home.ports.length, 3);
    assert.equal(home.dialogs().length, 1);
  });
});

test('an extension older than the companion accepts is told so', async () => {
  await withCompanion(async ({ home, storage }) => {
    const at = (extensionVersion) => new Companion({ connect: home.connect, storage, extensionVersion, idleMs: 0 });
    assert.equal((await at('0.1.9').connect()).extensionOutdated, true);
    assert.equal((await at('0.2.0').connect()).extensionOutdated, false);
    assert.equal((await at('0.10.0').connect()).extensionOutdated, false);
  });
  assert.deepEqual([['0.2', '0.2.0'], ['1.0.0', '0.9.9'], ['0.9', '0.10']].map(([a, b]) => compareVersions(a, b)),
    [0, 1, -1]);
});
