// Shared helpers of the browser tests: real service processes, Debian's chromium through
// playwright-core, uploads made over HTTP, and screenshots at a desktop and a phone width.
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const binary = process.env.QS_BINARY || path.join(repoRoot, 'build/quillsafe-server');
export const screenshotDir = process.env.QS_SCREENSHOTS || path.join(repoRoot, 'build/screenshots');

// The page starts a discovery broadcast on load; it must never leave the machine. The test
// script and netns-run give the tests a network namespace of their own: refuse to run in the
// namespace of PID 1, or, where that cannot be read, with any interface but theirs.
export function requirePrivateNetwork() {
  const own = fs.readlinkSync('/proc/self/ns/net');
  let init = null;
  try {
    init = fs.readlinkSync('/proc/1/ns/net');
  } catch {
    // not ours to read: judge by the interfaces
  }
  const ok = init !== null
    ? own !== init
    : Object.keys(os.networkInterfaces()).every((name) => ['lo', 'lan0', 'lan1'].includes(name));
  if (!ok) throw new Error('run the browser tests inside a private network namespace (./scripts/test or netns-run)');
}

export function tempDir(prefix = 'qs-browser-') {
  return fs.mkdtempSync(path.join('/tmp', prefix));
}

// The program directory (server.log) is the binary's own directory: one copy per instance.
export function linkBinary(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const dst = path.join(dir, 'quillsafe-server');
  try {
    fs.linkSync(binary, dst);
  } catch {
    fs.copyFileSync(binary, dst);
    fs.chmodSync(dst, 0o755);
  }
  return dst;
}

export function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket('udp4');
    s.once('error', reject);
    s.bind(0, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Watches a spawned process; `exited` resolves to its exit code (or the signal name).
function watch(child) {
  let stderr = '';
  child.stderr?.on('data', (d) => { stderr += d; });
  child.stdout?.on('data', () => {});
  const exited = new Promise((resolve) => {
    child.on('exit', (code, sig) => resolve(code ?? sig));
    child.on('error', (e) => {
      stderr += String(e);
      resolve(String(e));
    });
  });
  return { exited, stderr: () => stderr };
}

// Starts one service in this namespace on free ports; its UDP port is free too, so its
// discovery hears nobody but itself. The working directory holds config.json (a switch of the
// save directory rewrites it there). saveDir: a save directory of the caller's (a small disk).
export async function startService({ saveDir } = {}) {
  const root = tempDir();
  const prog = path.join(root, 'prog');
  const run = path.join(root, 'run');
  const save = saveDir || path.join(root, 'save');
  fs.mkdirSync(run);
  const exe = linkBinary(prog);
  const port = await freeTcpPort();
  const udpPort = await freeUdpPort();
  fs.writeFileSync(path.join(prog, 'config.json'), JSON.stringify({ httpPort: port, udpPort }));
  const launch = () => spawn(exe, ['-port', String(port), '-dir', save], {
    cwd: prog,
    // Its settings folder is its own (the autostart entry goes there, never to the user's).
    env: { ...process.env, XDG_RUNTIME_DIR: run, XDG_CONFIG_HOME: path.join(root, 'config') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let child = launch();
  let w = watch(child);
  const svc = {
    root, prog, save, port, udpPort, child,
    base: `http://127.0.0.1:${port}`,
    exited: w.exited,
    stderr: w.stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const code = await w.exited;
      fs.rmSync(root, { recursive: true, force: true });
      return code;
    },
    // SIGKILL, as a crash or a power cut would end it; its folders stay.
    async kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await w.exited;
    },
    // The same program on the same port and folders again, once it answers.
    async startAgain() {
      child = svc.child = launch();
      w = watch(child);
      svc.exited = w.exited;
      svc.stderr = w.stderr;
      await waitForPing(svc, child, w, root, false);
    },
  };
  await waitForPing(svc, child, w, root, true);
  return svc;
}

async function waitForPing(svc, child, w, root, removeOnFailure) {
  for (let i = 0; ; i++) {
    try {
      const r = await fetch(`${svc.base}/api/ping`);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    if (child.exitCode !== null || child.pid === undefined || i > 300) {
      if (child.exitCode === null && child.pid !== undefined) child.kill('SIGKILL');
      if (removeOnFailure) fs.rmSync(root, { recursive: true, force: true });
      throw new Error(`service did not start: ${w.stderr()}`);
    }
    await sleep(50);
  }
}

// Starts a service as the only program of a new network and host-name namespace; the caller
// gives it its interface afterwards (moveLink). It listens on the default ports there.
export function startHost({ root, hostName, ifName, addr }) {
  const prog = path.join(root, hostName);
  const run = path.join(prog, 'run');
  const save = path.join(prog, 'save');
  fs.mkdirSync(run, { recursive: true });
  const exe = linkBinary(prog);
  const script =
    `hostname ${hostName}; while ! ip link show ${ifName} >/dev/null 2>&1; do sleep 0.05; done; ` +
    `ip link set lo up; ip addr add ${addr}/24 dev ${ifName}; ip link set ${ifName} up; ` +
    `ip route add default dev ${ifName}; exec ${exe} -dir ${save}`;
  const child = spawn('unshare', ['--net', '--uts', '/bin/sh', '-c', script], {
    cwd: prog,
    env: { ...process.env, XDG_RUNTIME_DIR: run },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const w = watch(child);
  return { pid: child.pid, child, prog, save, exited: w.exited, stderr: w.stderr, hostName, addr };
}

// Joins two hosts by a veth pair whose ends are named nameA and nameB, once both have left
// this network namespace (before that, an end moved to them would stay here).
export async function joinHosts(a, b, nameA, nameB) {
  const here = fs.readlinkSync('/proc/self/ns/net');
  for (const h of [a, b]) {
    for (let i = 0; ; i++) {
      let ns = here;
      try {
        ns = fs.readlinkSync(`/proc/${h.pid}/ns/net`);
      } catch {
        // gone: reported below
      }
      if (ns !== here) break;
      if (h.child.exitCode !== null || i > 200) throw new Error(`${h.hostName} has no network of its own: ${h.stderr()}`);
      await sleep(50);
    }
  }
  execFileSync('ip', ['link', 'add', nameA, 'type', 'veth', 'peer', 'name', nameB]);
  execFileSync('ip', ['link', 'set', nameA, 'netns', String(a.pid)]);
  execFileSync('ip', ['link', 'set', nameB, 'netns', String(b.pid)]);
}

const chromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Debian's chromium with a fresh profile; with netnsPid it runs in that process's network
// namespace (so 127.0.0.1 is that service's loopback).
export function launchBrowser({ netnsPid } = {}) {
  const opts = { executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs };
  if (netnsPid) {
    opts.executablePath = path.join(here, 'chromium-in-netns.sh');
    opts.env = { ...process.env, QS_NETNS_PID: String(netnsPid) };
  }
  return chromium.launch(opts);
}

// A page that records dialogs (answered by `answer`) and script errors.
export async function openPage(browser, url, { width = 1280, height = 900, answer = () => false } = {}) {
  const page = await browser.newPage({ viewport: { width, height } });
  page.dialogs = [];
  page.errors = [];
  page.on('dialog', async (d) => {
    page.dialogs.push({ type: d.type(), message: d.message() });
    if (answer(d)) await d.accept();
    else await d.dismiss();
  });
  page.on('pageerror', (e) => page.errors.push(String(e)));
  if (url) await page.goto(url);
  return page;
}

// Full-page screenshots at 1280 and 390 pixels wide; at those widths and at 360 nothing may
// stick out sideways. The viewport is put back afterwards.
export async function screenshots(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const old = page.viewportSize();
  const files = [];
  for (const width of [1280, 390, 360]) {
    await page.setViewportSize({ width, height: width > 600 ? 900 : 844 });
    await page.waitForTimeout(150);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    if (wide > width) throw new Error(`${name}: the page is ${wide} px wide in a ${width} px window`);
    if (width === 360) continue;
    const file = path.join(screenshotDir, `${name}-${width}.png`);
    await page.screenshot({ path: file, fullPage: true });
    files.push(file);
  }
  await page.setViewportSize(old);
  return files;
}

export function md5(buf) {
  return createHash('md5').update(buf).digest('hex');
}

// One chunk of a phone upload; md5 is sent with the last chunk.
export async function uploadChunk(svc, { path: rel, dev, data, offset = 0, total, mtime = 1700000000000, md5sum }) {
  const q = new URLSearchParams({ path: rel, dev, offset: String(offset), total: String(total), mtime: String(mtime) });
  if (md5sum) q.set('md5', md5sum);
  const r = await fetch(`${svc.base}/api/upload?${q}`, { method: 'POST', body: data });
  const j = await r.json();
  if (!j.ok) throw new Error(`upload refused: ${JSON.stringify(j)}`);
  return j;
}

// Text of an element, waiting until pred holds for it.
export async function waitText(page, selector, pred, timeout = 5000) {
  const deadline = Date.now() + timeout;
  let last = '';
  for (;;) {
    last = (await page.locator(selector).first().textContent().catch(() => '')) ?? '';
    if (pred(last)) return last;
    if (Date.now() > deadline) throw new Error(`${selector}: condition not met; last text: ${JSON.stringify(last)}`);
    await sleep(50);
  }
}

// Records every text an element shows from now on, for states that may last only one poll.
export async function recordTexts(page, selector) {
  await page.evaluate((sel) => {
    window.__texts = window.__texts || {};
    const log = (window.__texts[sel] = []);
    const el = document.querySelector(sel);
    const note = () => {
      const t = el.textContent;
      if (log[log.length - 1] !== t) log.push(t);
    };
    note();
    new MutationObserver(note).observe(el, { childList: true, subtree: true, characterData: true });
  }, selector);
}

export function recordedTexts(page, selector) {
  return page.evaluate((sel) => window.__texts[sel], selector);
}
