// One machine's page: the plots of the last hour, the updates the service streams, the remote
// control buttons and the live pad. Everything shown from the agent arrives escaped by the
// server; numbers for the plots are taken as numbers only.
'use strict';
(function () {
  const data = Orvel.data;
  const id = data.machine;
  const base = '/machines/' + encodeURIComponent(id);
  const HOUR = 3600;

  // ---- plots ----
  // Every plot spans [now - 1 h, now] and moves with the clock; a silence longer than three
  // report intervals is drawn as a gap; each plot has one unit, chosen from its largest value.

  // Columns: t, cpu, memUsed, memTotal, netDown, netUp, disks ([[used, total]...]), gpus.
  const cols = { t: [], cpu: [], mu: [], mt: [], nd: [], nu: [], disk: [], gpu: [] };
  const num = (v) => (typeof v === 'number' && isFinite(v) ? v : null);
  const diskNames = Array.isArray(data.disks) ? data.disks : [];

  // A plot's unit for its largest value: [suffix, divisor]; bytes and rates in binary units.
  function unitFor(kind, max) {
    if (kind === 'pct') return ['%', 1];
    const names = kind === 'rate' ? ['B/s', 'KiB/s', 'MiB/s', 'GiB/s', 'TiB/s'] : ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
    let i = 0;
    while (max >= 1024 ** (i + 1) && i < names.length - 1) i++;
    return [names[i], 1024 ** i];
  }
  // A round step (1, 2, 2.5 or 5 times a power of ten) giving about four intervals up to max.
  function niceStep(max) {
    const raw = max / 4;
    const p = 10 ** Math.floor(Math.log10(raw));
    for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= raw) return m * p;
    return 10 * p;
  }
  // As many decimals as the step has: 2.5 shows 2.5, 7.5, 10.0; 0.25 shows 0.25.
  const decimals = (step) => Math.min(3, (String(Number(step.toFixed(6))).split('.')[1] || '').length);
  function fmtIn(unit, v, step) {
    if (v === null || v === undefined) return '–';
    const d = step === undefined ? (v / unit[1] < 10 ? 1 : 0) : decimals(step);
    return (v / unit[1]).toFixed(d) + ' ' + unit[0];
  }

  const defs = {
    cpu: { kind: 'pct', series: () => [['Processor', '#0b5cad']], data: () => [cols.cpu] },
    mem: { kind: 'bytes', series: () => [['Used', '#8a3ffc'], ['Total', '#57606a', [6, 4]]], data: () => [cols.mu, cols.mt],
      latest: (i, u) => ofText(u, cols.mu[i], cols.mt[i]) },
    net: { kind: 'rate', series: () => [['Down', '#116329'], ['Up', '#bf3989']], data: () => [cols.nd, cols.nu],
      latest: (i, u) => 'down ' + fmtIn(u, cols.nd[i]) + ', up ' + fmtIn(u, cols.nu[i]) },
    disk: { kind: 'bytes', series: () => Array.from({ length: diskCount() }, (_, k) => [diskNames[k] || 'Disk ' + (k + 1), COLORS[k % COLORS.length]]),
      data: () => Array.from({ length: diskCount() }, (_, k) => cols.disk.map((d) => (d[k] ? d[k][0] : null))),
      latest: (i) => (cols.disk[i] || []).map((d, k) => (diskNames[k] || 'Disk ' + (k + 1)) + ' ' + ofText(unitFor('bytes', d[1] || d[0] || 0), d[0], d[1])).join('; ') },
    gpu: { kind: 'pct', series: () => Array.from({ length: gpuCount() }, (_, k) => ['GPU ' + (k + 1), COLORS[k % COLORS.length]]),
      data: () => Array.from({ length: gpuCount() }, (_, k) => cols.gpu.map((g) => (g[k] === undefined ? null : g[k]))),
      latest: (i) => (cols.gpu[i] || []).map((v, k) => 'GPU ' + (k + 1) + ' ' + fmtIn(['%', 1], v)).join(', ') },
  };
  const COLORS = ['#953800', '#0969da', '#1a7f37', '#cf222e', '#9a6700'];
  const charts = {};
  Orvel.charts = charts;

  function ofText(u, used, total) {
    if (used === null || used === undefined) return 'not reported';
    if (total === null || total === undefined) return fmtIn(u, used);
    const f = (v) => (v / u[1]).toFixed(v / u[1] < 10 ? 1 : 0);
    return f(used) + ' of ' + f(total) + ' ' + u[0];
  }
  const widest = (list) => list.reduce((n, x) => Math.max(n, Array.isArray(x) ? x.length : 0), 0);
  const gpuCount = () => widest(cols.gpu.filter((g) => g.some((v) => v !== null)));
  const diskCount = () => widest(cols.disk);

  // The usual time between reports: the median step of the hour's samples.
  function interval() {
    const d = [];
    for (let i = Math.max(1, cols.t.length - 600); i < cols.t.length; i++) d.push(cols.t[i] - cols.t[i - 1]);
    if (d.length === 0) return 10;
    d.sort((a, b) => a - b);
    return Math.max(0.5, d[Math.floor(d.length / 2)]);
  }

  // The columns for uPlot: a point with no values inside each silence breaks the line there.
  function plotData(name) {
    const ys = defs[name].data();
    const limit = 3 * interval();
    const t = [];
    const out = ys.map(() => []);
    let gaps = 0;
    for (let i = 0; i < cols.t.length; i++) {
      if (i > 0 && cols.t[i] - cols.t[i - 1] > limit) {
        t.push((cols.t[i] + cols.t[i - 1]) / 2);
        out.forEach((o) => o.push(null));
        gaps++;
      }
      t.push(cols.t[i]);
      ys.forEach((y, k) => out[k].push(y[i] === undefined ? null : y[i]));
    }
    return { data: [t, ...out], gaps };
  }

  function maxOf(data) {
    let m = 0;
    for (let k = 1; k < data.length; k++) for (const v of data[k]) if (v !== null && v > m) m = v;
    return m;
  }

  const measure = document.createElement('canvas').getContext('2d');
  measure.font = '12px system-ui, sans-serif';
  const labelWidth = (vals) => Math.ceil(Math.max(0, ...(vals || []).map((v) => measure.measureText(v || '').width))) + 18;

  function makeChart(name, el, fig) {
    const d = defs[name];
    const series = d.series();
    if (charts[name]) charts[name].destroy();
    el.textContent = '';
    const y = { unit: unitFor(d.kind, 1), step: 25, top: 100 };
    const opts = {
      width: Math.max(200, el.clientWidth || fig.clientWidth || 300),
      height: 170,
      legend: { show: true, live: true },
      cursor: { drag: { x: false, y: false } },
      scales: {
        x: { time: true, range: () => [Orvel.now() - HOUR, Orvel.now()] },
        y: { range: () => [0, y.top] },
      },
      axes: [
        { stroke: '#57606a', grid: { stroke: '#eaeef2' }, values: (u, ts) => ts.map((t) => Orvel.hm.format(new Date(t * 1000))) },
        { stroke: '#57606a', grid: { stroke: '#eaeef2' }, size: (u, vals) => labelWidth(vals),
          splits: () => { const s = []; for (let v = 0; v <= y.top + 1e-9; v += y.step) s.push(v); return s; },
          values: (u, vals) => vals.map((v) => fmtIn(y.unit, v, y.step / y.unit[1])) },
      ],
      series: [{ label: 'Time', value: (u, t) => (t === null ? '–' : Orvel.clock.format(new Date(t * 1000))) },
        ...series.map(([label, color, dash]) => ({ label, stroke: color, width: 2, dash, spanGaps: false, points: { show: false },
          value: (u, v) => fmtIn(y.unit, v) }))],
    };
    // The scale is settled once uPlot commits it, after this call returns.
    opts.hooks = {
      setScale: [(self, key) => {
        if (key !== 'x') return;
        fig.dataset.from = String(self.scales.x.min);
        fig.dataset.to = String(self.scales.x.max);
      }],
      // Away from the pointer the legend shows the newest values.
      setCursor: [(self) => {
        if (self.cursor.idx === null || self.cursor.idx === undefined) latestLegend(self);
      }],
    };
    const u = new uPlot(opts, [[], ...series.map(() => [])], el);
    u.y = y;
    u.kind = d.kind;
    u.lines = series.length;
    const wrap = u.root.querySelector('.u-wrap');
    wrap.setAttribute('role', 'img');
    charts[name] = u;
    return u;
  }

  function latestLegend(u) {
    const n = u.data[0].length;
    if (n > 0) u.setLegend({ idx: n - 1 }, false);
  }

  function draw(name) {
    const fig = document.getElementById('chart-' + name);
    const el = fig.querySelector('.plot');
    const d = defs[name];
    const lines = d.series().length;
    const { data: pd, gaps } = plotData(name);
    // A plot whose lines hold no value at all (a figure the machine does not send) has no data.
    const visible = pd.slice(1).some((c) => c.some((v) => v !== null)) ? cols.t.length : 0;
    if (name === 'gpu') fig.hidden = lines === 0;
    const none = fig.querySelector('.nodata');
    none.hidden = visible > 0;
    if (!data.reported) none.textContent = 'No data yet';
    el.hidden = visible === 0;
    let u = charts[name];
    if (visible > 0 && lines > 0 && (!u || u.lines !== lines)) u = makeChart(name, el, fig);
    if (u && visible > 0) {
      if (d.kind !== 'pct') {
        const max = Math.max(1, maxOf(pd));
        u.y.unit = unitFor(d.kind, max);
        // Whole bytes at the least: an idle network reads 0 to 4 B/s, not 0.25 steps.
        u.y.step = Math.max(1, niceStep(max / u.y.unit[1]) * u.y.unit[1]);
        u.y.top = Math.ceil(max / u.y.step - 1e-9) * u.y.step;
      }
      u.setData(pd);
      u.setScale('x', { min: Orvel.now() - HOUR, max: Orvel.now() });
      if (u.cursor.idx === null || u.cursor.idx === undefined) latestLegend(u);
    }
    fig.dataset.points = String(cols.t.length);
    fig.dataset.gaps = String(gaps);
    caption(name, u);
  }

  function caption(name, u) {
    const i = cols.t.length - 1;
    const el = document.getElementById('latest-' + name);
    const fig = document.getElementById('chart-' + name);
    const title = fig.querySelector('.title').textContent;
    if (i < 0) {
      el.textContent = '';
      fig.dataset.stale = '';
      return;
    }
    const d = defs[name];
    const unit = u ? u.y.unit : unitFor(d.kind, 1);
    let text = d.latest ? d.latest(i, unit) : fmtIn(unit, d.data()[0][i]);
    // A value older than three report intervals is not "now": say how old it is.
    const age = Orvel.now() - cols.t[i];
    const stale = age > Math.max(3 * interval(), 35);
    fig.dataset.stale = stale ? 'yes' : '';
    if (stale) text += ' (' + Orvel.span(age) + ' ago)';
    el.textContent = text;
    const wrap = u && u.root.querySelector('.u-wrap');
    if (wrap) wrap.setAttribute('aria-label', title + ' over the last hour, ' + cols.t.length + ' samples; latest ' + text);
  }

  function add(p) {
    if (!Array.isArray(p) || num(p[0]) === null) return false;
    const last = cols.t[cols.t.length - 1];
    if (last !== undefined && p[0] <= last) return false;
    cols.t.push(p[0]);
    ['cpu', 'mu', 'mt', 'nd', 'nu'].forEach((c, k) => cols[c].push(num(p[k + 1])));
    cols.disk.push(Array.isArray(p[6]) ? p[6].map((d) => (Array.isArray(d) ? [num(d[0]), num(d[1])] : [null, null])) : []);
    cols.gpu.push(Array.isArray(p[7]) ? p[7].map(num) : []);
    return true;
  }

  // Only the last hour stays.
  function forget() {
    const from = Orvel.now() - HOUR;
    let n = 0;
    while (n < cols.t.length && cols.t[n] < from) n++;
    if (n > 0) for (const c of Object.keys(cols)) cols[c].splice(0, n);
    return n > 0;
  }

  function redraw() {
    forget();
    for (const name of Object.keys(defs)) draw(name);
  }

  for (const p of data.samples) add(p);
  redraw();
  // The window moves with the clock even when nothing arrives.
  setInterval(redraw, 5000);

  let resizeTimer = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      for (const [name, u] of Object.entries(charts)) {
        const el = document.getElementById('chart-' + name).querySelector('.plot');
        u.setSize({ width: Math.max(200, el.clientWidth), height: 170 });
      }
    }, 150);
  });

  // ---- updates from the service ----

  const note = document.getElementById('live-note');
  function say(text) {
    note.textContent = text;
  }

  // The commands' states by id; an answer that arrives is said aloud, the rest of the list is not.
  function states(el) {
    const m = new Map();
    el.querySelectorAll('li[data-command]').forEach((li) => m.set(li.dataset.command, li.dataset.state));
    return m;
  }
  function answered(was, el) {
    el.querySelectorAll('li[data-command][data-state="finished"]').forEach((li) => {
      if (was.get(li.dataset.command) === 'finished') return;
      say(li.querySelector('.what').textContent + ': ' + (li.dataset.ok === 'true' ? 'done' : 'failed'));
    });
  }

  function connect() {
    const since = cols.t.length ? cols.t[cols.t.length - 1] : 0;
    const es = new EventSource(base + '/events?since=' + encodeURIComponent(since));
    es.addEventListener('section', (e) => {
      const d = JSON.parse(e.data);
      const el = document.getElementById(d.id);
      if (!el) return;
      const was = d.id === 'results' ? states(el) : null;
      Orvel.update(el, d.html);
      if (was) answered(was, el);
      if (d.id === 'live-status') liveChanged();
      if (d.id === 'caps') allow();
    });
    es.addEventListener('sample', (e) => {
      if (add(JSON.parse(e.data))) redraw();
    });
    es.addEventListener('gone', () => {
      say('This machine is no longer linked.');
      es.close();
    });
  }
  connect();

  // ---- commands ----

  // The groups of controls follow what the machine allows (the caps section says it).
  function allow() {
    const why = document.getElementById('allow');
    if (!why) return;
    document.querySelectorAll('fieldset[data-needs]').forEach((f) => {
      const reason = why.dataset[f.dataset.needs] || '';
      f.disabled = reason !== '';
      const p = f.querySelector(':scope > .why');
      if (p && p.textContent !== reason) p.textContent = reason;
    });
  }
  allow();

  async function post(path, body) {
    const r = await fetch(base + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    let b = {};
    try { b = await r.json(); } catch (_) { /* no body */ }
    if (!r.ok) throw new Error(b.error || 'HTTP ' + r.status);
    return b;
  }

  async function queue(kind, args) {
    try {
      await post('/commands', args ? { kind, args } : { kind });
      say('Sent; the answer shows under Commands and answers.');
    } catch (e) {
      say('Not sent: ' + e.message);
    }
  }

  const dialog = document.getElementById('confirm');
  function confirmThen(text, fn) {
    if (!dialog || typeof dialog.showModal !== 'function') {
      if (window.confirm(text)) fn();
      return;
    }
    document.getElementById('confirm-text').textContent = text;
    dialog.returnValue = '';
    dialog.addEventListener('close', function once() {
      dialog.removeEventListener('close', once);
      if (dialog.returnValue === 'ok') fn();
    });
    dialog.showModal();
  }

  document.querySelectorAll('button[data-kind]').forEach((b) => {
    b.addEventListener('click', () => {
      const kind = b.dataset.kind;
      const args = b.dataset.action ? { action: b.dataset.action } : undefined;
      if (b.dataset.confirm) confirmThen(b.dataset.confirm, () => queue(kind, args));
      else queue(kind, args);
    });
  });

  document.getElementById('volume-form').addEventListener('submit', (e) => {
    e.preventDefault();
    queue('media', { action: 'set_volume', level: Number(document.getElementById('volume').value) });
  });
  document.getElementById('launch-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const sel = document.getElementById('app');
    if (sel && sel.value) queue('launch', { id: sel.value });
  });
  document.getElementById('wake-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const args = { mac: document.getElementById('wake-mac').value.trim() };
    const b = document.getElementById('wake-broadcast').value.trim();
    if (b) args.broadcast = b;
    queue('wake', args);
  });

  // ---- the live pad ----

  const pad = document.getElementById('pad');
  let active = false;
  let events = [];
  let sending = false;
  let move = null; // a move being gathered: [dx, dy]

  function liveChanged() {
    const st = document.getElementById('live-state');
    active = !!st && st.dataset.state === 'active';
    pad.setAttribute('aria-disabled', active ? 'false' : 'true');
    document.body.dataset.live = st ? st.dataset.state : 'off';
    if (!active) { events = []; move = null; }
  }
  liveChanged();

  // The whole points of the gathered move go out as one event; the fraction stays for later.
  function takeMove() {
    if (!move) return;
    const m = [Math.round(move[0]), Math.round(move[1])];
    if (m[0] === 0 && m[1] === 0) return;
    move[0] -= m[0];
    move[1] -= m[1];
    events.push(['m', m[0], m[1]]);
  }

  function push(ev) {
    if (!active) return;
    takeMove();
    events.push(ev);
    flush();
  }

  function moveBy(dx, dy) {
    if (!active) return;
    if (!move) move = [0, 0];
    move[0] += dx;
    move[1] += dy;
    flush();
  }

  // One batch in flight at a time, so batches reach the agent in order; moves made meanwhile
  // are added up into one.
  async function flush() {
    if (sending) return;
    takeMove();
    if (events.length === 0) return;
    const batch = events.splice(0, 64);
    sending = true;
    try {
      const r = await post('/live/input', { events: batch });
      if (r.delivered === 0) say('The agent is not on the session\'s channel.');
    } catch (e) {
      say('Not sent: ' + e.message);
    } finally {
      sending = false;
    }
    if (events.length || (move && (Math.round(move[0]) || Math.round(move[1])))) setTimeout(flush, 0);
  }

  let down = null; // {x, y, at, moved}
  pad.addEventListener('pointerdown', (e) => {
    if (!active) return;
    pad.focus();
    pad.setPointerCapture(e.pointerId);
    down = { x: e.clientX, y: e.clientY, sx: e.clientX, sy: e.clientY, at: Date.now(), moved: false, button: e.button };
    e.preventDefault();
  });
  pad.addEventListener('pointermove', (e) => {
    if (!down) return;
    const dx = e.clientX - down.x;
    const dy = e.clientY - down.y;
    down.x = e.clientX;
    down.y = e.clientY;
    if (Math.abs(e.clientX - down.sx) + Math.abs(e.clientY - down.sy) > 4) down.moved = true;
    moveBy(dx, dy);
  });
  function up(e) {
    if (!down) return;
    const d = down;
    down = null;
    if (e.type === 'pointerup' && !d.moved && Date.now() - d.at < 600) push(['c', d.button === 2 ? 'r' : d.button === 1 ? 'm' : 'l']);
  }
  pad.addEventListener('pointerup', up);
  pad.addEventListener('pointercancel', up);
  pad.addEventListener('contextmenu', (e) => e.preventDefault());
  pad.addEventListener('wheel', (e) => {
    if (!active) return;
    e.preventDefault();
    // The agent scrolls up for a positive amount, as the Mac does.
    push(['s', -Math.round(e.deltaX), -Math.round(e.deltaY)]);
  }, { passive: false });

  const KEYS = { Enter: 'enter', Backspace: 'backspace', Tab: 'tab', Escape: 'escape', Delete: 'delete',
    ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right', Home: 'home', End: 'end', PageUp: 'pageup', PageDown: 'pagedown' };
  pad.addEventListener('keydown', (e) => {
    if (!active || e.ctrlKey || e.metaKey || e.altKey) return;
    if (KEYS[e.key]) {
      e.preventDefault();
      push(['k', KEYS[e.key]]);
    } else if (e.key.length === 1 || [...e.key].length === 1) {
      e.preventDefault();
      push(['t', e.key]);
    }
  });

  document.querySelectorAll('button[data-live]').forEach((b) => {
    b.addEventListener('click', () => {
      if (!active) { say('Start a session first.'); return; }
      push(b.dataset.live.split(' '));
    });
  });
  document.getElementById('type-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const input = document.getElementById('type-text');
    if (!active) { say('Start a session first.'); return; }
    if (input.value) push(['t', input.value]);
    input.value = '';
  });
  document.getElementById('live-start').addEventListener('click', () => queue('remote_session_start'));
  document.getElementById('live-stop').addEventListener('click', () => queue('remote_session_stop'));
})();
