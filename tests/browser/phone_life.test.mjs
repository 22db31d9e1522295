// The phone page through what happens to a phone: the network gone for a while, the PC's service
// killed and started again, a reload, the page sent to the back, a full disk on the PC. Each
// interruption is a pause: the backup goes on by itself and ends with every picked file stored
// whole, nothing sent twice. Also: copies within one pick go once, the page says a phone's files
// may be deleted only when the PC holds them all, and a pick of 3,000 files keeps the page
// responsive. Chromium at a phone's size, touch and user agent, on the service's LAN address.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { requirePrivateNetwork, startService, launchBrowser, screenshotDir, tempDir } from './lib.mjs';

requirePrivateNetwork();

const MiB = 1048576;
const CHUNK = 4 * MiB;
const LAN = '192.168.1.10';
const UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Mobile Safari/537.36';
// The page's waits, shortened: pings while paused at most 2 s apart, the idle dot every second.
const KNOBS = 'backoffMs=2000&pingMs=1000';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let svc, browser, dir;

function writeFile(file, size, seed) {
  const block = randomBytes(Math.min(MiB, Math.max(size, 1)));
  const fd = fs.openSync(file, 'w');
  for (let at = 0, n = 0; at < size; at += block.length, n++) {
    block.writeUInt32LE((n ^ seed) >>> 0, 0);
    fs.writeSync(fd, block, 0, Math.min(block.length, size - at));
  }
  fs.closeSync(fd);
  return file;
}

function md5File(file) {
  return createHash('md5').update(fs.readFileSync(file)).digest('hex');
}

// A set of files for one case: one video of several chunks and a few photos.
function fileSet(name, videoMiB = 24) {
  const d = path.join(dir, name);
  fs.mkdirSync(d);
  // (a camera's long name: on a narrow screen it is shortened in the middle, never broken)
  const list = [writeFile(path.join(d, `VID_20261217_101010_${name}_from_the_camera_of_a_phone.mp4`), videoMiB * MiB, 1)];
  for (let i = 0; i < 6; i++) list.push(writeFile(path.join(d, `IMG_${name}_${i}.jpg`), 200000 + i * 7919, 10 + i));
  return list;
}

before(async () => {
  svc = await startService();
  browser = await launchBrowser();
  dir = tempDir('qs-phone-life-');
});

after(async () => {
  await browser?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  assert.equal(await svc?.stop(), 0);
});

// A phone's browser on the service's LAN address, as device `dev`. Every upload request is
// recorded with its path, offset, bytes and answer; long tasks and console errors too.
async function phone(service, dev, { query = KNOBS, width = 390, context = null, ua = UA } = {}) {
  if (!context) context = await newPhoneContext(dev, width, ua);
  const page = await context.newPage();
  page.errors = [];
  page.consoleErrors = [];
  page.uploads = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') page.consoleErrors.push(m.text()); });
  // A batch of small files counts as one upload per file, with that file's answer.
  const note = async (req, failed) => {
    const u = new URL(req.url());
    if (u.pathname !== '/api/upload' && u.pathname !== '/api/upload-many') return;
    const res = failed ? null : await req.response().catch(() => null);
    const j = res ? await res.json().catch(() => ({})) : {};
    if (u.pathname === '/api/upload-many') {
      const results = Array.isArray(j.results) ? j.results : [];
      for (const x of results) page.uploads.push({ path: x.path, offset: 0, bytes: x.received || 0, status: x.status });
      if (!results.length) page.uploads.push({ path: '', offset: 0, bytes: 0, status: res ? res.status() : 0 });
      return;
    }
    const offset = Number(u.searchParams.get('offset'));
    const total = Number(u.searchParams.get('total'));
    // What an answered chunk carried: the answer says where the file now ends.
    const bytes = j.ok ? Math.max(0, j.received - offset) : Math.min(CHUNK, total - offset);
    page.uploads.push({ path: u.searchParams.get('path'), offset, bytes, status: res ? res.status() : 0 });
  };
  page.on('requestfinished', (r) => note(r, false));
  page.on('requestfailed', (r) => note(r, true));
  page.url0 = `http://${LAN}:${service.port}/phone?${query}`;
  await page.goto(page.url0);
  return page;
}

async function newPhoneContext(dev, width, ua) {
  const context = await browser.newContext({
    viewport: { width, height: 844 }, isMobile: true, hasTouch: true, userAgent: ua, deviceScaleFactor: 2,
  });
  await context.addInitScript((name) => {
    if (!localStorage.getItem('quillsafe.phoneName')) localStorage.setItem('quillsafe.phoneName', name);
    window.__long = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__long.push({ start: e.startTime, duration: e.duration })))
      .observe({ type: 'longtask', buffered: true });
  }, dev);
  return context;
}

const pick = (page, files) => page.setInputFiles('#pickFiles', files);

async function endText(page, timeout = 90000) {
  await page.locator('#phase .done, #phase .warn').waitFor({ timeout });
  return page.textContent('#phase');
}

// Every file stored whole under the device's folder; no file's bytes answered twice (a resumed
// file sends its last chunk again, with the digest); no ".part" left.
function assertStored(page, service, dev, files) {
  const folder = path.join(service.save, dev);
  for (const f of files) {
    const name = path.basename(f);
    assert.equal(md5File(path.join(folder, name)), md5File(f), name);
    const sent = page.uploads.filter((u) => u.path === name && u.status === 200).reduce((n, u) => n + u.bytes, 0);
    const size = fs.statSync(f).size;
    assert.ok(sent <= size + (size > CHUNK ? CHUNK : 0), `${name}: ${sent} bytes answered for ${size}`);
  }
  assert.deepEqual(fs.readdirSync(folder).filter((n) => n.endsWith('.part')), []);
}

// Waits for the first upload request of `name` at or past `offset`.
function uploadPast(page, name, offset) {
  return new Promise((resolve) => {
    const on = (req) => {
      const u = new URL(req.url());
      if (u.pathname === '/api/upload' && u.searchParams.get('path') === name && Number(u.searchParams.get('offset')) >= offset) {
        page.off('request', on);
        resolve();
      }
    };
    page.on('request', on);
  });
}

// Screenshots at 390 and 320 px, dark and light; nothing may stick out sideways.
async function shots(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const old = page.viewportSize();
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const width of [390, 320]) {
      await page.setViewportSize({ width, height: 844 });
      await page.waitForTimeout(100);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= width, `${name}: the page is ${wide} px wide in a ${width} px window`);
      // A file's name keeps to one line, however long (shortened in the middle).
      const tallest = await page.evaluate(() => Math.max(0, ...[...document.querySelectorAll('.mid')].map((e) => e.getBoundingClientRect().height)));
      assert.ok(tallest <= 26, `${name}: a name takes ${tallest} px at ${width} px`);
      await page.screenshot({ path: path.join(screenshotDir, `phone-life-${name}-${width}-${scheme}.png`), fullPage: true });
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize(old);
}

const phaseIs = (page, re, timeout = 30000) =>
  page.waitForFunction((src) => new RegExp(src).test(document.getElementById('phase').textContent), re.source, { timeout });

const interruptions = [
  {
    name: 'network off for 16 s mid-backup',
    query: `${KNOBS}&askAfterMs=8000`,
    async during(page, video) {
      await uploadPast(page, video, 8 * MiB);
      await page.context().setOffline(true);
      await phaseIs(page, /电脑连接中断，正在重连…/);
      assert.equal(await page.getAttribute('#dot', 'class'), 'dot down');
      assert.match(await page.textContent('#statusLine'), /电脑连接中断/);
      await shots(page, 'offline');
      await sleep(16000);
      // Still waiting, nothing failed; a long pause asks whether to go on waiting.
      assert.match(await page.textContent('#phase'), /电脑连接中断/);
      assert.equal(await page.isVisible('#askBox'), true);
      assert.match(await page.textContent('#askText'), /电脑还是没有回应。要继续等待吗？/);
      await page.click('#btnKeepWaiting');
      assert.equal(await page.isVisible('#askBox'), false);
      assert.equal(await page.evaluate(() => run.failed), 0);
      await page.context().setOffline(false);
    },
  },
  {
    name: 'the service killed and started again mid-backup',
    async during(page, video) {
      await uploadPast(page, video, 8 * MiB);
      await svc.kill();
      await phaseIs(page, /电脑连接中断，正在重连…/);
      await sleep(3000);
      await svc.startAgain();
    },
  },
  {
    name: 'the service killed 1 s after the pick, while the check is under way',
    async before(page) {
      // The first check is held back a moment, so that it meets the service gone.
      let first = true;
      await page.route('**/api/check', async (route) => {
        if (first) {
          first = false;
          await sleep(1500);
        }
        await route.continue().catch(() => {});
      });
    },
    async during() {
      await sleep(1000);
      await svc.kill();
      await sleep(3000);
      await svc.startAgain();
    },
  },
  {
    name: 'a reload mid-backup, then the same files picked again',
    async during(page, video, files) {
      await uploadPast(page, video, 8 * MiB);
      await sleep(200);
      page.on('dialog', (d) => d.accept());
      await page.reload();
      const text = await page.textContent('#resumeText');
      assert.match(text, /^上次备份未完成：还剩 \d+ 个文件（[\d.]+ (MB|GB|KB)）$/);
      assert.equal(await page.isVisible('#resumeCard'), true);
      await shots(page, 'after-reload');
      const before = page.uploads.length;
      await pick(page, files);
      await page.waitForFunction(() => document.getElementById('flight').textContent !== '', null, { timeout: 30000 });
      const resumed = page.uploads.slice(before).find((u) => u.path === video);
      assert.ok(!resumed || resumed.offset >= 8 * MiB, `the video went on from ${resumed?.offset}`);
    },
  },
  {
    name: 'the page sent to the back, its requests stopped, then in front again',
    query: 'backoffMs=60000&pingMs=60000',
    async during(page, video) {
      await uploadPast(page, video, 8 * MiB);
      // What a phone's browser does to a page in the background: no requests go out.
      await page.route('**/api/**', (route) => route.abort('internetdisconnected'));
      await page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
        document.dispatchEvent(new Event('visibilitychange'));
      });
      await phaseIs(page, /电脑连接中断/);
      // (its pings fail at once: after 1, 3, 7 and 15 s, the back-off doubling)
      await sleep(9000);
      await page.unroute('**/api/**');
      const back = Date.now();
      await page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
        document.dispatchEvent(new Event('visibilitychange'));
      });
      // On at once, not at the next ping of the back-off (6 s later).
      await phaseIs(page, /正在备份|备份完成/, 20000);
      assert.ok(Date.now() - back < 4000, `went on ${Date.now() - back} ms after the page came back`);
    },
  },
];

for (const [n, cs] of interruptions.entries()) {
  test(`interruption: ${cs.name}`, async () => {
    const dev = `Life${n}`;
    const files = fileSet(`c${n}`);
    const video = path.basename(files[0]);
    const page = await phone(svc, dev, { query: cs.query || KNOBS });
    if (cs.before) await cs.before(page);
    // Slowed a little, so that the interruption meets the backup under way.
    await page.route('**/api/upload?**', (route) => setTimeout(() => route.continue().catch(() => {}), 60));
    await pick(page, files);
    await cs.during(page, video, files);
    assert.match(await endText(page), /备份完成/, cs.name);
    assert.equal(await page.textContent('#nFailed'), '0');
    assertStored(page, svc, dev, files);
    assert.equal(await page.isVisible('#deleteOk'), true);
    assert.deepEqual(page.errors, []);
    // Done: the browser no longer remembers an unfinished backup.
    assert.equal(await page.evaluate(() => localStorage.getItem('quillsafe.run')), null);
    await page.context().close();
  });
}

test('interruption: the PC\'s disk full, then room made', async (t) => {
  const disk = tempDir('qs-small-disk-');
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=40m', 'tmpfs', disk], { stdio: 'ignore' });
  } catch {
    fs.rmSync(disk, { recursive: true, force: true });
    t.skip('cannot mount a small disk here (needs root)');
    return;
  }
  let small;
  try {
    small = await startService({ saveDir: path.join(disk, 'save') });
    // Room for about one of the three files.
    const filler = path.join(disk, 'filler');
    const free = () => fs.statfsSync(disk).bavail * fs.statfsSync(disk).bsize;
    writeFile(filler, free() - 12 * MiB, 99);
    const d = path.join(dir, 'disk');
    fs.mkdirSync(d);
    const files = [0, 1, 2].map((i) => writeFile(path.join(d, `VID_disk_${i}.mp4`), 9 * MiB, 40 + i));
    const page = await phone(small, 'Disk');
    await pick(page, files);
    await phaseIs(page, /电脑磁盘空间不足/);
    await shots(page, 'disk-full');
    await sleep(2000);
    // It names the PC's disk, with the room left there.
    assert.match(await page.textContent('#phase'), /^电脑磁盘空间不足（剩余 [\d.]+ (B|KB|MB)）：请在电脑上腾出空间，备份会自动继续$/);
    assert.equal(await page.evaluate(() => run.failed), 0);
    fs.rmSync(filler);
    assert.match(await endText(page, 60000), /备份完成/);
    assertStored(page, small, 'Disk', files);
    await page.context().close();
  } finally {
    await small?.stop();
    execFileSync('umount', [disk]);
    fs.rmSync(disk, { recursive: true, force: true });
  }
});

test('copies within one pick are sent once', async () => {
  const d = path.join(dir, 'dup');
  fs.mkdirSync(d);
  const a = writeFile(path.join(d, 'IMG_0001.jpg'), 3 * MiB, 7);
  const b = path.join(d, 'IMG_0001 (1).jpg');
  fs.copyFileSync(a, b);
  fs.utimesSync(b, new Date(), new Date(Date.now() - 86400000));
  const c = writeFile(path.join(d, 'IMG_0002.jpg'), 100000, 8);
  const page = await phone(svc, 'Dup');
  await pick(page, [a, b, c]);
  assert.match(await endText(page), /备份完成/);
  const sent = page.uploads.filter((u) => u.status === 200 && u.path.startsWith('IMG_0001')).reduce((n, u) => n + u.bytes, 0);
  assert.equal(sent, 3 * MiB);
  assert.equal(await page.textContent('#nDone'), '2');
  assert.equal(await page.textContent('#nHeld'), '1');
  assert.equal(await page.isVisible('#deleteOk'), true);
  await page.click('#btnShowHeld');
  assert.match(await page.textContent('#heldList'), /IMG_0001/);
  await shots(page, 'finished');
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

test('"可以从手机删除" only when the PC holds every picked file; a refused name says why', async () => {
  const d = path.join(dir, 'refused');
  fs.mkdirSync(d);
  const good = writeFile(path.join(d, 'good.jpg'), 50000, 3);
  // A name with a control character: the PC cannot store it under that name.
  const bad = writeFile(path.join(d, 'bad\u0001name.jpg'), 50000, 4);
  const page = await phone(svc, 'Refused');
  await pick(page, [good, bad]);
  assert.match(await endText(page), /备份结束，1 个未完成/);
  assert.equal(await page.isVisible('#deleteOk'), false);
  assert.match(await page.textContent('#keepText'), /还有 1 个文件没有保存到电脑上/);
  assert.equal(await page.textContent('#nHeld'), '0');
  const list = await page.textContent('#failList');
  assert.match(list, /文件名含有电脑不支持的字符（1 个）/);
  assert.match(list, /请在手机上给文件改个名字/);
  await shots(page, 'refused');
  await pick(page, [good]);
  assert.match(await endText(page), /备份完成/);
  assert.equal(await page.isVisible('#deleteOk'), true);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

test('a pick of 3,000 files: the page stays responsive, the first upload comes soon, cancel keeps what is left', async () => {
  const d = path.join(dir, 'many');
  fs.mkdirSync(d);
  const files = [];
  for (let i = 0; i < 3000; i++) files.push(writeFile(path.join(d, `IMG_${String(i).padStart(5, '0')}.jpg`), 2000 + (i % 97), i));
  const page = await phone(svc, 'Many');
  // Small files go 64 to a request: each answer is held back a little, and after the first few
  // batches none goes on until the pause, so that the backup is still under way when it is paused
  // (however fast the machine) and, going on at the same pace, when it is cancelled.
  let batches = 0, release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/upload-many?**', (route) => {
    const go = () => setTimeout(() => route.continue().catch(() => {}), 700);
    if (++batches <= 8) go();
    else held.then(go);
  });
  let first = 0;
  page.on('request', (req) => { if (!first && req.url().includes('/api/upload')) first = Date.now(); });
  // The pick as the page sees it: the input's change event (the browser's own making of the
  // file list before it is not the page's work).
  await page.evaluate(() => {
    document.addEventListener('change', () => { window.__picked = performance.now(); window.__pickedAt = Date.now(); }, true);
  });
  await pick(page, files);
  await page.waitForFunction(() => document.getElementById('flight').textContent !== '', null, { timeout: 60000 });
  await sleep(2000);
  await shots(page, 'many-under-way');
  // Paused by the user: no upload request goes out (those under way are answered) until it goes
  // on.
  let started = 0;
  page.on('request', (req) => { if (new URL(req.url()).pathname.startsWith('/api/upload')) started++; });
  await page.click('#btnPause');
  assert.match(await page.textContent('#phase'), /已暂停/);
  release();
  await sleep(500);
  const sentBefore = started;
  await sleep(2000);
  assert.equal(started, sentBefore);
  await page.click('#btnPause');
  await page.waitForFunction(() => /正在备份/.test(document.getElementById('phase').textContent));
  for (let i = 0; i < 100 && started === sentBefore; i++) await sleep(50);
  assert.ok(started > sentBefore, 'no upload after going on');
  const { long, pickedAt } = await page.evaluate(() => ({
    long: window.__long.filter((e) => e.start >= window.__picked).map((e) => e.duration), pickedAt: window.__pickedAt,
  }));
  const worst = Math.round(Math.max(0, ...long));
  // Figures, not verdicts (a loaded machine says little about a phone): printed for the record.
  console.log(`3000 files: first upload ${first - pickedAt} ms after the pick; after it ${long.length} long tasks, the longest ${worst} ms`);
  // Cancelled: the end says what is not stored, and the browser keeps it for a later pick.
  await page.click('#btnCancel');
  const end = await endText(page);
  assert.match(end, /^备份结束，\d+ 个未完成$/);
  const left = Number(/\d+/.exec(end)[0]);
  assert.ok(left > 0 && left < 3000, end);
  assert.equal(await page.isVisible('#deleteOk'), false);
  const rec = JSON.parse(await page.evaluate(() => localStorage.getItem('quillsafe.run')));
  assert.equal(rec.left, left);
  assert.ok(first > 0);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

test('a large pick sends while its later slices are checked; such a check cut off pauses, and copies across slices go once', async () => {
  const d = path.join(dir, 'slices');
  fs.mkdirSync(d);
  // More than one check's worth; the last file a renamed copy of the first.
  const files = [];
  for (let i = 0; i < 1099; i++) files.push(writeFile(path.join(d, `IMG_s${String(i).padStart(4, '0')}.jpg`), 1000 + i, 100 + i));
  const copy = path.join(d, 'IMG_copy.jpg');
  fs.copyFileSync(files[0], copy);
  files.push(copy);
  const page = await phone(svc, 'Slices');
  let sentBeforeLater = -1;
  let cut = false;
  await page.route('**/api/check', async (route) => {
    const items = JSON.parse(route.request().postData()).items;
    // The second slice of the first asking (no digests): answered only once files go, and its
    // first try meets the network gone.
    if (items[0].md5 || items[0].path !== 'IMG_s1000.jpg') return route.continue();
    for (let i = 0; i < 200 && !page.uploads.some((u) => u.status === 200); i++) await sleep(50);
    if (sentBeforeLater < 0) sentBeforeLater = page.uploads.filter((u) => u.status === 200).length;
    if (!cut) {
      cut = true;
      return route.abort('internetdisconnected');
    }
    return route.continue();
  });
  await pick(page, files);
  assert.match(await endText(page), /备份完成/);
  assert.ok(cut);
  assert.ok(sentBeforeLater > 0, 'nothing was sent before the later slice was checked');
  assert.equal(await page.textContent('#nDone'), '1099');
  assert.equal(await page.textContent('#nHeld'), '1');
  // The copy is held by its content: never sent, no file of its own.
  assertStored(page, svc, 'Slices', files.slice(0, -1));
  assert.equal(page.uploads.filter((u) => u.path === 'IMG_copy.jpg').length, 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('two tabs of one phone picking the same files never send one twice', async () => {
  const files = fileSet('tabs');
  const video = path.basename(files[0]);
  const a = await phone(svc, 'Tabs');
  const b = await phone(svc, 'Tabs', { context: a.context() });
  for (const p of [a, b]) await p.route('**/api/upload?**', (route) => setTimeout(() => route.continue().catch(() => {}), 60));
  await pick(a, files);
  await uploadPast(a, video, 4 * MiB);
  await pick(b, files);
  for (const p of [a, b]) assert.match(await endText(p), /备份完成/);
  const sent = [...a.uploads, ...b.uploads].filter((u) => u.path === video && u.status === 200).reduce((n, u) => n + u.bytes, 0);
  const size = fs.statSync(files[0]).size;
  assert.ok(sent <= size + CHUNK, `${sent} bytes answered for ${size}`);
  // The second tab waited for the first.
  assert.ok(b.uploads.some((u) => u.path === video && u.status === 409));
  assertStored(a, svc, 'Tabs', files);
  await a.context().close();
});

test('on an iPhone the page says what its photo picker hands over and that locking the screen pauses', async () => {
  const iPhone = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1';
  const page = await phone(svc, 'iPhone', { ua: iPhone });
  assert.equal(await page.isVisible('#iosNote'), true);
  assert.match(await page.textContent('#iosNote'), /兼容副本.*JPEG.*H\.264.*位置信息.*实况照片.*「文件」/);
  assert.match(await page.textContent('#keepNotice'), /iPhone 锁屏或切到别的应用时备份会暂停，回到本页后会自动继续/);
  await shots(page, 'iphone');
  const android = await phone(svc, 'Android');
  assert.equal(await android.isVisible('#iosNote'), false);
  // The page's icon is there: no console error on load.
  assert.deepEqual([...page.consoleErrors, ...android.consoleErrors], []);
  await page.context().close();
  await android.context().close();
});
