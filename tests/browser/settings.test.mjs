// The settings card: switching the save directory, the input kept while it has the focus, the
// folder picker, firewall and update answers, and quitting the service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { requirePrivateNetwork, startService, launchBrowser, openPage, screenshots, waitText } from './lib.mjs';

requirePrivateNetwork();

let svc, browser, page;
let confirmAnswer = false;

before(async () => {
  svc = await startService();
  browser = await launchBrowser();
  page = await openPage(browser, `${svc.base}/`, { answer: (d) => d.type() === 'confirm' && confirmAnswer });
  await waitText(page, '#saveRoot', (t) => t === svc.save);
});

after(async () => {
  await browser?.close();
  await svc?.stop();
});

// Answers one route with a JSON body and records the requests it saw.
async function stub(route, status, body) {
  const seen = [];
  await page.route(route, (r) => {
    seen.push({ method: r.request().method(), url: r.request().url(), body: r.request().postData() });
    return r.fulfill({ status, contentType: 'application/json; charset=utf-8', body: JSON.stringify(body) });
  });
  return seen;
}

test('保存并切换 switches the save directory; refusals come as alerts', async () => {
  const other = path.join(svc.root, 'other', 'deeper');
  await page.fill('#dirInput', `  ${other}  `);
  const [req] = await Promise.all([page.waitForRequest('**/api/config'), page.click('text=保存并切换')]);
  assert.equal(req.method(), 'POST');
  assert.equal(req.headers()['content-type'], 'application/json');
  assert.deepEqual(req.postDataJSON(), { saveDir: other });
  await waitText(page, '#saveRoot', (t) => t === other);
  assert.equal(await page.inputValue('#dirInput'), other);
  assert.ok(fs.statSync(other).isDirectory());
  assert.equal(JSON.parse(fs.readFileSync(path.join(svc.prog, 'config.json'), 'utf8')).saveDir, other);

  fs.writeFileSync(path.join(svc.root, 'plainfile'), 'x');
  page.dialogs.length = 0;
  for (const input of ['   ', path.join(svc.root, 'plainfile', 'sub')]) {
    await page.fill('#dirInput', input);
    await page.click('text=保存并切换');
  }
  await page.waitForTimeout(300);
  assert.equal(page.dialogs.length, 2, JSON.stringify(page.dialogs));
  assert.deepEqual(page.dialogs[0], { type: 'alert', message: '请输入目录' });
  assert.match(page.dialogs[1].message, /^切换失败：目录无法创建: ./);
  assert.equal(await page.textContent('#saveRoot'), other);
});

test('开机启动 is off at first; ticking it adds the autostart entry, unticking removes it', async () => {
  const entry = path.join(svc.root, 'config', 'autostart', 'quillsafe.desktop');
  const box = page.locator('#autostart');
  await assert.doesNotReject(box.waitFor({ state: 'visible' }));
  await page.waitForFunction(() => !document.getElementById('autostart').disabled);
  assert.equal(await box.isChecked(), false);
  assert.equal(fs.existsSync(entry), false);
  const [req] = await Promise.all([page.waitForRequest('**/api/config'), box.check()]);
  assert.deepEqual(req.postDataJSON(), { autostart: true });
  await page.waitForFunction(() => !document.getElementById('autostart').disabled);
  assert.equal(await box.isChecked(), true);
  const text = fs.readFileSync(entry, 'utf8');
  assert.match(text, /^\[Desktop Entry\]\n/);
  // It reads its settings from the folder it was started in, which the session's start would not
  // be: the entry names them.
  const prog = fs.realpathSync(svc.prog);
  assert.ok(text.includes(`\nExec="${prog}/quillsafe-server" "-cfg" "${prog}/config.json"\n`), text);
  await box.uncheck();
  await page.waitForFunction(() => !document.getElementById('autostart').disabled);
  assert.equal(await box.isChecked(), false);
  assert.equal(fs.existsSync(entry), false);
});

test('typing in the directory input is not overwritten by the refresh while it has the focus', async () => {
  await page.click('#dirInput');
  await page.fill('#dirInput', '');
  await page.keyboard.type('/srv/备份');
  await page.waitForTimeout(2500); // two status loads
  assert.equal(await page.inputValue('#dirInput'), '/srv/备份');
  await screenshots(page, 'settings');
  await page.click('h1'); // focus leaves the input
  const current = await page.textContent('#saveRoot');
  const deadline = Date.now() + 2500;
  while ((await page.inputValue('#dirInput')) !== current && Date.now() < deadline) await page.waitForTimeout(50);
  assert.equal(await page.inputValue('#dirInput'), current);
});

test('the folder picker switches to the chosen folder; tips of the picker and the firewall', async () => {
  // No desktop here: the real picker answers that nothing was chosen.
  await page.click('#btnPick');
  await waitText(page, '#tip', (t) => t === '未选择目录: 未选择目录');

  const picked = path.join(svc.root, 'picked');
  const picks = await stub('**/api/pick-folder', 200, { ok: true, path: picked });
  await page.click('#btnPick');
  await waitText(page, '#saveRoot', (t) => t === picked);
  assert.equal(await page.inputValue('#dirInput'), picked);
  assert.deepEqual(picks.map((s) => [s.method, s.body]), [['POST', null]]);
  await page.unroute('**/api/pick-folder');

  // 📂 打开目录 asks and shows nothing (stubbed: no file manager is started from a test).
  await page.evaluate(() => { document.getElementById('tip').textContent = 'before'; });
  const opens = await stub('**/api/open-folder', 200, { ok: true });
  await page.click('text=📂 打开目录');
  await page.waitForTimeout(300);
  assert.deepEqual(opens.map((s) => [s.method, s.body]), [['POST', null]]);
  assert.equal(await page.textContent('#tip'), 'before');
  await page.unroute('**/api/open-folder');

  const cases = [
    [200, { ok: true, msg: '已放行 HTTP 与 UDP 入站端口（防火墙规则已添加）' }, '✅ 已放行 HTTP 与 UDP 入站端口（防火墙规则已添加）'],
    [500, { ok: false, error: '需要管理员权限放行防火墙：exit 1' }, '⚠️ 需要管理员权限放行防火墙：exit 1'],
    [500, { ok: false, error: '' }, '⚠️ 放行失败'],
  ];
  for (const [status, body, tip] of cases) {
    const seen = await stub('**/api/firewall', status, body);
    await page.click('text=🛡 放行防火墙');
    await waitText(page, '#tip', (t) => t === tip);
    assert.deepEqual(seen.map((s) => [s.method, s.body]), [['POST', null]]);
    await page.unroute('**/api/firewall');
  }
});

test('🔔 检查更新: asks for a check, reads the status, offers the upgrade', async () => {
  // The real service: no check has succeeded in here (nothing reaches the update host).
  page.dialogs.length = 0;
  await page.click('text=🔔 检查更新');
  await waitText(page, '#tip', (t) => t === '当前已是最新版本 v9');
  assert.deepEqual(page.dialogs, []);

  const cases = [
    // [update status, agree, upgrade answer, tip, upgrade requests]
    [{ ok: true, hasUpdate: false, current: 9, currentName: '9', latest: null }, true, null, '当前已是最新版本 v9', 0],
    ['404 page not found', true, null, 'before', 0], // a service without the route: nothing changes
    [{ ok: true, hasUpdate: true, currentName: '9', latest: { version: 10, versionName: '9.1', note: '修复若干问题' } }, true,
      [200, { ok: true, size: 2097152 }], '✅ 正在下载并重启升级…', 1],
    [{ ok: true, hasUpdate: true, currentName: '9', latest: { version: 10, versionName: '9.1', note: '修复若干问题' } }, true,
      [502, { ok: false, error: '下载不完整，已放弃' }], '⚠️ 升级失败：下载不完整，已放弃', 1],
    [{ ok: true, hasUpdate: true, currentName: '9', latest: { version: 10, versionName: '9.1', note: '修复若干问题' } }, false,
      null, 'before', 0],
  ];
  for (const [status, agree, upgrade, tip, upgrades] of cases) {
    const order = [];
    await page.route('**/api/update*', (r) => {
      const u = new URL(r.request().url());
      order.push(u.search);
      if (u.searchParams.get('check') === '1' && typeof status !== 'string') {
        return r.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' });
      }
      if (typeof status === 'string') return r.fulfill({ status: 404, contentType: 'text/plain', body: status });
      return r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(status) });
    });
    const seen = await stub('**/api/upgrade', ...(upgrade || [200, { ok: true }]));
    await page.evaluate(() => { document.getElementById('tip').textContent = 'before'; });
    page.dialogs.length = 0;
    confirmAnswer = agree;
    await page.click('text=🔔 检查更新');
    await page.waitForTimeout(tip === 'before' ? 500 : 0);
    await waitText(page, '#tip', (t) => t === tip);
    await page.waitForTimeout(200);
    assert.deepEqual(order, ['?check=1', '']);
    if (status.hasUpdate) {
      assert.deepEqual(page.dialogs, [{ type: 'confirm', message: '发现新版本 v9.1：修复若干问题\n是否立即升级？' }]);
    } else {
      assert.deepEqual(page.dialogs, []);
    }
    assert.equal(seen.length, upgrades);
    assert.ok(seen.every((s) => s.method === 'POST'));
    await page.unroute('**/api/update*');
    await page.unroute('**/api/upgrade');
  }
  confirmAnswer = false;
});

test('⏻ 退出服务 asks first, then stops the service, and the page says so', async () => {
  page.dialogs.length = 0;
  confirmAnswer = false;
  await page.click('text=⏻ 退出服务');
  await page.waitForTimeout(800);
  assert.equal(svc.child.exitCode, null, 'a declined confirmation leaves the service running');
  assert.deepEqual(page.dialogs, [{ type: 'confirm', message: '确定停止服务吗？手机与电脑互传都将不可用，直到你重新运行本程序。' }]);

  confirmAnswer = true;
  await page.click('text=⏻ 退出服务');
  await waitText(page, '#statusLine', (t) => t === '服务已停止', 2000);
  assert.equal(await page.locator('#dot.down').count(), 1);
  assert.equal(await svc.exited, 0);
  await page.click('text=🔄 刷新');
  await waitText(page, '#statusLine', (t) => t === '连接异常，服务可能已停止', 2000);
  assert.equal(await page.locator('#dot.down').count(), 1);
  assert.deepEqual(page.errors, []);
});
