// One machine's page: the plots of the last hour, the updates the service streams, the remote
// control buttons and the live pad. Everything shown from the agent arrives escaped by the
// server; numbers for the plots are taken as numbers only.
'use strict';
(function () {
  const data = JSON.parse(document.getElementById('page-data').textContent);
  const id = data.machine;
  const base = '/machines/' + encodeURIComponent(id);
  const HOUR = 3600;
  const GiB = 1024 * 1024 * 1024;

  // ---- plots ----

  // Columns: t, cpu, memUsed, memTotal, netDown, netUp, diskUsed, diskTotal, gpus.
  const cols = { t: [], cpu: [], mu: [], mt: [], nd: [], nu: [], du: [], dt: [], gpu: [] };
  const num = (v) => (typeof v === 'number' && isFinite(v) ? v : null);

  function rate(n) {
    if (n === null || n === undefined) return '';
    const units = ['B/s', 'KiB/s', 'MiB/s', 'GiB/s'];
    let i = 0;
    while (Math.abs(n) >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? Math.round(n) : n.toFixed(1)) + ' ' + units[i];
  }
  const gib = (n) => (n === null || n === undefined ? '' : (n / GiB).toFixed(n >= 100 * GiB ? 0 : 1) + ' GiB');
  const pct = (n) => (n === null || n === undefined ? '' : n.toFixed(1) + ' %');

  const defs = {
    cpu: { series: [['Processor', '#0b5cad']], cols: ['cpu'], fmt: pct, range: [0, 100] },
    mem: { series: [['Used', '#8a3ffc'], ['Total', '#57606a']], cols: ['mu', 'mt'], fmt: gib, latest: (i) => gib(cols.mu[i]) + ' of ' + gib(cols.mt[i]) },
    net: { series: [['Down', '#116329'], ['Up', '#bf3989']], cols: ['nd', 'nu'], fmt: rate, latest: (i) => 'down ' + rate(cols.nd[i]) + ', up ' + rate(cols.nu[i]) },
    disk: { series: [['Used', '#953800'], ['Total', '#57606a']], cols: ['du', 'dt'], fmt: gib, latest: (i) => gib(cols.du[i]) + ' of ' + gib(cols.dt[i]) },
    gpu: { series: [], cols: [], fmt: pct, range: [0, 100] },
  };
  const GPU_COLORS = ['#cf222e', '#1a7f37', '#0969da', '#9a6700'];
  const charts = {};

  function gpuCount() {
    let n = 0;
    for (const g of cols.gpu) n = Math.max(n, g.filter((v) => v !== null).length ? g.length : 0);
    return n;
  }

  function seriesData(name) {
    if (name === 'gpu') {
      const n = gpuCount();
      const out = [cols.t];
      for (let k = 0; k < n; k++) out.push(cols.gpu.map((g) => (g[k] === undefined ? null : g[k])));
      return out;
    }
    return [cols.t, ...defs[name].cols.map((c) => cols[c])];
  }

  function makeChart(name) {
    const fig = document.getElementById('chart-' + name);
    const el = fig.querySelector('.plot');
    const d = defs[name];
    let series = d.series;
    if (name === 'gpu') {
      const n = gpuCount();
      if (n === 0) return;
      series = Array.from({ length: n }, (_, k) => ['GPU ' + (k + 1), GPU_COLORS[k % GPU_COLORS.length]]);
      fig.hidden = false;
    }
    if (charts[name]) charts[name].destroy();
    el.textContent = '';
    const opts = {
      width: Math.max(200, el.clientWidth || fig.clientWidth || 300),
      height: 170,
      legend: { show: false },
      cursor: { show: false },
      scales: { x: { time: true }, y: d.range ? { range: d.range } : { range: (u, min, max) => [0, Math.max(1, max * 1.1)] } },
      axes: [{ stroke: '#57606a', grid: { stroke: '#eaeef2' } },
        { stroke: '#57606a', grid: { stroke: '#eaeef2' }, size: 80, values: (u, vals) => vals.map(d.fmt) }],
      series: [{}, ...series.map(([label, color]) => ({ label, stroke: color, width: 2, spanGaps: false, points: { size: 4 } }))],
    };
    charts[name] = new uPlot(opts, seriesData(name), el);
    charts[name].gpus = name === 'gpu' ? series.length : 0;
  }

  function caption(name) {
    const i = cols.t.length - 1;
    const el = document.getElementById('latest-' + name);
    if (!el) return;
    if (i < 0) { el.textContent = 'no sample yet'; return; }
    const d = defs[name];
    if (name === 'gpu') el.textContent = (cols.gpu[i] || []).map((v, k) => 'GPU ' + (k + 1) + ' ' + pct(v)).join(', ');
    else el.textContent = d.latest ? d.latest(i) : d.fmt(cols[d.cols[0]][i]);
    const fig = document.getElementById('chart-' + name);
    fig.dataset.points = String(cols.t.length);
    fig.querySelector('.plot').setAttribute('aria-label', fig.querySelector('.title').textContent + ' over the last hour, ' + cols.t.length + ' samples; latest ' + el.textContent);
  }

  function add(p) {
    if (!Array.isArray(p) || num(p[0]) === null) return false;
    const last = cols.t[cols.t.length - 1];
    if (last !== undefined && p[0] <= last) return false;
    cols.t.push(p[0]);
    ['cpu', 'mu', 'mt', 'nd', 'nu', 'du', 'dt'].forEach((c, k) => cols[c].push(num(p[k + 1])));
    cols.gpu.push(Array.isArray(p[8]) ? p[8].map(num) : []);
    // Only the last hour stays.
    while (cols.t.length > 1 && cols.t[0] < p[0] - HOUR) for (const c of Object.keys(cols)) cols[c].shift();
    return true;
  }

  function redraw() {
    for (const name of Object.keys(defs)) {
      if (name === 'gpu') {
        const n = gpuCount();
        if (n === 0) continue;
        if (!charts.gpu || charts.gpu.gpus !== n) makeChart('gpu');
      }
      if (charts[name]) charts[name].setData(seriesData(name));
      caption(name);
    }
  }

  for (const p of data.samples) add(p);
  for (const name of Object.keys(defs)) makeChart(name);
  redraw();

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

  function connect() {
    const since = cols.t.length ? cols.t[cols.t.length - 1] : 0;
    const es = new EventSource(base + '/events?since=' + encodeURIComponent(since));
    es.addEventListener('section', (e) => {
      const d = JSON.parse(e.data);
      const el = document.getElementById(d.id);
      if (!el) return;
      el.innerHTML = d.html;
      if (d.id === 'live-status') liveChanged();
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
