'use strict';
// What every owner page shares: escaping, the frame of a page, and how pages are sent.

function esc(s) {
  return String(s ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// JSON for a <script type="application/json"> block: nothing in it can end the block.
function jsonBlock(v) {
  return JSON.stringify(v).replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026')
    .replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
}

// Everything a page uses comes from devservice itself; nothing inline runs.
const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// opts: scripts (paths under /assets/), styles (more stylesheets), data (a value handed to the
// scripts as JSON), nav (false: no top bar).
function page(title, body, opts = {}) {
  const styles = ['/assets/app.css', ...(opts.styles ?? [])].map((h) => `<link rel="stylesheet" href="${esc(h)}">`).join('\n');
  const scripts = (opts.scripts ?? []).map((s) => `<script src="${esc(s)}" defer></script>`).join('\n');
  const data = opts.data === undefined ? '' : `<script type="application/json" id="page-data">${jsonBlock(opts.data)}</script>\n`;
  const nav = opts.nav === false ? '' : `<header class="top"><a class="brand" href="/">Orvel</a><nav aria-label="Main"><a href="/">My machines</a> <a href="/pc">Add a PC</a></nav></header>\n`;
  // Times are sent in UTC and shown by the script in the reader's zone, which it names here.
  const foot = opts.times ? '\n<footer class="foot"><p id="time-zone">Times are in UTC.</p></footer>' : '';
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${esc(title)}</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="/assets/favicon.svg" type="image/svg+xml">
${styles}
${data}${scripts}
</head>
<body>
${nav}<main id="main">
${body}
</main>${foot}
</body></html>
`;
}

function sendHTML(res, status, html) {
  res.writeHead(status, {
    'Content-Type': 'text/html; charset=utf-8',
    'Content-Length': Buffer.byteLength(html),
    'Cache-Control': 'no-store',
    'Content-Security-Policy': CSP,
    'X-Content-Type-Options': 'nosniff',
    'Referrer-Policy': 'same-origin',
  });
  res.end(html);
}

function sendJSON(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text), 'Cache-Control': 'no-store' });
  res.end(text);
}

// Sizes and rates for people.
function bytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return `${i === 0 ? n : n.toFixed(n < 10 ? 1 : 0)} ${units[i]}`;
}

function duration(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '';
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  if (h > 0) return `${h}h${m}m${r}s`;
  if (m > 0) return `${m}m${r}s`;
  return `${r}s`;
}

// An ISO time as a <time> element; the script shows it in the reader's time zone.
function when(iso) {
  if (typeof iso !== 'string' || iso === '' || Number.isNaN(Date.parse(iso))) return '<span class="muted">never</span>';
  const d = new Date(iso);
  return `<time datetime="${esc(d.toISOString())}">${esc(d.toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC').replace(/Z$/, ' UTC'))}</time>`;
}

module.exports = { esc, jsonBlock, page, sendHTML, sendJSON, bytes, duration, when, CSP };
