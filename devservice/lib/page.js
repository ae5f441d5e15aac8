'use strict';
// The link page: /pc?code=ABCD-EFGH&for=mac shows the code and a button that confirms it, which
// is what the owner does on the real service; /pc alone asks for the code.

const { normalizeCode } = require('./store');
const { readBody } = require('./rpc');
const { esc, page, sendHTML } = require('./pages/layout');
const { loopbackHost, ownOrigin } = require('./guard');

function pretty(code) {
  const c = normalizeCode(code);
  return c.length === 8 ? `${c.slice(0, 4)}-${c.slice(4)}` : c;
}

function card(body) {
  return `<section class="card narrow">${body}</section>`;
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
<button type="submit" id="confirm" class="primary">Confirm</button></form>`
      : `<h1>Add a PC</h1><p>Type the code that Orvel Agent shows on the computer.</p>
<form method="post" action="/pc"><p><label for="code-input">Code</label> <input id="code-input" name="code" autocomplete="off" autocapitalize="characters" spellcheck="false" placeholder="ABCD-EFGH" required></p>
<button type="submit" id="confirm" class="primary">Confirm</button></form>`;
    sendHTML(res, 200, page('Orvel: add a PC', card(body)));
    return 200;
  }
  if (req.method === 'POST') {
    // Confirming links a machine to the account: only from this page, under a loopback name.
    if (!loopbackHost(req.headers.host) || !ownOrigin(req)) {
      sendHTML(res, 403, page('Orvel: add a PC', card('<h1>Not from here</h1><p class="bad">Confirm the code on the Add a PC page itself.</p><p><a href="/pc">Add a PC</a></p>')));
      return 403;
    }
    const text = (await readBody(req, 4096)) ?? '';
    const form = new URLSearchParams(text);
    const r = store.confirm(form.get('code') ?? '');
    if (r.error) {
      sendHTML(res, r.http, page('Orvel: add a PC', card(`<h1>That did not work</h1><p class="bad">${esc(r.error)}.</p><p><a href="/pc">Try again</a></p>`)));
      return r.http;
    }
    const link = `/machines/${encodeURIComponent(r.machine.id)}`;
    sendHTML(res, 200, page('Orvel: PC added', card(`<h1>Done</h1><p id="linked">${esc(r.machine.name || 'The PC')} is now linked to your account.</p>
<p><a href="${esc(link)}" id="machine-link">See it</a> · <a href="/">My machines</a></p>`)));
    return 200;
  }
  res.writeHead(405, { Allow: 'GET, POST' });
  res.end();
  return 405;
}

module.exports = { handlePage, esc };
