'use strict';
// The owner's pages: My machines at "/", one machine at "/machines/<id>" with live plots, its
// projects, games and remote control, and their live updates (server-sent events). They answer
// loopback callers only, and only under a loopback host name, since they can queue commands.

const fs = require('node:fs');
const path = require('node:path');

const { page, sendHTML, sendJSON, esc, jsonBlock } = require('./layout');
const v = require('./views');
const { Live, BadInput } = require('./live');
const { readBody } = require('../rpc');
const { loopbackHost, ownOrigin, isJSON } = require('../guard');

const KINDS = ['media', 'power', 'launch', 'wake', 'apps_list', 'remote_session_start', 'remote_session_stop'];
const REFRESH_MS = 5000;
const HEARTBEAT_MS = 15000;

const ASSETS = {
  'app.css': [path.join(__dirname, 'assets', 'app.css'), 'text/css; charset=utf-8'],
  'machine.js': [path.join(__dirname, 'assets', 'machine.js'), 'text/javascript; charset=utf-8'],
  'machines.js': [path.join(__dirname, 'assets', 'machines.js'), 'text/javascript; charset=utf-8'],
  'common.js': [path.join(__dirname, 'assets', 'common.js'), 'text/javascript; charset=utf-8'],
  'favicon.svg': [path.join(__dirname, 'assets', 'favicon.svg'), 'image/svg+xml'],
  'uPlot.min.css': [require.resolve('uplot/dist/uPlot.min.css'), 'text/css; charset=utf-8'],
  'uPlot.iife.min.js': [require.resolve('uplot/dist/uPlot.iife.min.js'), 'text/javascript; charset=utf-8'],
};

// The pages of one server: its event streams and the live sessions they drive.
class Pages {
  constructor(ctx) {
    this.ctx = ctx;
    this.store = ctx.store;
    this.live = new Live({ store: ctx.store, relay: ctx.relay });
    this.streams = new Set();
    this.pending = false;
    this.timer = null;
    this.store.on('change', () => this.changed());
  }

  changed() {
    if (this.pending || this.streams.size === 0) return;
    this.pending = true;
    setImmediate(() => {
      this.pending = false;
      for (const s of this.streams) this.push(s);
    });
  }

  machine(id) {
    for (const m of this.store.machines.values()) if (m.id === id && m.paired) return m;
    return null;
  }

  // The fragments a stream keeps current, by element id.
  sections(m) {
    if (!m) return { machines: v.machineList(this.store) };
    return {
      'machine-head': v.header(this.store, m),
      specs: v.specs(m),
      projects: v.projects(m),
      games: v.games(m),
      caps: v.capabilities(m),
      'app-choices': v.appChoices(m),
      results: v.commands(m),
      'live-status': v.liveStatus(this.live.state(m)),
    };
  }

  push(s) {
    const m = s.id ? this.machine(s.id) : null;
    if (s.id && !m) {
      s.write('gone', {});
      return;
    }
    for (const [id, html] of Object.entries(this.sections(m))) {
      if (s.last.get(id) === html) continue;
      s.last.set(id, html);
      s.write('section', { id, html });
    }
    if (m) {
      // Reports after the last one this stream sent (found by identity, or by time when it was
      // cut from the front).
      // Only the last hour: a stream opened with since=0 on a long-silent machine sends nothing.
      const i = s.lastReport ? m.reports.lastIndexOf(s.lastReport) : -1;
      const fresh = (i >= 0 ? m.reports.slice(i + 1) : m.reports.filter((r) => Date.parse(r.at) / 1000 > s.since))
        .filter((r) => v.inHour(this.store, r));
      for (const r of fresh) {
        const pt = v.samplePoint(r.at, r.sample);
        if (pt) s.write('sample', pt);
      }
      if (fresh.length > 0) s.since = Date.parse(fresh.at(-1).at) / 1000;
      s.lastReport = m.reports.at(-1) ?? null;
    }
  }

  // since: seconds; samples up to then are on the page already.
  stream(req, res, m, since = 0) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8', 'Cache-Control': 'no-store', Connection: 'keep-alive' });
    res.write('retry: 2000\n\n');
    const s = {
      id: m ? m.id : null,
      last: new Map(),
      lastReport: null,
      since: Number.isFinite(since) ? since : 0,
      write(event, data) {
        res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
      },
    };
    this.streams.add(s);
    this.push(s);
    this.tick();
    const beat = setInterval(() => res.write(': still here\n\n'), HEARTBEAT_MS);
    req.on('close', () => {
      clearInterval(beat);
      this.streams.delete(s);
    });
  }

  // Online and offline change with time alone, so streams are looked at now and then too.
  tick() {
    if (this.timer) return;
    this.timer = setInterval(() => {
      if (this.streams.size === 0) {
        clearInterval(this.timer);
        this.timer = null;
        return;
      }
      for (const s of this.streams) this.push(s);
    }, REFRESH_MS);
    this.timer.unref();
  }

  close() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    this.streams.clear();
  }

  // ---- pages ----

  machinesPage() {
    return page('Orvel: my machines', `<h1>My machines</h1>
<section id="machines">${v.machineList(this.store)}</section>
<p id="announce" class="visually-hidden" role="status"></p>`, { scripts: ['/assets/common.js', '/assets/machines.js'], times: true });
  }

  machinePage(m) {
    const s = this.sections(m);
    const why = v.allowed(m);
    const sec = (id, title, body, extra = '') => `<section class="card" aria-labelledby="${id}-title"${extra}><h2 id="${id}-title">${esc(title)}</h2>${body}</section>`;
    // A group of controls that the machine may not allow: disabled as a whole, with the reason.
    let groups = 0;
    const group = (need, title, body) => {
      const n = ++groups;
      return `<fieldset class="group" data-needs="${need}"${why[need] ? ' disabled' : ''} aria-describedby="why-${n}"><legend>${esc(title)}</legend>
<p class="why" id="why-${n}" data-why="${need}">${esc(why[need])}</p>${body}</fieldset>`;
    };
    const charts = [
      ['cpu', 'Processor'], ['mem', 'Memory'], ['net', 'Network'], ['disk', 'Disks'], ['gpu', 'Graphics'],
    ].map(([id, title]) => `<figure class="chart" id="chart-${id}" data-points="0"${id === 'gpu' ? ' hidden' : ''}><figcaption><span class="title">${esc(title)}</span> <span class="latest" id="latest-${id}"></span></figcaption><div class="plot"></div><p class="nodata" hidden>No data in the last hour</p></figure>`).join('\n');
    const mediaButton = (action, label) => `<button type="button" data-kind="media" data-action="${action}">${esc(label)}</button>`;
    const body = `<div id="machine-head">${s['machine-head']}</div>
${sec('plots', 'The last hour', `<div class="charts">${charts}</div>`)}
${sec('specs-s', 'Specs', `<div id="specs">${s.specs}</div>`)}
${sec('projects-s', 'Projects', `<div id="projects">${s.projects}</div>`)}
${sec('games-s', 'Games', `<div id="games">${s.games}</div>`)}
${sec('remote', 'Remote control', `<div id="caps">${s.caps}</div>
${group('media', 'Media', `<div class="buttons">${mediaButton('previous', 'Previous')}${mediaButton('play_pause', 'Play / pause')}${mediaButton('next', 'Next')}${mediaButton('volume_down', 'Volume down')}${mediaButton('volume_up', 'Volume up')}${mediaButton('mute', 'Mute')}</div>
<form id="volume-form" class="inline"><label for="volume">Volume</label> <input id="volume" name="level" type="number" min="0" max="100" step="1" value="50" required> <button type="submit">Set volume</button></form>`)}
${group('power', 'Power', `<div class="buttons"><button type="button" data-kind="power" data-action="sleep">Sleep</button><button type="button" data-kind="power" data-action="lock">Lock</button><button type="button" class="danger" data-kind="power" data-action="restart" data-confirm="Restart ${esc(v.displayName(m))}?">Restart…</button><button type="button" class="danger" data-kind="power" data-action="shutdown" data-confirm="Shut down ${esc(v.displayName(m))}?">Shut down…</button></div>`)}
${group('any', 'Apps', `<div class="buttons"><button type="button" data-kind="apps_list">Ask for the app list</button></div>
${group('launch', 'Start an app', `<form id="launch-form" class="inline"><div id="app-choices">${s['app-choices']}</div></form>`)}`)}
${group('any', 'Wake a machine on its network', `<form id="wake-form" class="inline"><label for="wake-mac">Network card address</label> <input id="wake-mac" name="mac" autocomplete="off" placeholder="aa:bb:cc:dd:ee:ff" required>
<label for="wake-broadcast">Broadcast address</label> <input id="wake-broadcast" name="broadcast" autocomplete="off" placeholder="optional"> <button type="submit">Wake</button></form>`)}
${group('input', 'Mouse and keyboard', `<div id="live-status">${s['live-status']}</div>
<div class="buttons"><button type="button" id="live-start">Start a session</button><button type="button" id="live-stop">Stop the session</button></div>
<div id="pad" class="pad" tabindex="0" role="application" aria-label="Touch pad: drag to move the pointer, tap to click, scroll to scroll, type to send keys" aria-disabled="true">drag to move · tap to click · wheel to scroll · type</div>
<div class="buttons"><button type="button" data-live="c l">Left click</button><button type="button" data-live="c r">Right click</button><button type="button" data-live="k enter">Enter</button><button type="button" data-live="k backspace">Backspace</button><button type="button" data-live="k tab">Tab</button><button type="button" data-live="k escape">Escape</button></div>
<form id="type-form" class="inline"><label for="type-text">Text</label> <input id="type-text" name="text" autocomplete="off" maxlength="400"> <button type="submit">Type it</button></form>`)}
<p id="live-note" class="muted" role="status"></p>`)}
${sec('results-s', 'Commands and answers', `<div id="results">${s.results}</div>`)}
<dialog id="confirm" aria-labelledby="confirm-text"><form method="dialog"><p id="confirm-text"></p><div class="buttons"><button value="cancel" type="submit">Cancel</button><button value="ok" type="submit" class="danger" id="confirm-ok">Yes, do it</button></div></form></dialog>`;
    return page(`Orvel: ${v.displayName(m)}`, body, {
      scripts: ['/assets/common.js', '/assets/uPlot.iife.min.js', '/assets/machine.js'],
      styles: ['/assets/uPlot.min.css'],
      times: true,
      data: { machine: m.id, now: this.store.now() / 1000, samples: v.samples(this.store, m), disks: v.diskNames(m), reported: Boolean(m.lastSeen) },
    });
  }

  // ---- routes; resolves to false when the path is not a page's ----

  async handle(req, res, url, { loopback }) {
    const p = url.pathname;
    const parts = p.split('/').filter(Boolean);
    const mine = p === '/' || p === '/events' || parts[0] === 'machines' || parts[0] === 'assets';
    if (!mine) return false;
    if (!loopback || !loopbackHost(req.headers.host)) {
      sendJSON(res, 403, { error: 'the owner pages answer loopback callers only' });
      return true;
    }
    if (parts[0] === 'assets') return this.asset(req, res, parts), true;
    if (req.method === 'GET' && p === '/') return sendHTML(res, 200, this.machinesPage()), true;
    if (req.method === 'GET' && p === '/events') return this.stream(req, res, null), true;
    let m = null;
    try {
      m = parts[1] ? this.machine(decodeURIComponent(parts[1])) : null;
    } catch (_) {
      m = null; // not a name that any machine has
    }
    if (!m) {
      if (req.method === 'GET' && parts.length === 2) {
        sendHTML(res, 404, page('Orvel: no such machine', '<h1>No such machine</h1><p><a href="/">Back to my machines</a></p>'));
      } else sendJSON(res, 404, { error: 'no such machine' });
      return true;
    }
    const rest = parts.slice(2).join('/');
    if (req.method === 'GET' && rest === '') return sendHTML(res, 200, this.machinePage(m)), true;
    if (req.method === 'GET' && rest === 'events') return this.stream(req, res, m, Number(url.searchParams.get('since') ?? 0)), true;
    if (req.method === 'POST' && (rest === 'commands' || rest === 'live/input')) {
      const b = await this.body(req, res);
      if (b === null) return true;
      try {
        if (rest === 'commands') sendJSON(res, 200, this.queue(m, b));
        else sendJSON(res, 200, this.live.send(m, b.events));
      } catch (e) {
        if (!(e instanceof BadInput)) throw e;
        sendJSON(res, e.status ?? 400, { error: e.message });
      }
      return true;
    }
    sendJSON(res, 404, { error: 'nothing here' });
    return true;
  }

  // A JSON body from this very page: another site's form or script can neither send JSON
  // without asking first nor name this origin.
  async body(req, res) {
    if (!isJSON(req) || !ownOrigin(req)) {
      sendJSON(res, 403, { error: 'send JSON from the page itself' });
      return null;
    }
    const text = await readBody(req, 65536);
    let b;
    try {
      b = JSON.parse(text ?? '');
    } catch (_) {
      b = null;
    }
    if (!b || typeof b !== 'object' || Array.isArray(b)) {
      sendJSON(res, 400, { error: 'the body is a JSON object' });
      return null;
    }
    return b;
  }

  queue(m, b) {
    if (!KINDS.includes(b.kind)) throw new BadInput(`kind is one of ${KINDS.join(', ')}`);
    const args = b.args === undefined ? {} : b.args;
    if (!args || typeof args !== 'object' || Array.isArray(args)) throw new BadInput('args is an object');
    for (const [k, val] of Object.entries(args)) {
      if (!['string', 'number', 'boolean'].includes(typeof val)) throw new BadInput(`args.${k} is a text, a number or a flag`);
    }
    // Stopping needs no poke afterwards: the pad stops at once and the agent hears of it soon.
    const wasLive = b.kind !== 'remote_session_stop' && this.live.state(m).state === 'active';
    const c = this.store.queueCommand(m, { kind: b.kind, args });
    let poked = false;
    if (wasLive) {
      try {
        poked = this.live.poke(m);
      } catch (_) {
        poked = false;
      }
    }
    return { ok: true, id: c.id, poked };
  }

  asset(req, res, parts) {
    const a = parts.length === 2 ? ASSETS[parts[1]] : undefined;
    if (!a || (req.method !== 'GET' && req.method !== 'HEAD')) {
      sendJSON(res, 404, { error: 'no such file' });
      return;
    }
    const data = fs.readFileSync(a[0]);
    res.writeHead(200, { 'Content-Type': a[1], 'Content-Length': data.length, 'Cache-Control': 'no-cache', 'X-Content-Type-Options': 'nosniff' });
    res.end(req.method === 'HEAD' ? undefined : data);
  }
}

function pagesOf(ctx) {
  if (!ctx.pages) ctx.pages = new Pages(ctx);
  return ctx.pages;
}

// Resolves to true when it answered the request.
function handlePages(ctx, req, res, url, opts) {
  return pagesOf(ctx).handle(req, res, url, opts);
}

module.exports = { handlePages, pagesOf, Pages, loopbackHost, jsonBlock };
