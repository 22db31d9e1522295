// How the phone page sends: a file is hashed before it goes only when the PC holds a file of its
// size (a renamed copy, a photo handed over again with a new time); every other file goes at
// once with its digest made on the way; small files go several to a request, each file's answer
// taken as its own upload's would be, and a batch that gets no answer goes again without storing
// anything twice. Chromium at a phone's size against the real service at its LAN address.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { requirePrivateNetwork, startService, launchBrowser, screenshotDir, tempDir, uploadChunk } from './lib.mjs';

requirePrivateNetwork();

const MiB = 1048576;
const LAN = '192.168.1.10';
const UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Mobile Safari/537.36';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let svc, browser, dir;

before(async () => {
  svc = await startService();
  browser = await launchBrowser();
  dir = tempDir('qs-phone-send-');
});

after(async () => {
  await browser?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  assert.equal(await svc?.stop(), 0);
});

function writeFile(file, size, seed) {
  const buf = randomBytes(size);
  if (size >= 4) buf.writeUInt32LE(seed >>> 0, 0);
  fs.writeFileSync(file, buf);
  return file;
}

const md5 = (buf) => createHash('md5').update(buf).digest('hex');
const md5File = (file) => md5(fs.readFileSync(file));

// A case's own folder of files: [name, size] pairs.
function files(name, list) {
  const d = path.join(dir, name);
  fs.mkdirSync(d);
  return list.map(([n, size], i) => writeFile(path.join(d, n), size, i + 1));
}

// Stores a file for device dev as a phone that sent it earlier would have.
async function storeBefore(dev, file, mtime = 1700000000000) {
  const data = fs.readFileSync(file);
  await uploadChunk(svc, { path: path.basename(file), dev, data, total: data.length, mtime, md5sum: md5(data) });
}

// The page as device dev. Records the checks it asks (their items) and every file it sends: one
// row per chunk of /api/upload, one per file of a batch (with that file's answer).
async function phone(dev) {
  const context = await browser.newContext({
    viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, userAgent: UA, deviceScaleFactor: 2,
  });
  await context.addInitScript((name) => localStorage.setItem('quillsafe.phoneName', name), dev);
  const page = await context.newPage();
  Object.assign(page, { errors: [], checks: [], sent: [], batches: [] });
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/api/check') page.checks.push(JSON.parse(req.postData()));
  });
  page.on('requestfinished', async (req) => {
    const u = new URL(req.url());
    // (A request that ends as its page is closed has no answer left to read.)
    const res = await req.response().catch(() => null);
    if (!res) return;
    const j = await res.json().catch(() => ({}));
    if (u.pathname === '/api/upload')
      page.sent.push({ path: u.searchParams.get('path'), offset: Number(u.searchParams.get('offset')), status: res.status(), many: false });
    if (u.pathname === '/api/upload-many') {
      page.batches.push({ status: res.status(), results: j.results || [] });
      for (const x of j.results || []) page.sent.push({ path: x.path, offset: 0, status: x.status, many: true });
    }
  });
  await page.goto(`http://${LAN}:${svc.port}/phone?backoffMs=1000&pingMs=1000`);
  return page;
}

async function backup(page, list, timeout = 90000) {
  await page.setInputFiles('#pickFiles', list);
  await page.locator('#phase .done, #phase .warn').waitFor({ timeout });
  return {
    end: await page.textContent('#phase'),
    done: Number(await page.textContent('#nDone')),
    held: Number(await page.textContent('#nHeld')),
  };
}

// Every file stored once, whole, under its own name: nothing beside it (no second copy, no part).
function assertStoredOnce(dev, list) {
  const folder = path.join(svc.save, dev);
  assert.deepEqual(fs.readdirSync(folder).sort(), list.map((f) => path.basename(f)).sort());
  for (const f of list) assert.equal(md5File(path.join(folder, path.basename(f))), md5File(f), f);
}

const digestAsked = (page) => page.checks.flatMap((c) => c.items.filter((x) => x.md5).map((x) => x.path)).sort();

test('a file is hashed before it goes only when the PC holds one of its size', async () => {
  const [stored, other] = files('first', [['IMG_0001.jpg', 3 * MiB], ['IMG_0500.jpg', 2 * MiB + 7]]);
  await storeBefore('First', stored);
  await storeBefore('First', other);
  const d = path.join(dir, 'first');
  // The same photo under a new name and time; a new photo of the size of another the PC holds; a
  // video of a size the PC does not hold. No two of them have one size.
  const copy = path.join(d, 'IMG_0001 (2).jpg');
  fs.copyFileSync(stored, copy);
  const newSame = writeFile(path.join(d, 'IMG_0777.jpg'), 2 * MiB + 7, 77);
  const video = writeFile(path.join(d, 'VID_0002.mp4'), 9 * MiB + 5, 2);
  fs.rmSync(stored);
  fs.rmSync(other);
  const page = await phone('First');
  const r = await backup(page, [copy, newSame, video]);
  assert.match(r.end, /备份完成/);
  assert.deepEqual([r.done, r.held], [2, 1]);
  // Asked about again by digest: the two of a size the PC holds; never the video.
  assert.deepEqual(digestAsked(page), ['IMG_0001 (2).jpg', 'IMG_0777.jpg']);
  assert.equal(page.sent.filter((s) => s.path === 'IMG_0001 (2).jpg').length, 0);
  // The video went once, in order from its start, its digest (made on the way) right on the last
  // chunk (the PC checks it).
  const chunks = page.sent.filter((s) => s.path === 'VID_0002.mp4');
  assert.ok(chunks.length > 1 && chunks[0].offset === 0, JSON.stringify(chunks));
  chunks.forEach((c, i) => assert.ok(c.status === 200 && (i === 0 || c.offset > chunks[i - 1].offset), JSON.stringify(chunks)));
  for (const f of [newSame, video]) assert.equal(md5File(path.join(svc.save, 'First', path.basename(f))), md5File(f));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('what goes is read from the files as it goes, never kept in the page\'s memory', async () => {
  // Bytes put in a Blob stay in the browser's memory until the page lets go of the Blob: a large
  // video's chunks sent that way filled it up, and every request after failed. What goes must be
  // the files' own slices; only the small parts the page makes (a batch's header) may be bytes.
  const list = files('memory', [['VID_0001.mp4', 9 * MiB + 3], ...Array.from({ length: 30 }, (_, i) => [`IMG_${2000 + i}.jpg`, 40000 + i])]);
  const page = await phone('Memory');
  await page.addInitScript(() => {
    window.__blobBytes = 0;
    const Original = window.Blob;
    window.Blob = class extends Original {
      constructor(parts, options) {
        super(parts, options);
        for (const p of parts || []) if (!(p instanceof Original)) window.__blobBytes += typeof p === 'string' ? p.length : p.byteLength;
      }
    };
  });
  await page.reload();
  const r = await backup(page, list);
  assert.match(r.end, /备份完成/);
  assert.equal(r.done, list.length);
  assert.ok(page.batches.length > 0 && page.sent.filter((x) => x.path === 'VID_0001.mp4').length === 3, JSON.stringify(page.sent.length));
  const bytes = await page.evaluate(() => window.__blobBytes);
  assert.ok(bytes < 64 * 1024, `${bytes} bytes of the files put in Blobs`);
  assertStoredOnce('Memory', list);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('photos handed over again with new file times are found held, nothing sent; the hashing shows', async () => {
  const list = files('again', Array.from({ length: 12 }, (_, i) => [`IMG_${1000 + i}.JPG`, 300000 + i * 150000]));
  list.push(writeFile(path.join(dir, 'again', 'VID_1100.MOV'), 24 * MiB, 99));
  for (const f of list) await storeBefore('Again', f);
  const later = new Date();
  for (const f of list) fs.utimesSync(f, later, later);
  const page = await phone('Again');
  // A phone's slow storage: each read waits, so that the hashing is seen under way (the page
  // hashes by itself: no workers).
  await page.addInitScript(() => {
    window.Worker = undefined;
    const read = Blob.prototype.arrayBuffer;
    Blob.prototype.arrayBuffer = function () {
      return new Promise((r) => setTimeout(r, 120)).then(() => read.call(this));
    };
    Blob.prototype.stream = undefined;
  });
  await page.reload();
  await page.setInputFiles('#pickFiles', list);
  await page.waitForFunction(() => /正在校验 · /.test(document.getElementById('flight').textContent), null, { timeout: 30000 });
  const line = await page.textContent('#hashLine');
  assert.match(line, /^已校验 [\d.]+ (B|KB|MB) \/ [\d.]+ MB（比对电脑上已有的文件）$/);
  assert.match(await page.textContent('#flight'), /VID_1100\.MOV.*正在校验 · [\d.]+ (B|KB|MB) \/ 24.0 MB · \d+%/);
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, 'phone-send-hashing-390.png'), fullPage: true });
  await page.locator('#phase .done, #phase .warn').waitFor({ timeout: 60000 });
  assert.match(await page.textContent('#phase'), /备份完成/);
  assert.equal(await page.textContent('#nHeld'), String(list.length));
  assert.equal(await page.isVisible('#hashLine'), false);
  assert.equal(await page.isVisible('#deleteOk'), true);
  assert.deepEqual(page.sent, []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// A batch's answer changed for one file, as the PC would answer it for that file alone.
const asAnswered = (status, extra) => (x) => Object.assign({ ok: false, path: x.path, status }, extra);

const batchCases = [
  {
    name: 'all answered',
    expect: { done: 150, failed: 0 },
  },
  {
    name: 'one file\'s bytes do not match its digest (422): it goes again on its own',
    // The digest the PC gets for the first file of the first batch is wrong.
    request(body) {
      const nl = body.indexOf(10);
      const head = JSON.parse(body.subarray(0, nl).toString());
      head.files[0].md5 = '0'.repeat(32);
      return Buffer.concat([Buffer.from(JSON.stringify(head)), body.subarray(nl)]);
    },
    expect: { done: 150, failed: 0, alone: 1 },
  },
  {
    name: 'the PC\'s disk full for one file (507): the backup waits, names the room left, goes on',
    answer: asAnswered(507, { error: '磁盘空间不足', free: 1234567 }),
    phase: /^电脑磁盘空间不足（剩余 1\.2 MB）/,
    expect: { done: 150, failed: 0 },
  },
  {
    name: 'one file sent by another tab of this phone (409 busy): it waits its turn',
    answer: asAnswered(409, { busy: true, error: '这个文件正由另一个页面发送', received: 0 }),
    expect: { done: 150, failed: 0 },
  },
  {
    name: 'one file refused by the PC (400): it fails with the PC\'s reason, the others are stored',
    answer: asAnswered(400, { error: '参数非法' }),
    expect: { done: 149, failed: 1, reason: /参数非法（1 个）/ },
  },
  {
    name: 'a batch answered 503: it goes again, like a chunk',
    whole: { status: 503, contentType: 'application/json', body: '{"error":"服务忙","ok":false}' },
    phase: /^电脑暂时出错，正在重试…/,
    expect: { done: 150, failed: 0 },
  },
  {
    name: 'a batch stored but its answer lost in a network drop: it goes again, nothing stored twice',
    lost: true,
    phase: /^电脑连接中断，正在重连…/,
    expect: { done: 150, failed: 0 },
  },
];

for (const [n, cs] of batchCases.entries()) {
  test(`small files in batches: ${cs.name}`, async () => {
    const dev = `Batch${n}`;
    // 149 photos of 8-40 KB (more than one batch holds), one of 2 MiB that goes on its own.
    const list = files(`b${n}`, Array.from({ length: 149 }, (_, i) => [`IMG_${String(i).padStart(4, '0')}.jpg`, 8000 + ((i * 7919) % 32000)]));
    list.push(writeFile(path.join(dir, `b${n}`, 'PANO_0001.jpg'), 2 * MiB, 500));
    const page = await phone(dev);
    let first = true;
    await page.route('**/api/upload-many?**', async (route) => {
      if (!first) return route.continue();
      first = false;
      if (cs.whole) return route.fulfill(cs.whole);
      if (cs.request) return route.continue({ postData: cs.request(route.request().postDataBuffer()) });
      const res = await route.fetch();
      if (cs.lost) return route.abort('internetdisconnected');
      if (!cs.answer) return route.fulfill({ response: res });
      const j = await res.json();
      j.results[0] = cs.answer(j.results[0]);
      return route.fulfill({ response: res, json: j });
    });
    const phases = [];
    const watch = setInterval(() => page.textContent('#phase').then((t) => phases.push(t), () => {}), 50);
    await page.setInputFiles('#pickFiles', list);
    await page.locator('#phase .done, #phase .warn').waitFor({ timeout: 60000 });
    clearInterval(watch);
    assert.equal(await page.textContent('#nDone'), String(cs.expect.done));
    if (cs.phase) assert.ok(phases.some((t) => cs.phase.test(t)), `no phase like ${cs.phase}: ${[...new Set(phases)]}`);
    // The small ones went in batches within the PC's caps; only the large one (and a file sent
    // again alone) on their own.
    const small = list.slice(0, -1).map((f) => path.basename(f));
    assert.ok(page.batches.length >= 3);
    for (const b of page.batches) assert.ok(b.results.length <= 64);
    const alone = page.sent.filter((s) => !s.many && small.includes(s.path));
    assert.equal(alone.length, cs.expect.alone || 0, JSON.stringify(alone));
    if (cs.expect.failed) {
      assert.match(await page.textContent('#failList'), cs.expect.reason);
      assert.equal(await page.isVisible('#deleteOk'), false);
    } else {
      assert.equal(await page.isVisible('#deleteOk'), true);
      assertStoredOnce(dev, list);
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
}

test('a pick of more than one check\'s worth: the files of every check are sent', async () => {
  const list = files('slices', Array.from({ length: 2100 }, (_, i) => [`IMG_${String(i).padStart(5, '0')}.jpg`, 1000 + (i % 500)]));
  const page = await phone('Slices');
  const r = await backup(page, list);
  assert.match(r.end, /备份完成/);
  assert.deepEqual([r.done, r.held], [2100, 0]);
  assert.equal(fs.readdirSync(path.join(svc.save, 'Slices')).length, 2100);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
