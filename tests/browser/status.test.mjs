// The page against a real service: header, connection card, figures, uploads in flight and
// finished, and the page's own text forms.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import jsQR from 'jsqr';
import { PNG } from 'pngjs';
import {
  requirePrivateNetwork, startService, launchBrowser, openPage, screenshots, uploadChunk, md5, waitText,
} from './lib.mjs';

requirePrivateNetwork();

let svc, browser, page;

before(async () => {
  svc = await startService();
  browser = await launchBrowser();
  page = await openPage(browser, `${svc.base}/`);
});

after(async () => {
  await browser?.close();
  assert.equal(await svc?.stop(), 0);
});

test('header and connection card show the running service', async () => {
  assert.equal(await page.title(), '局域网传输 · 手机备份 + 电脑互传');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  const line = await waitText(page, '#statusLine', (t) => t !== '正在连接…');
  assert.equal(line, `${os.hostname()} · 端口 ${svc.port} · v9.0.0`);
  assert.equal(await page.locator('#dot.down').count(), 0);
  assert.deepEqual(await page.locator('#ips .chip').allTextContents(), [`192.168.1.10:${svc.port}`]);
  assert.equal(await page.textContent('#saveRoot'), svc.save);
  assert.match(await page.textContent('#uptime'), /^\d\d:\d\d:\d\d$/);
  assert.equal(await page.textContent('#logPath'), path.join(svc.prog, 'server.log'));
  assert.equal(await page.textContent('#active'), '当前没有传输任务');
  assert.equal(await page.textContent('#recent'), '暂无记录');

  const body = await page.innerText('body');
  for (const text of [
    '局域网传输服务', '连接信息（手机 / 另一台电脑 连同一 WiFi）', '服务器地址', '保存目录', '已运行',
    '实时状态（手机备份）', '当前速度', '已备份文件', '已备份总量', '本次已接收', '正在传输 / 最近接收（手机备份）',
    '电脑互传（局域网 电脑→电脑）', '发送文件 / 文件夹', '接收中', '📁 浏览本机文件', '🔄 发现局域网电脑', '发送到',
    '🚀 发送', '取消', '设置', '保存并切换', '📁 浏览', '📂 打开目录', '🛡 放行防火墙', '🔔 检查更新', '🔄 刷新', '⏻ 退出服务',
  ]) {
    assert.ok(body.includes(text), `page lacks ${text}`);
  }
  assert.equal(await page.getAttribute('#dirInput', 'placeholder'), '备份/接收保存目录，例如 D:\\PhoneBackup');
});

test('an upload shows in flight with size and percent, then among the recent files, and the figures follow', async () => {
  const data = Buffer.alloc(2 * 1048576);
  for (let i = 0; i < data.length; i++) data[i] = (i * 31) & 0xff;
  const total = data.length;
  const sum = md5(data);
  const quarter = total / 4;

  await uploadChunk(svc, { path: 'DCIM/IMG_0001.jpg', dev: 'Pixel8', data: data.subarray(0, quarter), total });
  const row = await waitText(page, '#active', (t) => t.includes('Pixel8/DCIM/IMG_0001.jpg'), 2500);
  assert.ok(row.includes('512 KB / 2.0 MB · 25%'), row);
  assert.equal(await page.locator('#active .bar > i').getAttribute('style'), 'width:25%');
  await waitText(page, '#sessionBytes', (t) => t === '512 KB', 2500);

  await uploadChunk(svc, { path: 'DCIM/IMG_0001.jpg', dev: 'Pixel8', data: data.subarray(quarter), offset: quarter, total, md5sum: sum });
  const recent = await waitText(page, '#recent', (t) => t.includes('Pixel8/DCIM/IMG_0001.jpg'), 2500);
  assert.match(recent, /Pixel8\/DCIM\/IMG_0001\.jpg2\.0 MB · \d\d:\d\d:\d\d$/);
  assert.equal(await page.textContent('#active'), '当前没有传输任务');
  assert.equal(await page.textContent('#fileCount'), '1');
  assert.equal(await page.textContent('#totalSize'), '2.0 MB');
  assert.equal(await page.textContent('#sessionBytes'), '2.0 MB');
  assert.match(await page.textContent('#speed'), /^\d+\.\d MB\/s$/);

  // A second file left half-way stays in flight next to the finished one.
  await uploadChunk(svc, { path: 'DCIM/VID_0002.mp4', dev: 'Pixel8', data: data.subarray(0, 3 * quarter), total: total * 2 });
  await waitText(page, '#active', (t) => t.includes('Pixel8/DCIM/VID_0002.mp4') && t.includes('1.5 MB / 4.0 MB · 37%'), 2500);
  await screenshots(page, 'status');
  assert.deepEqual(page.errors, []);
});

test('text forms of sizes, times and percents', async () => {
  const cases = [
    ['sizeText', [0], '0 B'],
    ['sizeText', [1023], '1023 B'],
    ['sizeText', [1536], '2 KB'],
    ['sizeText', [1048575], '1024 KB'],
    ['sizeText', [1048576], '1.0 MB'],
    ['sizeText', [1073741824], '1.00 GB'],
    ['sizeText', [5 * 1073741824 + 1073741824 / 4], '5.25 GB'],
    ['uptimeText', [0], '00:00:00'],
    ['uptimeText', [3725], '01:02:05'],
    ['uptimeText', [90000], '25:00:00'],
    ['uptimeText', [360001], '100:00:01'],
    ['durText', [45], '约 45 秒'],
    ['durText', [59], '约 59 秒'],
    ['durText', [60], '1 分 0 秒'],
    ['durText', [125], '2 分 5 秒'],
    ['durText', [0], '—'],
    ['durText', [-5], '—'],
    ['durText', [null], '—'],
    ['percent', [0, 0], 0],
    ['percent', [10, 0], 0],
    ['percent', [2, 3], 66],
    ['percent', [3, 3], 100],
    ['speedText', [1572864], '1.5 MB/s'],
    ['speedText', [0], '0.0 MB/s'],
  ];
  const got = await page.evaluate((cs) => cs.map(([fn, args]) => window[fn](...args)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
});

test('a service that stops answering turns the dot red until it answers again', async () => {
  process.kill(svc.child.pid, 'SIGSTOP');
  try {
    await waitText(page, '#statusLine', (t) => t === '连接异常，服务可能已停止', 9000);
    assert.equal(await page.locator('#dot.down').count(), 1);
  } finally {
    process.kill(svc.child.pid, 'SIGCONT');
  }
  await waitText(page, '#statusLine', (t) => t.endsWith(' · v9.0.0'), 4000);
  assert.equal(await page.locator('#dot.down').count(), 0);
});

test('an answer without LAN addresses or history, and a file of unknown size', async () => {
  const answer = {
    ok: true, name: 'pc', version: '9.0.0', saveRoot: '/srv/backup', port: 9420, ips: null, fileCount: 0, totalSize: 0,
    totalSizeTxt: '0 B', sessionBytes: 0, speedBps: 0, recent: null, uptimeSec: 90000,
    active: [{ path: 'dev/a.jpg', sent: 0, total: 0, Updated: '2024-01-01T10:00:00+08:00' }],
  };
  await page.route('**/api/stats*', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }));
  try {
    await waitText(page, '#ips', (t) => t === '未检测到局域网 IP', 2500);
    assert.equal(await page.textContent('#active'), 'dev/a.jpg0 B / 0 B · 0%');
    assert.equal(await page.textContent('#recent'), '暂无记录');
    assert.equal(await page.textContent('#uptime'), '25:00:00');
    assert.equal(await page.textContent('#statusLine'), 'pc · 端口 9420 · v9.0.0');
  } finally {
    await page.unroute('**/api/stats*');
  }
});

test('the phone page\'s QR code, as drawn, reads as the LAN address of the phone page', async () => {
  const url = `http://192.168.1.10:${svc.port}/phone`;
  await waitText(page, '#qrUrl', (t) => t === url);
  assert.equal(await page.textContent('#phoneQr .qrtitle'), '手机扫码备份');
  const png = PNG.sync.read(await page.locator('#qr').screenshot());
  const code = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  assert.equal(code?.data, url);
  // The address it names serves the phone page.
  const r = await fetch(url);
  assert.equal(r.status, 200);
  assert.match(await r.text(), /<title>局域网传输 · 手机备份<\/title>/);
});
