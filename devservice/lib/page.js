'use strict';
// The link page: /pc?code=ABCD-EFGH&for=mac shows the code and a button that confirms it, which
// is what the owner does on the real service.

const { normalizeCode } = require('./store');
const { readBody } = require('./rpc');

function esc(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function pretty(code) {
  const c = normalizeCode(code);
  return c.length === 8 ? `${c.slice(0, 4)}-${c.slice(4)}` : c;
}

function page(title, body) {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${esc(title)}</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{font-family:system-ui,sans-serif;max-width:30em;margin:3em auto;padding:0 1em}
.code{font-size:2.4em;letter-spacing:.12em;font-family:ui-monospace,monospace}
button{font-size:1.2em;padding:.5em 1.5em}</style></head>
<body>${body}</body></html>
`;
}

function sendHTML(res, status, html) {
  res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(html), 'Cache-Control': 'no-store' });
  res.end(html);
}

async function handlePage(ctx, req, res, url) {
  const { store } = ctx;
  if (req.method === 'GET') {
    const code = url.searchParams.get('code') ?? '';
    const forWhat = url.searchParams.get('for') ?? '';
    const shown = pretty(code);
    const body = shown
      ? `<h1>Add a PC</h1><p>Link this ${esc(forWhat || 'computer')} to your Orvel account with the code:</p>
<p class="code" id="code">${esc(shown)}</p>
<form method="post" action="/pc"><input type="hidden" name="code" value="${esc(shown)}">
<button type="submit" id="confirm">Confirm</button></form>`
      : `<h1>Add a PC</h1><form method="post" action="/pc"><p><label>Code <input name="code" autocomplete="off"></label></p>
<button type="submit" id="confirm">Confirm</button></form>`;
    sendHTML(res, 200, page('Orvel: add a PC', body));
    return 200;
  }
  if (req.method === 'POST') {
    const text = (await readBody(req, 4096)) ?? '';
    const form = new URLSearchParams(text);
    const r = store.confirm(form.get('code') ?? '');
    if (r.error) {
      sendHTML(res, r.http, page('Orvel: add a PC', `<h1>That did not work</h1><p>${esc(r.error)}.</p><p><a href="/pc">Try again</a></p>`));
      return r.http;
    }
    sendHTML(res, 200, page('Orvel: PC added', `<h1>Done</h1><p id="linked">${esc(r.machine.name || 'The PC')} is now linked to your account.</p>`));
    return 200;
  }
  res.writeHead(405, { Allow: 'GET, POST' });
  res.end();
  return 405;
}

module.exports = { handlePage, esc };
