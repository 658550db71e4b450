// docs/protocol.md against the program: its error table against the built-in catalog, its request
// types against those the server registers and the built companion advertises, and the bytes of
// its worked examples. Run with `node --test` and BRELLOX_SOURCE (the source tree) and
// BRELLOX_COMPANION / BRELLOX_ORIGIN (a built companion and an origin it serves) set.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { mac, memoryStorage, Companion, Reassembler } from '../brellox.mjs';
import { makeHome } from './port.mjs';

const root = process.env.BRELLOX_SOURCE;
const doc = readFileSync(join(root, 'docs', 'protocol.md'), 'utf8');
const catalog = JSON.parse(readFileSync(join(root, 'src', 'catalog', 'catalog.json'), 'utf8'));

// The text from a heading line to the next heading of the same or a higher level.
function section(title) {
  const lines = doc.split('\n');
  const start = lines.findIndex((l) => /^#+ /.test(l) && l.replace(/^#+ /, '') === title);
  assert.ok(start >= 0, `docs/protocol.md has no section "${title}"`);
  const level = lines[start].match(/^#+/)[0].length;
  let end = lines.findIndex((l, i) => i > start && /^#+ /.test(l) && l.match(/^#+/)[0].length <= level);
  if (end < 0) end = lines.length;
  return lines.slice(start + 1, end).join('\n');
}

// Lines inside fenced blocks.
const blockLines = (text) => [...text.matchAll(/```text\n([\s\S]*?)```/g)]
  .flatMap((m) => m[1].split('\n').filter(Boolean));

test('the error table is the catalog\'s, code for code, with retryable and message', () => {
  const rows = [...section('Error codes').matchAll(/^\| `([a-z_]+)` \| (yes|no) \| (.*) \|$/gm)]
    .map(([, code, retry, message]) => [code, retry === 'yes', message]);
  const want = Object.entries(catalog.errors).map(([code, e]) => [code, e.retryable, e.message]);
  assert.deepEqual(rows, want);
});

test('the request types are the ones the build registers and advertises', async () => {
  const documented = [...section('Requests').matchAll(/^### `([a-z_]+)`$/gm)].map((m) => m[1]).sort();
  const server = readFileSync(join(root, 'src', 'server', 'server.cpp'), 'utf8');
  const registered = [...server.matchAll(/\bHandle(?:NoReply)?\("([a-z_]+)"/g)].map((m) => m[1]);
  // What the protocol layer answers itself.
  const own = ['hello', 'pair', 'auth', 'cancel'];
  assert.deepEqual(documented, [...own, ...registered].sort());

  const home = makeHome();
  try {
    const c = new Companion({ connect: home.connect, storage: memoryStorage(), idleMs: 0 });
    const hello = await c.connect();
    const advertised = hello.capabilities.filter((t) => t !== 'chunk');
    assert.deepEqual(documented, [...new Set([...own, ...advertised])].sort());
  } finally {
    await home.cleanup();
  }
});

test('every request type has an example exchange, and every exchange line is an envelope', () => {
  const requests = section('Requests');
  for (const type of [...requests.matchAll(/^### `([a-z_]+)`$/gm)].map((m) => m[1])) {
    const sent = blockLines(section(`\`${type}\``)).filter((l) => l.startsWith('→ '))
      .map((l) => JSON.parse(l.slice(2)));
    assert.ok(sent.some((m) => m.type === type), `no example request for ${type}`);
  }
  const all = blockLines(doc).filter((l) => /^[→←] /.test(l));
  assert.ok(all.length > 20);
  for (const l of all) {
    const m = JSON.parse(l.slice(2));
    assert.equal(m.v, 2, l);
    assert.ok(typeof m.id === 'string' && m.id !== '', l);
  }
});

test('the hello example carries the catalog\'s protocol and minimum extension version', () => {
  const result = blockLines(section('`hello`')).filter((l) => l.startsWith('← '))
    .map((l) => JSON.parse(l.slice(2)).result)[0];
  assert.equal(result.protocol, catalog.protocol);
  assert.equal(result.minExtensionVersion, catalog.minExtensionVersion);
  assert.match(section('Versions'), new RegExp(`\\(now ${catalog.minExtensionVersion.replace(/\./g, '\\.')}\\)`));
});

test('every frame shown has the header of its length', () => {
  const frames = blockLines(doc).filter((l) => /^[0-9a-f]{8} \{/.test(l));
  assert.ok(frames.length >= 4);
  for (const l of frames) {
    const payload = Buffer.from(l.slice(9), 'utf8');
    assert.equal(Buffer.from(l.slice(0, 8), 'hex').readUInt32LE(0), payload.length, l);
    JSON.parse(payload.toString());
  }
});

test('the chunk example joins into the message it shows', () => {
  const lines = blockLines(section('Worked example: joining chunks'));
  const chunks = lines.filter((l) => /^[0-9a-f]{8} /.test(l)).map((l) => JSON.parse(l.slice(9)));
  const joined = lines.find((l) => l.startsWith('joined ')).slice('joined '.length);
  assert.ok(chunks.length >= 2);
  chunks.forEach((c, i) => {
    assert.deepEqual([c.v, c.type, c.id, c.part, c.of], [2, 'chunk', chunks[0].id, i + 1, chunks.length]);
    assert.ok(Buffer.byteLength(JSON.stringify(c)) <= 120);
  });
  assert.equal(chunks.map((c) => c.data).join(''), joined);
  assert.equal(JSON.parse(joined).id, chunks[0].id);
  const joiner = new Reassembler();
  const got = chunks.map((c) => joiner.push(c));
  assert.deepEqual(got, [undefined, undefined, JSON.parse(joined)]);
  assert.throws(() => new Reassembler().push(chunks[1]), { code: 'protocol_error' });
  // The same message unchunked is the single frame shown under "Frames".
  assert.ok(blockLines(section('Frames')).some((l) => l.slice(9) === joined));
});

test('the MAC example is HMAC-SHA-256 of the challenge under the secret, here and in clients/js', async () => {
  const v = Object.fromEntries(blockLines(section('Worked example: the MAC'))
    .map((l) => l.match(/^(\w+(?: bytes)?)\s+(\S+)$/).slice(1)));
  for (const k of ['secret', 'challenge', 'mac']) {
    assert.equal(v[k].length, 43);
    assert.equal(Buffer.from(v[k], 'base64url').toString('hex'), v[`${k} bytes`], k);
  }
  const want = createHmac('sha256', Buffer.from(v.secret, 'base64url'))
    .update(Buffer.from(v.challenge, 'base64url')).digest('base64url');
  assert.equal(v.mac, want);
  assert.equal(await mac(v.secret, v.challenge), want);
});
