// page.mjs PORT DEV FILE...: backs the files up through the phone page in headless Chromium
// (a phone's viewport, touch, mobile user agent), from picking them to the page's finished
// state, and prints "RESULT <seconds> s". Fails when the page reports a failed file.
// With DEV "floor" it measures what the browser itself allows instead: each file posted whole as
// one request, six at a time, with no digest, no check and no page logic. With DEV "responsive"
// it backs the files up too and prints "RESULT <longest task> <first upload>" in ms, both counted
// from the pick as the page sees it (the input's change event): the longest task on the page's
// main thread (a longtask PerformanceObserver) and when the first upload request went out.
// Otherwise it prints "RESULT <seconds> s <first upload ms>"; DEV "repick" expects every file
// held by the PC and no upload at all.
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)), '../../tests/browser/package.json'));
const { chromium } = require('playwright-core');

const [port, dev, ...files] = process.argv.slice(2);

// Notes the pick as the page sees it (the input's change event) and when the first upload
// request goes out after it: window.__picked and window.__first.
function timePick(page) {
  return page.evaluate(() => {
    document.addEventListener('change', () => { window.__picked = performance.now(); }, true);
    const send = window.fetch;
    window.fetch = function (url) {
      if (!window.__first && String(url).startsWith('/api/upload')) window.__first = performance.now();
      return send.apply(this, arguments);
    };
  });
}
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  const context = await browser.newContext({
    viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true,
    userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Mobile Safari/537.36',
  });
  await context.addInitScript(() => {
    window.__long = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__long.push([e.startTime, e.duration])))
      .observe({ type: 'longtask', buffered: true });
  });
  const page = await context.newPage();
  await page.goto(`http://192.168.1.10:${port}/phone`);
  await page.evaluate((d) => localStorage.setItem('quillsafe.phoneName', d), dev);
  await page.reload();
  await page.waitForFunction(() => /已连接/.test(document.getElementById('statusLine').textContent));
  if (dev === 'floor') {
    await page.evaluate(() => {
      const i = document.createElement('input');
      i.type = 'file';
      i.multiple = true;
      i.id = 'floor';
      document.body.appendChild(i);
    });
    const t0 = performance.now();
    await page.setInputFiles('#floor', files);
    const bad = await page.evaluate(async () => {
      const fs = Array.from(document.getElementById('floor').files);
      let next = 0, bad = 0;
      async function worker() {
        while (next < fs.length) {
          const f = fs[next++];
          const q = new URLSearchParams({ path: f.name, dev: 'floor', offset: '0', total: String(f.size), mtime: String(f.lastModified) });
          const r = await fetch('/api/upload?' + q, { method: 'POST', body: f });
          if (!r.ok) bad++;
          await r.arrayBuffer();
        }
      }
      await Promise.all([0, 1, 2, 3, 4, 5].map(worker));
      return bad;
    });
    if (bad) throw new Error(`floor: ${bad} uploads refused`);
    console.log(`RESULT ${((performance.now() - t0) / 1000).toFixed(3)} s`);
  } else if (dev === 'responsive') {
    await timePick(page);
    await page.setInputFiles('#pickFiles', files);
    await page.locator('#phase .done, #phase .warn').waitFor({ timeout: 600000 });
    const done = Number(await page.textContent('#nDone'));
    if (done !== files.length) throw new Error(`page: ${done} backed up of ${files.length}`);
    const r = await page.evaluate(() => ({
      longest: Math.max(0, ...window.__long.filter((e) => e[0] >= window.__picked).map((e) => e[1])),
      first: window.__first - window.__picked,
    }));
    console.log(`RESULT ${Math.round(r.longest)} ${Math.round(r.first)}`);
  } else {
    await timePick(page);
    const t0 = performance.now();
    await page.setInputFiles('#pickFiles', files);
    await page.locator('#phase .done, #phase .warn').waitFor({ timeout: 600000 });
    const secs = (performance.now() - t0) / 1000;
    const failed = Number(await page.textContent('#nFailed'));
    const done = Number(await page.textContent('#nDone'));
    const held = Number(await page.textContent('#nHeld'));
    const first = await page.evaluate(() => (window.__first ? window.__first - window.__picked : -1));
    // DEV "repick": every file is on the PC already, under other times; nothing may be sent.
    const want = dev === 'repick' ? [0, files.length] : [files.length, 0];
    if (failed || done !== want[0] || held !== want[1] || (dev === 'repick' && first >= 0))
      throw new Error(`page: ${done} backed up, ${held} held, ${failed} failed of ${files.length}`);
    console.log(`RESULT ${secs.toFixed(3)} s ${Math.round(first)}`);
  }
} finally {
  await browser.close();
}
