// Browsing this PC's folders and choosing what to send: the drive list, entering folders,
// going up, adding folders and files as chips, and the checks before a send.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  requirePrivateNetwork, startService, launchBrowser, openPage, screenshots, tempDir, waitText,
} from './lib.mjs';

requirePrivateNetwork();

let svc, browser, page, tree;

before(async () => {
  tree = tempDir('qs-browse-');
  fs.mkdirSync(path.join(tree, 'Alpha'));
  fs.mkdirSync(path.join(tree, 'zeta'));
  fs.writeFileSync(path.join(tree, 'Alpha', 'inside.txt'), 'x');
  fs.writeFileSync(path.join(tree, 'b.txt'), 'bb');
  fs.writeFileSync(path.join(tree, 'A.txt'), 'a');
  svc = await startService();
  browser = await launchBrowser();
  page = await openPage(browser, `${svc.base}/`);
});

after(async () => {
  await browser?.close();
  await svc?.stop();
  fs.rmSync(tree, { recursive: true, force: true });
});

const names = () => page.locator('#list .entry .name').allTextContents();
const entry = (name) => page.locator('#list .entry', { has: page.getByText(name, { exact: true }) });
const chips = () => page.locator('#selected .chip .mono').allTextContents();

async function openDir(name, expectPath) {
  await page.locator('#list .name.dir').getByText(`${name} /`, { exact: true }).first().click();
  await waitText(page, '#curPath', (t) => t === expectPath);
}

async function up(expectPath) {
  await page.click('#btnUp');
  await waitText(page, '#curPath', (t) => t === expectPath);
}

test('the drive list, folders in, and 上一级 back out to the drive list', async () => {
  assert.ok(await page.locator('#browser').isHidden());
  await page.click('text=📁 浏览本机文件');
  await waitText(page, '#curPath', (t) => t === '(根目录)');
  assert.deepEqual(await names(), ['/ /']);
  assert.deepEqual(await page.locator('#list .entry button').allTextContents(), ['➕目录']);
  assert.ok((await page.innerText('#browser')).includes('点文件夹右侧「➕目录」加入整个文件夹；点文件右侧「➕文件」加入单个文件。'));

  await openDir('/', '/');
  await openDir('tmp', '/tmp');
  await openDir(path.basename(tree), tree);
  assert.deepEqual(await names(), ['Alpha /', 'zeta /', 'A.txt', 'b.txt']);
  assert.deepEqual(await page.locator('#list .entry button').allTextContents(), ['➕目录', '➕目录', '➕文件', '➕文件']);

  await openDir('zeta', path.join(tree, 'zeta'));
  assert.equal(await page.textContent('#list'), '空目录');

  await up(tree);
  await up('/tmp');
  await up('/');
  await up('(根目录)');
  await page.click('#btnUp'); // nothing above the drive list
  await page.waitForTimeout(300);
  assert.equal(await page.textContent('#curPath'), '(根目录)');
  assert.deepEqual(await names(), ['/ /']);
});

test('adding folders and files as chips, without duplicates, and ✕ removing exactly one', async () => {
  await page.click('text=📁 浏览本机文件'); // lists where the browser was left: the drive list
  await waitText(page, '#curPath', (t) => t === '(根目录)');
  await openDir('/', '/');
  await openDir('tmp', '/tmp');
  await openDir(path.basename(tree), tree);
  assert.equal(await page.textContent('#selected'), ''); // nothing chosen yet

  await entry('Alpha /').locator('button').click();
  await entry('b.txt').locator('button').click();
  await entry('b.txt').locator('button').click();
  await entry('A.txt').locator('button').click();
  await entry('Alpha /').locator('button').click();
  const all = [path.join(tree, 'Alpha'), path.join(tree, 'b.txt'), path.join(tree, 'A.txt')];
  assert.deepEqual(await chips(), all);
  assert.ok((await page.textContent('#selected')).startsWith('已选：'));

  await page.locator('#selected .chip', { hasText: 'b.txt' }).locator('button', { hasText: '✕' }).click();
  assert.deepEqual(await chips(), [all[0], all[2]]);

  await page.click('#tabRecv');
  assert.ok(await page.locator('#paneSend').isHidden());
  assert.equal(await page.textContent('#incoming'), '当前没有接收任务');
  await page.click('#tabSend');
  assert.ok(await page.locator('#paneRecv').isHidden());
  await screenshots(page, 'browse');

  for (let i = 0; i < 2; i++) await page.locator('#selected button', { hasText: '✕' }).first().click();
  assert.equal(await page.textContent('#selected'), '已选：未选择');
});

test('a send needs a selection and a target; only this PC answering offers no target', async () => {
  // Discovery at load heard this service alone (its own UDP port), which is left out.
  await waitText(page, '#peers', (t) => t === '未发现其他电脑（确认对方已打开本程序）', 5000);
  page.dialogs.length = 0;
  await page.click('text=🚀 发送');
  await entry('A.txt').locator('button').click();
  await page.click('text=🚀 发送');
  await page.waitForTimeout(200);
  assert.deepEqual(page.dialogs, [
    { type: 'alert', message: '请先选择要发送的文件或文件夹' },
    { type: 'alert', message: '请先发现并选择一台目标电脑' },
  ]);
  assert.deepEqual(page.errors, []);
});
