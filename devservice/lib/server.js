'use strict';
// The HTTP server that puts the pieces together; start() is also what in-process tests use.

const http = require('node:http');

const { Store } = require('./store');
const { Relay } = require('./realtime');
const { handleRpc, send } = require('./rpc');
const { handlePage } = require('./page');
const { handleDev } = require('./dev');
const { handlePages } = require('./pages');
const { Faults, handleControl: handleFaults } = require('./faults');
const { loopbackHost, addressHost, ownOrigin, isJSON } = require('./guard');

const DEFAULT_APIKEY = 'dev-anon-key-0123456789abcdefghijklmnopqrstuvw';
const DEFAULT_PORT = 54321;
const DEFAULT_HOST = '127.0.0.1';
const DEFAULT_MAX_BODY = 262144;

function isLoopback(addr) {
  return typeof addr === 'string' && (addr.startsWith('127.') || addr === '::1' || addr.startsWith('::ffff:127.'));
}

// Options: host, port (0 picks a free one), apikey, maxBody (bytes of an RPC request),
// codeLifetime (seconds), now (ms clock), log (one line per call; default none).
// Resolves to {url, port, host, store, relay, close()}.
function start(opts = {}) {
  const apikey = opts.apikey ?? DEFAULT_APIKEY;
  const host = opts.host ?? DEFAULT_HOST;
  const port = opts.port ?? DEFAULT_PORT;
  const log = opts.log ?? (() => {});
  const now = opts.now ?? Date.now;
  const store = new Store({ now, codeLifetime: opts.codeLifetime ?? 600 });
  const relay = new Relay({ apikey, log, now });
  const faults = new Faults();
  const ctx = { store, relay, faults, apikey, maxBody: opts.maxBody ?? DEFAULT_MAX_BODY, log };

  const server = http.createServer((req, res) => {
    const t0 = process.hrtime.bigint();
    const url = new URL(req.url, 'http://devservice');
    const entry = {
      at: store.iso(),
      method: req.method,
      path: url.pathname,
      function: null,
      remote: `${req.socket.remoteAddress}:${req.socket.remotePort}`,
      headers: req.headers,
      rawHeaders: pairs(req.rawHeaders),
      body: null,
      http: null,
      answer: null,
      outcome: 'pending',
    };
    let finished = false;
    res.on('finish', () => {
      finished = true;
    });
    res.on('close', () => {
      entry.http = res.statusCode;
      entry.outcome = finished ? 'finished' : 'aborted';
      entry.ms = Number(process.hrtime.bigint() - t0) / 1e6;
      log(`${req.method} ${url.pathname}${entry.function ? '' : url.search} ${res.statusCode}${finished ? '' : ' (aborted)'} ${entry.ms.toFixed(1)}ms`);
    });
    route(ctx, req, res, url, entry).catch((e) => {
      log(`error: ${e.stack || e}`);
      if (!res.headersSent) send(res, 500, { code: 'XX000', details: null, hint: null, message: String(e.message || e) });
      else res.destroy();
    });
  });

  // The real service's front keeps idle connections for 65 s, so a report every 10 s reuses
  // its connection; Node's default of 5 s would make every report a new one.
  server.keepAliveTimeout = 65_000;
  server.headersTimeout = 66_000;

  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://devservice');
    const path = url.pathname.replace(/\/+$/, '');
    let status = '404';
    if (path === '/realtime/v1/websocket') {
      // Agents send no Origin; a page of any other site, or under a rebound name, is refused.
      if (!addressHost(req.headers.host) || !ownOrigin(req)) {
        socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
        status = '403';
      } else status = relay.handleUpgrade(req, socket, head, url);
    } else {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    }
    log(`GET ${url.pathname} (websocket) ${status}`);
  });
  server.on('clientError', (err, socket) => {
    if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
  });

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      const a = server.address();
      const shownHost = a.family === 'IPv6' ? `[${a.address}]` : a.address;
      resolve({
        url: `http://${shownHost}:${a.port}`,
        port: a.port,
        host: a.address,
        apikey,
        store,
        relay,
        faults,
        server,
        close: () =>
          new Promise((done) => {
            relay.close();
            ctx.pages?.close();
            server.close(() => done());
            server.closeAllConnections();
          }),
      });
    });
  });
}

async function route(ctx, req, res, url, entry) {
  const p = url.pathname;
  if (p.startsWith('/rest/v1/rpc/')) {
    entry.function = decodeURIComponent(p.slice('/rest/v1/rpc/'.length));
    ctx.store.record(entry);
    await handleRpc(ctx, req, res, entry.function, entry);
    return;
  }
  if (p === '/pc' || p === '/pc/') {
    await handlePage(ctx, req, res, url);
    return;
  }
  if (p === '/_dev' || p.startsWith('/_dev/')) {
    // The control API changes what the service answers: only for this machine.
    if (!isLoopback(req.socket.remoteAddress) || !loopbackHost(req.headers.host)) {
      send(res, 403, { error: 'the control API answers loopback callers under a loopback host name only' });
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      // The sink takes what a monitor sends as it is; the Origin rule alone keeps pages out.
      const sink = p.replace(/\/+$/, '') === '/_dev/sink';
      if (!ownOrigin(req) || (!sink && !isJSON(req))) {
        send(res, 403, { error: 'the control API takes JSON from programs, not from pages' });
        return;
      }
    }
    if (await handleFaults(ctx.faults, req, res, url)) return;
    if (req.method === 'POST' && p.replace(/\/+$/, '') === '/_dev/reset') ctx.faults.clear();
    await handleDev(ctx, req, res, url);
    return;
  }
  if (await handlePages(ctx, req, res, url, { loopback: isLoopback(req.socket.remoteAddress) })) return;
  send(res, 404, { code: 'PGRST125', details: null, hint: null, message: `Invalid path specified in request URL` });
}

function pairs(raw) {
  const out = [];
  for (let i = 0; i + 1 < raw.length; i += 2) out.push([raw[i], raw[i + 1]]);
  return out;
}

module.exports = { start, DEFAULT_APIKEY, DEFAULT_PORT, DEFAULT_HOST, DEFAULT_MAX_BODY };
