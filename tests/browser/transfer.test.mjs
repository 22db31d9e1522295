// Sending from one PC to another: two services, each alone in a network namespace of its own
// with its own host name, joined by a veth pair. Each page runs in a browser inside its
// service's namespace. A finds B through discovery, sends a folder and follows the job; B's
// receiving pane shows the request arriving.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  requirePrivateNetwork, tempDir, startHost, joinHosts, launchBrowser, openPage, screenshots, waitText,
  recordTexts, recordedTexts,
} from './lib.mjs';

requirePrivateNetwork();

let root, a, b, browserA, browserB, pageA, pageB, outbox;

async function openWhenUp(browser) {
  const page = await openPage(browser, null);
  for (let i = 0; ; i++) {
    try {
      await page.goto('http://127.0.0.1:9420/');
      await waitText(page, '#statusLine', (t) => t.includes(' · 端口 9420 · v'), 3000);
      return page;
    } catch (e) {
      if (i > 40) throw e;
      await page.waitForTimeout(250);
    }
  }
}

before(async () => {
  if (process.getuid() !== 0) throw new Error('needs root in the test namespace (./scripts/test)');
  root = tempDir('qs-transfer-');
  outbox = path.join(root, 'outbox');
  fs.mkdirSync(path.join(outbox, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(outbox, 'note.txt'), 'hello from A\n');
  const big = Buffer.alloc(2 * 1048576);
  for (let i = 0; i < big.length; i++) big[i] = (i * 7 + (i >> 11)) & 0xff;
  fs.writeFileSync(path.join(outbox, 'sub', 'photo.bin'), big);

  a = startHost({ root, hostName: 'qs-page-a', ifName: 'qpa0', addr: '172.21.7.1' });
  b = startHost({ root, hostName: 'qs-page-b', ifName: 'qpb0', addr: '172.21.7.2' });
  await joinHosts(a, b, 'qpa0', 'qpb0');
  [browserA, browserB] = await Promise.all([launchBrowser({ netnsPid: a.pid }), launchBrowser({ netnsPid: b.pid })]);
  [pageA, pageB] = await Promise.all([openWhenUp(browserA), openWhenUp(browserB)]);
});

after(async () => {
  await browserA?.close();
  await browserB?.close();
  for (const h of [a, b]) {
    if (h && h.child.exitCode === null) h.child.kill('SIGTERM');
    if (h) await h.exited;
  }
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('each page shows its own host and LAN address', async () => {
  assert.equal(await pageA.textContent('#statusLine'), 'qs-page-a · 端口 9420 · v9.0.0');
  assert.equal(await pageB.textContent('#statusLine'), 'qs-page-b · 端口 9420 · v9.0.0');
  await waitText(pageA, '#ips', (t) => t === '172.21.7.1:9420');
});

test('discover the other PC, send a folder, follow the job to the end; the receiver shows it', async () => {
  // Choose the folder through the browser.
  await pageA.click('text=📁 浏览本机文件');
  for (const step of ['/', 'tmp', path.basename(root)]) {
    await pageA.locator('#list .name.dir').getByText(`${step} /`, { exact: true }).click();
    await waitText(pageA, '#curPath', (t) => t.endsWith(step));
  }
  await pageA.locator('#list .entry', { hasText: 'outbox /' }).locator('button', { hasText: '➕目录' }).click();
  assert.deepEqual(await pageA.locator('#selected .chip .mono').allTextContents(), [outbox]);

  // Discovery: the other PC, without this one.
  let peers = '';
  for (let i = 0; i < 3 && !peers.includes('qs-page-b'); i++) {
    await pageA.click('text=🔄 发现局域网电脑');
    peers = await waitText(pageA, '#peers', (t) => t.includes('qs-page-b'), 4000).catch(() => '');
  }
  assert.deepEqual(await pageA.locator('#peers button').allTextContents(), ['qs-page-b (172.21.7.2)']);
  assert.equal(await pageA.getAttribute('#peers button', 'class'), 'btn sm'); // the target is the primary button
  await pageA.click('#peers button');
  await waitText(pageA, '#peers', (t) => t === 'qs-page-b (172.21.7.2)');

  await pageB.click('#tabRecv');
  await recordTexts(pageB, '#incoming');
  await pageA.evaluate(() => {
    window.__states = [];
    const job = document.getElementById('job');
    new MutationObserver(() => {
      const st = job.querySelector('.st');
      if (st && window.__states[window.__states.length - 1] !== st.textContent) window.__states.push(st.textContent);
    }).observe(job, { childList: true, subtree: true, characterData: true });
  });
  // B is held still for a moment, so the job is seen waiting for it.
  process.kill(b.pid, 'SIGSTOP');
  try {
    const [req] = await Promise.all([pageA.waitForRequest('**/api/send'), pageA.click('text=🚀 发送')]);
    assert.equal(req.method(), 'POST');
    assert.equal(req.headers()['content-type'], 'application/json');
    assert.deepEqual(req.postDataJSON(), { peer: 'http://172.21.7.2:9420', paths: [outbox] });
    await waitText(pageA, '#job .st', (t) => t === '等待对方接收', 5000);
  } finally {
    process.kill(b.pid, 'SIGCONT');
  }
  const tip = await waitText(pageA, '#job .tip', (t) => t.length > 0, 20000);
  const states = await pageA.evaluate(() => window.__states);
  assert.equal(states[0], '等待对方接收', JSON.stringify(states));
  assert.equal(states.at(-1), '✅ 完成', JSON.stringify(states));
  assert.ok(states.every((t) => ['等待对方接收', '发送中', '✅ 完成'].includes(t)), JSON.stringify(states));
  assert.match(tip, /^用时 (—|约 \d+ 秒|\d+ 分 \d+ 秒)，共 2 个文件，2\.0 MB$/);
  const job = await pageA.textContent('#job');
  assert.ok(job.startsWith('qs-page-b✅ 完成'), job);
  assert.ok(job.includes('2.0 MB / 2.0 MB · 100%'), job);
  assert.ok(job.includes(' MB/s · 预计剩余 —'), job);

  // The files arrived under the sender's name.
  const got = path.join(b.save, 'qs-page-a', 'outbox');
  assert.equal(fs.readFileSync(path.join(got, 'note.txt'), 'utf8'), 'hello from A\n');
  assert.ok(fs.readFileSync(path.join(got, 'sub', 'photo.bin')).equals(fs.readFileSync(path.join(outbox, 'sub', 'photo.bin'))));

  // B's receiving pane: the request from A, complete at 100% (shown for the poll that finds it done).
  const deadline = Date.now() + 5000;
  let seen = [];
  while (Date.now() < deadline) {
    seen = await recordedTexts(pageB, '#incoming');
    if (seen.some((t) => t.includes('100%'))) break;
    await pageB.waitForTimeout(100);
  }
  const full = seen.find((t) => t.includes('100%'));
  assert.ok(full, JSON.stringify(seen));
  assert.ok(full.startsWith('来自 qs-page-a · 2 个文件 · 2.0 MB✅ 完成'), full);
  assert.equal(await pageB.textContent('#incoming b'), 'qs-page-a');

  await screenshots(pageA, 'send');
  await screenshots(pageB, 'receive');

  // Sent again: B holds both files, so nothing goes and the job says so.
  await pageA.click('text=🚀 发送');
  const again = await waitText(pageA, '#job', (t) => t.includes('已存在') && t.includes('✅ 完成'), 20000);
  assert.ok(again.startsWith('qs-page-b✅ 完成'), again);
  assert.ok(again.includes('2.0 MB / 2.0 MB · 100% · 已存在 2 个'), again);
  assert.deepEqual(pageA.errors, []);
  assert.deepEqual(pageB.errors, []);
});

test('取消 stops a job that waits for the peer', async () => {
  process.kill(b.pid, 'SIGSTOP');
  try {
    await pageA.click('text=🚀 发送');
    await waitText(pageA, '#job .st', (t) => t === '等待对方接收', 5000);
    await pageA.click('text=取消');
    await waitText(pageA, '#job .st', (t) => t === '已取消', 3000);
  } finally {
    process.kill(b.pid, 'SIGCONT');
  }
  assert.ok((await pageA.textContent('#job')).startsWith('http://172.21.7.2:9420已取消'));
});

test('a send to a peer that stopped answering fails and the job box says why', async () => {
  // A stale target: B's address on a port where nothing listens.
  await pageA.evaluate(() => { target = 'http://172.21.7.2:9'; });
  await pageA.click('text=🚀 发送');
  const tip = await waitText(pageA, '#job .st', (t) => t === '❌ 失败', 20000);
  assert.equal(tip, '❌ 失败');
  assert.notEqual(await pageA.textContent('#job .tip'), '');
});
