// The verify card: one line of what the last pass found, 立即校验 to run one now, and the problem
// files listed on request a page at a time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { requirePrivateNetwork, startService, launchBrowser, openPage, screenshots, md5, uploadChunk, waitText } from './lib.mjs';

requirePrivateNetwork();

let svc, browser, page;

function storedPath(root, name) {
  for (const e of fs.readdirSync(root, { withFileTypes: true, recursive: true }))
    if (e.isFile() && e.name === name) return path.join(e.parentPath ?? e.path, e.name);
  throw new Error(`${name} is not stored`);
}

before(async () => {
  svc = await startService();
  browser = await launchBrowser();
  page = await openPage(browser, `${svc.base}/`);
});

after(async () => {
  await browser?.close();
  await svc?.stop();
});

test('立即校验 runs a pass, the line says what it found and the list names the damaged file', async () => {
  await waitText(page, '#verifyLine', (t) => t === '尚未校验');
  const hostile = 'x&lt;b&gt;.jpg';  // shown as typed, never as markup
  for (const name of ['a.jpg', 'b.jpg', hostile]) {
    const data = Buffer.alloc(30000, name.length);
    await uploadChunk(svc, { path: `DCIM/${name}`, dev: 'Pixel', data, total: data.length, md5sum: md5(data) });
  }
  // One byte flipped, its size and time kept: only its content tells.
  const file = storedPath(svc.save, hostile);
  const { mtime } = fs.statSync(file);
  const fd = fs.openSync(file, 'r+');
  fs.writeSync(fd, Buffer.from([0xff]), 0, 1, 100);
  fs.closeSync(fd);
  fs.utimesSync(file, mtime, mtime);

  await page.click('#btnVerify');
  const now = new Date();
  const want = `上次校验：${now.getMonth() + 1}月${now.getDate()}日，2 个文件完好，1 个损坏`;
  await waitText(page, '#verifyLine', (t) => t === want, 20000);
  assert.equal(await page.textContent('#btnVerify'), '立即校验');

  await page.click('#btnProblems');
  await waitText(page, '#problems .fcount', (t) => t === '已列出 1 / 1 个问题文件');
  const cells = await page.locator('#problems .fentry').first().locator('span').allTextContents();
  assert.ok(cells[0].endsWith(hostile), cells[0]);
  assert.equal(cells[2], '损坏');
  assert.ok(await page.locator('#problems [data-more]').isHidden());
  await screenshots(page, 'verify');

  await page.click('#btnProblems');
  assert.ok(await page.locator('#problems').isHidden());
});
