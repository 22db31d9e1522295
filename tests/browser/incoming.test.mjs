// The receiving pane: the list the page polls names each request with a few of its files, and a
// click on a request reads its files a page at a time ("更多"); the open list stays as it is
// (scrolled where it was) while the polls go on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { requirePrivateNetwork, startService, launchBrowser, openPage, screenshots, md5, waitText } from './lib.mjs';

requirePrivateNetwork();

const hostile = '<img src=x onerror=window.__hit=1>';
let svc, browser, page;

async function announce(from, files) {
  const r = await fetch(`${svc.base}/api/pc/request`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ from, files, note: '' }),
  });
  const j = await r.json();
  assert.equal(j.ok, true, JSON.stringify(j));
  return j.id;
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

test('a click on a request lists its files, 更多 reads on, a second click closes them', async () => {
  const files = [];
  for (let i = 0; i < 450; i++) files.push({ path: `Trip/${String(i).padStart(3, '0')}.jpg`, size: 2048, mtimeMs: 1 });
  files[3].path = `Trip/${hostile}.jpg`;
  await announce('PC-A', files);
  const data = Buffer.alloc(2048, 7);
  // One of them arrives, as another PC sends it (src=pc files it under the sender's name).
  const q = new URLSearchParams({ path: 'Trip/001.jpg', dev: 'PC-A', offset: '0', total: '2048', mtime: '1', md5: md5(data), src: 'pc' });
  assert.equal((await (await fetch(`${svc.base}/api/upload?${q}`, { method: 'POST', body: data })).json()).ok, true);
  await announce('PC-B', [{ path: 'one.txt', size: 5, mtimeMs: 1 }]);

  const polled = page.waitForResponse((r) => r.url().endsWith('/api/pc/incoming'));
  await page.click('#tabRecv');
  const list = await (await polled).json();
  assert.deepEqual(list.requests.map((r) => r.files.length), [1, 5]);  // newest first
  await waitText(page, '#incoming', (t) => t.includes('PC-A'), 4000);
  const lines = await page.locator('#incoming .req .sum').allTextContents();
  assert.equal(lines.length, 2);
  assert.ok(lines[1].startsWith('来自 PC-A · 450 个文件 · 900 KB接收中'), lines[1]);
  assert.ok(lines[1].endsWith('% · 查看文件列表'), lines[1]);

  const pc = page.locator('#incoming .req').nth(1);
  await pc.locator('.sum').click();
  await waitText(page, '#incoming .fcount', (t) => t === '已列出 200 / 450 个文件');
  assert.ok((await pc.locator('.sum').textContent()).endsWith('收起文件列表'));
  const names = await pc.locator('.fname').allTextContents();
  assert.equal(names.length, 200);
  assert.equal(names[0], 'Trip/000.jpg');
  assert.equal(names[3], `Trip/${hostile}.jpg`);
  assert.deepEqual(await pc.locator('.fentry').nth(1).locator('span').allTextContents(), ['Trip/001.jpg', '2 KB', '✓ 已收到']);
  assert.equal(await pc.locator('.fentry').nth(2).locator('.fst').textContent(), '未收到');

  // Scrolled down, the list stays where it is across polls of the list above it.
  await pc.locator('.flist').evaluate((el) => { el.scrollTop = 1500; });
  const scrolled = await pc.locator('.flist').evaluate((el) => el.scrollTop);
  assert.ok(scrolled > 1000, String(scrolled));
  for (let i = 0; i < 2; i++) await page.waitForResponse((r) => r.url().endsWith('/api/pc/incoming'));
  assert.equal(await pc.locator('.flist').evaluate((el) => el.scrollTop), scrolled);
  assert.equal(await pc.locator('.fentry').count(), 200);

  await pc.locator('button', { hasText: '更多' }).click();
  await waitText(page, '#incoming .fcount', (t) => t === '已列出 400 / 450 个文件');
  await pc.locator('button', { hasText: '更多' }).click();
  await waitText(page, '#incoming .fcount', (t) => t === '已列出 450 / 450 个文件');
  assert.ok(await pc.locator('button', { hasText: '更多' }).isHidden());
  assert.equal((await pc.locator('.fname').allTextContents())[449], 'Trip/449.jpg');
  await screenshots(page, 'incoming-files');

  // Another request's files replace these; a second click closes them.
  await page.locator('#incoming .req').nth(0).locator('.sum').click();
  await waitText(page, '#incoming .fcount', (t) => t === '已列出 1 / 1 个文件');
  assert.equal(await pc.locator('.fentry').count(), 0);
  assert.ok(await pc.locator('.files').isHidden());
  await page.locator('#incoming .req').nth(0).locator('.sum').click();
  assert.equal(await page.locator('#incoming .fentry').count(), 0);
  assert.ok((await page.locator('#incoming .req .sum').first().textContent()).endsWith('查看文件列表'));

  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.errors, []);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.equal(await page.locator('#incoming img').count(), 0);
});
