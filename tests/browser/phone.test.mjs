// The phone page in a phone-sized Chromium (touch, mobile user agent) against a real service
// reached at its LAN address: files picked in the page are backed up whole, never twice, resumed
// after the service dies and comes back, retried after a refusal; the screenshots show it
// mid-backup and done.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { requirePrivateNetwork, startService, launchBrowser, screenshots, tempDir } from './lib.mjs';

requirePrivateNetwork();

const MiB = 1048576;
const CHUNK = 4 * MiB;
const LAN = '192.168.1.10';
const UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Mobile Safari/537.36';

let svc, browser, files;

// A file of size bytes whose every MiB differs.
function writeFile(file, size, seed) {
  const block = randomBytes(MiB);
  const fd = fs.openSync(file, 'w');
  for (let at = 0, n = 0; at < size; at += MiB, n++) {
    block.writeUInt32LE(n ^ seed, 0);
    fs.writeSync(fd, block, 0, Math.min(MiB, size - at));
  }
  fs.closeSync(fd);
}

function md5File(file) {
  const h = createHash('md5');
  const fd = fs.openSync(file, 'r');
  const buf = Buffer.alloc(8 * MiB);
  for (let n; (n = fs.readSync(fd, buf)) > 0;) h.update(buf.subarray(0, n));
  fs.closeSync(fd);
  return h.digest('hex');
}

before(async () => {
  svc = await startService();
  browser = await launchBrowser();
  const dir = tempDir('qs-phone-');
  files = {
    dir,
    photo: path.join(dir, '照片 一.jpg'),
    emoji: path.join(dir, '🎉 聚会.png'),
    empty: path.join(dir, '空文件.txt'),
    video: path.join(dir, '视频 二.mp4'),
  };
  writeFile(files.photo, 1.5 * MiB, 1);
  writeFile(files.emoji, 70000, 2);
  fs.writeFileSync(files.empty, '');
  writeFile(files.video, 300 * MiB, 3);
});

after(async () => {
  await browser?.close();
  if (files) fs.rmSync(files.dir, { recursive: true, force: true });
  assert.equal(await svc?.stop(), 0);
});

// A phone's browser on the service's LAN address; every upload request it makes is recorded
// with the bytes it carried (from its offsets), and whether it got an answer.
async function phone(viewport = { width: 390, height: 844 }) {
  const context = await browser.newContext({ viewport, isMobile: true, hasTouch: true, userAgent: UA, deviceScaleFactor: 2 });
  const page = await context.newPage();
  page.errors = [];
  page.uploads = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  const note = (answered) => (req) => {
    const u = new URL(req.url());
    if (u.pathname !== '/api/upload') return;
    const offset = Number(u.searchParams.get('offset'));
    const total = Number(u.searchParams.get('total'));
    page.uploads.push({ path: u.searchParams.get('path'), offset, bytes: Math.min(CHUNK, total - offset), answered });
  };
  page.on('requestfinished', note(true));
  page.on('requestfailed', note(false));
  await page.goto(`http://${LAN}:${svc.port}/phone`);
  return page;
}

async function pick(page, paths) {
  await page.setInputFiles('#pickFiles', paths);
}

async function finished(page, timeout = 120000) {
  await page.locator('#phase .done, #phase .warn').waitFor({ timeout });
  return {
    done: Number(await page.textContent('#nDone')),
    held: Number(await page.textContent('#nHeld')),
    failed: Number(await page.textContent('#nFailed')),
  };
}

// The largest peak resident size of the browser's renderer processes, in bytes.
async function rendererPeak() {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  await cdp.detach();
  let peak = 0;
  for (const p of processInfo.filter((x) => x.type === 'renderer')) {
    const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${p.id}/status`, 'utf8'));
    if (m) peak = Math.max(peak, Number(m[1]) * 1024);
  }
  return peak;
}

test('picked photos and videos are stored whole under the device name, with bounded memory', async () => {
  const page = await phone();
  assert.equal(await page.title(), '局域网传输 · 手机备份');
  assert.equal(await page.inputValue('#devInput'), 'Pixel 8');
  await page.fill('#devInput', '我的 Pixel');
  await page.click('#btnDevSave');
  assert.equal(await page.textContent('#devName'), '我的 Pixel');
  assert.equal(await page.getAttribute('#pickFiles', 'accept'), 'image/*,video/*');

  const baseline = await rendererPeak();
  await pick(page, [files.photo, files.emoji, files.empty, files.video]);
  // Mid-backup, as a person sees it.
  const mid = await (await page.waitForFunction(() => {
    const t = (id) => document.getElementById(id).textContent;
    if (!/正在备份/.test(t('phase')) || !(parseFloat(document.getElementById('allBar').style.width) > 20)) return null;
    return { bytes: t('allBytes'), speed: t('allSpeed'), left: t('allLeft'), count: t('allCount'), flight: t('flight') };
  }, null, { timeout: 60000 })).jsonValue();
  assert.match(mid.bytes, /^[\d.]+ (MB|GB) \/ 30\d\.\d MB$/);
  assert.match(mid.speed, /^[\d.]+ MB\/s$/);
  assert.match(mid.left, /^剩余 /);
  assert.match(mid.count, /^已完成 [0-3] \/ 4 个文件$/);
  assert.match(mid.flight, /视频 二\.mp4/);

  assert.deepEqual(await finished(page), { done: 4, held: 0, failed: 0 });
  const dev = path.join(svc.save, '我的 Pixel');
  for (const f of [files.photo, files.emoji, files.empty, files.video]) {
    const stored = path.join(dev, path.basename(f));
    assert.equal(fs.statSync(stored).size, fs.statSync(f).size, stored);
    assert.equal(md5File(stored), md5File(f), stored);
  }
  assert.deepEqual(fs.readdirSync(dev).filter((n) => n.endsWith('.part')), []);
  // The 300 MB video was read in pieces: the renderer never held it.
  const peak = await rendererPeak();
  assert.ok(peak - baseline < 64 * MiB, `renderer peak ${Math.round(peak / MiB)} MiB, ${Math.round(baseline / MiB)} MiB before`);
  assert.deepEqual(page.errors, []);

  // The device name is remembered.
  const again = await page.context().newPage();
  await again.goto(`http://${LAN}:${svc.port}/phone`);
  assert.equal(await again.textContent('#devName'), '我的 Pixel');
  assert.equal(await again.isVisible('#devInput'), false);
  await page.context().close();
});

test('the same files again are not sent; a renamed copy with a new time is held by its content', async () => {
  const page = await phone();
  await page.evaluate(() => localStorage.setItem('quillsafe.phoneName', '我的 Pixel'));
  await page.reload();
  await pick(page, [files.photo, files.emoji, files.empty, files.video]);
  assert.deepEqual(await finished(page), { done: 0, held: 4, failed: 0 });
  assert.deepEqual(page.uploads, []);

  const renamed = path.join(files.dir, 'IMG_20261217_101010.jpg');
  fs.copyFileSync(files.photo, renamed);
  fs.utimesSync(renamed, new Date(), new Date());
  await pick(page, [renamed]);
  assert.deepEqual(await finished(page), { done: 0, held: 1, failed: 0 });
  assert.deepEqual(page.uploads, []);
  assert.equal(fs.existsSync(path.join(svc.save, '我的 Pixel', path.basename(renamed))), false);
  await page.context().close();
});

test('a backup cut off by the service dying pauses, and goes on from what the PC holds when it is back', async () => {
  const big = path.join(files.dir, '长视频.mp4');
  const size = 120 * MiB;
  writeFile(big, size, 4);
  const page = await phone();
  await page.evaluate(() => localStorage.setItem('quillsafe.phoneName', 'Resume'));
  await page.reload();
  let killed = null;
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (!killed && u.pathname === '/api/upload' && Number(u.searchParams.get('offset')) >= 48 * MiB) killed = svc.kill();
  });
  // Slowed down, so that the screenshot shows it under way.
  await page.route('**/api/upload?**', (route) => setTimeout(() => route.continue().catch(() => {}), 100));
  await pick(page, [big]);
  await page.waitForFunction(() => /电脑连接中断，正在重连…/.test(document.getElementById('phase').textContent), null, { timeout: 60000 });
  await killed;
  const before = page.uploads.filter((u) => u.answered).length;
  await svc.startAgain();
  await page.waitForFunction(() => /正在备份/.test(document.getElementById('phase').textContent) &&
    parseFloat(document.getElementById('allBar').style.width) > 60, null, { timeout: 60000 });
  await screenshots(page, 'phone-backing-up');
  assert.deepEqual(await finished(page), { done: 1, held: 0, failed: 0 });
  await screenshots(page, 'phone-finished');
  const resumedAt = page.uploads.filter((u) => u.answered)[before]?.offset ?? 0;
  assert.ok(resumedAt >= 40 * MiB, `the backup went on at ${resumedAt}`);
  const sent = page.uploads.filter((u) => u.answered).reduce((n, u) => n + u.bytes, 0);
  assert.ok(sent < size + 2 * CHUNK, `sent ${sent} bytes for a file of ${size}`);
  assert.equal(md5File(path.join(svc.save, 'Resume', '长视频.mp4')), md5File(big));
  await page.context().close();
});

test('a refused chunk is sent again; a file that keeps failing is listed and the others finish', async () => {
  const dir = path.join(files.dir, 'retry');
  fs.mkdirSync(dir);
  const ok1 = path.join(dir, 'a.jpg'), ok2 = path.join(dir, 'b.mp4'), bad = path.join(dir, 'bad.jpg');
  writeFile(ok1, 5 * MiB, 5);
  writeFile(ok2, 2 * MiB, 6);
  writeFile(bad, 1200000, 7);  // (a file of its own: small ones go several to a request)
  const page = await phone();
  await page.evaluate(() => localStorage.setItem('quillsafe.phoneName', 'Retry'));
  await page.reload();
  let refused = 0;
  await page.route('**/api/upload?**', (route) => {
    const u = new URL(route.request().url());
    if (u.searchParams.get('path') === 'a.jpg' && Number(u.searchParams.get('offset')) === CHUNK && refused++ === 0)
      return route.fulfill({ status: 500, contentType: 'application/json', body: '{"ok":false,"error":"写入失败: 测试"}' });
    // The PC cannot create this one, however often it is sent.
    if (u.searchParams.get('path') === 'bad.jpg')
      return route.fulfill({ status: 500, contentType: 'application/json', body: '{"ok":false,"error":"无法创建文件: 测试"}' });
    return route.continue();
  });
  await pick(page, [ok1, ok2, bad]);
  assert.deepEqual(await finished(page, 60000), { done: 2, held: 0, failed: 1 });
  assert.equal(refused, 2);
  assert.equal(md5File(path.join(svc.save, 'Retry', 'a.jpg')), md5File(ok1));
  assert.equal(md5File(path.join(svc.save, 'Retry', 'b.mp4')), md5File(ok2));
  const list = await page.textContent('#failList');
  assert.match(list, /bad\.jpg/);
  assert.match(list, /无法创建文件/);
  assert.equal(await page.isVisible('#btnRetry'), true);
  await page.context().close();
});
