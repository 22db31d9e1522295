// Text from the service is shown as text: hostile names in an incoming request, in stored
// paths and in folder listings run nothing and turn into no markup, and the controls on such
// rows still act on the right entry.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  requirePrivateNetwork, startService, launchBrowser, openPage, screenshots, tempDir, uploadChunk, md5, waitText,
} from './lib.mjs';

requirePrivateNetwork();

const hostile = '<img src=x onerror=alert(1)>';
let svc, browser, page, tree;

before(async () => {
  tree = tempDir('qs-escape-');
  for (const name of ['<img src=x onerror=window.__hit=1> &amp;', '"><svg onload=alert(2)>', 'plain']) {
    fs.mkdirSync(path.join(tree, name));
  }
  svc = await startService();
  browser = await launchBrowser();
  page = await openPage(browser, `${svc.base}/`);
});

after(async () => {
  await browser?.close();
  await svc?.stop();
  fs.rmSync(tree, { recursive: true, force: true });
});

async function assertNothingRan() {
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.errors, []);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.equal(await page.locator('img, svg').count(), 0);
  assert.equal(await page.locator('script:not([src])').count(), 1);
}

test('an incoming request from a hostile sender name shows the name as text', async () => {
  const r = await fetch(`${svc.base}/api/pc/request`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ from: hostile, files: [{ path: `${hostile}.jpg`, size: 1536, mtimeMs: 1 }], note: '' }),
  });
  assert.equal((await r.json()).ok, true);
  await page.click('#tabRecv');
  const line = await waitText(page, '#incoming', (t) => t.startsWith('来自 '), 4000);
  assert.equal(await page.textContent('#incoming b'), hostile);
  assert.ok(line.startsWith(`来自 ${hostile} · 1 个文件 · 2 KB接收中`), line);
  await screenshots(page, 'escaping');
  await assertNothingRan();
});

test('stored paths keep & and entity-like text as written', async () => {
  const data = Buffer.from('hello');
  const rel = 'x &lt;b&gt; & \'q\'.jpg';
  await uploadChunk(svc, { path: rel, dev: 'dev&amp;', data, total: data.length, md5sum: md5(data) });
  const recent = await waitText(page, '#recent', (t) => t.includes('.jpg'), 2500);
  assert.ok(recent.startsWith(`dev&amp;/${rel}`), recent);
  await assertNothingRan();
});

test('hostile folder names list as text and their buttons add exactly that folder', async () => {
  await page.click('#tabSend');
  await page.click('text=📁 浏览本机文件');
  for (const step of ['/', 'tmp', path.basename(tree)]) {
    await page.locator('#list .name.dir').getByText(`${step} /`, { exact: true }).click();
    await waitText(page, '#curPath', (t) => t.endsWith(step));
  }
  const names = await page.locator('#list .name').allTextContents();
  assert.deepEqual(names, ['"><svg onload=alert(2)> /', '<img src=x onerror=window.__hit=1> &amp; /', 'plain /']);
  for (const i of [1, 0, 2]) await page.locator('#list .entry button').nth(i).click();
  assert.deepEqual(await page.locator('#selected .chip .mono').allTextContents(), [
    path.join(tree, '<img src=x onerror=window.__hit=1> &amp;'),
    path.join(tree, '"><svg onload=alert(2)>'),
    path.join(tree, 'plain'),
  ]);
  await page.locator('#selected .chip').nth(0).locator('button').click();
  assert.deepEqual(await page.locator('#selected .chip .mono').allTextContents(), [
    path.join(tree, '"><svg onload=alert(2)>'),
    path.join(tree, 'plain'),
  ]);
  // Entering a hostile folder by its name lists that very folder.
  await page.locator('#list .name.dir').first().click();
  await waitText(page, '#curPath', (t) => t === path.join(tree, '"><svg onload=alert(2)>'));
  assert.equal(await page.textContent('#list'), '空目录');
  await assertNothingRan();
});
