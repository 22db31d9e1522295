// What the service's pages share: text forms of figures, and talking to the service.
"use strict";

// ---- text forms -------------------------------------------------------------------------------

// Text from the service goes into markup only through esc().
function esc(s) {
  return String(s == null ? "" : s).replace(/[&<>"]/g, function (c) {
    return c === "&" ? "&amp;" : c === "<" ? "&lt;" : c === ">" ? "&gt;" : "&quot;";
  });
}

function num(v) {
  var n = Number(v);
  return isFinite(n) ? n : 0;
}

function sizeText(bytes) {
  var n = num(bytes);
  if (n >= 1073741824) return (n / 1073741824).toFixed(2) + " GB";
  if (n >= 1048576) return (n / 1048576).toFixed(1) + " MB";
  if (n >= 1024) return Math.round(n / 1024) + " KB";
  return n + " B";
}

function pad2(n) {
  return n < 10 ? "0" + n : String(n);
}

function uptimeText(sec) {
  var s = Math.max(0, Math.floor(num(sec)));
  return pad2(Math.floor(s / 3600)) + ":" + pad2(Math.floor((s % 3600) / 60)) + ":" + pad2(s % 60);
}

// Remaining or elapsed time.
function durText(sec) {
  var s = Math.floor(num(sec));
  if (!(s > 0)) return "—";
  if (s < 60) return "约 " + s + " 秒";
  return Math.floor(s / 60) + " 分 " + (s % 60) + " 秒";
}

function percent(sent, total) {
  var t = num(total);
  if (t <= 0) return 0;
  return Math.floor((num(sent) * 100) / t);
}

function speedText(bps) {
  return (num(bps) / 1048576).toFixed(1) + " MB/s";
}

function barHTML(p) {
  var w = Math.max(0, Math.min(100, num(p)));
  return '<div class="bar"><i style="width:' + w + '%"></i></div>';
}

// ---- talking to the service -------------------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

// Resolves to the decoded answer; rejects when the request or the decoding fails, or when a
// poll (timeoutMs) gets no answer in time: a service that hangs counts as unreachable.
function api(path, opts, timeoutMs) {
  var o = Object.assign({ cache: "no-store" }, opts || {});
  if (timeoutMs && typeof AbortSignal !== "undefined" && AbortSignal.timeout) o.signal = AbortSignal.timeout(timeoutMs);
  return fetch(path, o).then(function (r) {
    return r.json();
  });
}

function post(path, body) {
  var opts = { method: "POST" };
  if (body !== undefined) {
    opts.headers = { "Content-Type": "application/json" };
    opts.body = JSON.stringify(body);
  }
  return api(path, opts);
}
