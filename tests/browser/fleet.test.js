'use strict';
// The owner pages as an owner of several machines reads them, in a French browser in Paris:
// plots that end now whatever the machine last sent, silences drawn as gaps, the overview kept
// in place through updates, the projects at phone width, controls the machine does not allow,
// and a page of another site that tries to drive devservice.
const test = require('node:test');
const assert = require('node:assert');
const http = require('node:http');
const h = require('../e2e/harness');
const b = require('./lib-browser');
const f = require('./fleet');

const noBrowser = h.skipUnlessInstalled(b.chromiumPath() ? [] : ['chromium']);

h.useService(test);

let browser;
b.useBrowser(test, noBrowser, (x) => (browser = x), { locale: 'fr-FR', timezoneId: 'Europe/Paris' });

const url = (p) => h.serviceURL + p;

// How many pixels of a plot's canvas, in the column at time t (seconds), have the colour of its
// first line; and where t falls across the plot (0 at its left edge, 1 at its right).
function column(page, chart, t) {
  return page.evaluate(([name, t]) => {
    const u = window.Orvel.charts[name];
    const ctx = u.ctx;
    const x = Math.round(u.valToPos(t, 'x', true));
    const px = ctx.getImageData(x, 0, 1, ctx.canvas.height).data;
    const want = u.series[1].stroke();
    const [r, g, bl] = [1, 3, 5].map((i) => parseInt(want.slice(i, i + 2), 16));
    let n = 0;
    for (let i = 0; i < px.length; i += 4) if (Math.abs(px[i] - r) + Math.abs(px[i + 1] - g) + Math.abs(px[i + 2] - bl) < 60) n++;
    return { n, at: u.valToPos(t, 'x') / u.bbox.width * devicePixelRatio };
  }, [chart, t]);
}

test('plots end now: a machine silent for 50 minutes and one with a 20-minute gap', { skip: noBrowser }, async () => {
  const silent = await f.link(h.serviceURL, 'dc-silent', 'Laptop');
  await f.history(h.serviceURL, silent.token, { from: 3590, to: 3000, every: 2 });
  const gap = await f.link(h.serviceURL, 'dc-gap', 'Build box');
  await f.history(h.serviceURL, gap.token, { from: 3590, every: 2, skip: [2400, 1200] });
  const page = await browser.page();

  await page.goto(url(`/machines/${silent.id}`));
  const now = Date.now() / 1000;
  for (const chart of ['cpu', 'mem', 'net', 'disk', 'gpu']) {
    const d = await page.$eval(`#chart-${chart}`, (el) => ({ ...el.dataset }));
    assert.ok(Math.abs(Number(d.to) - now) < 15, `${chart}: the time axis ends now (${d.to} vs ${now})`);
    assert.ok(Math.abs(Number(d.to) - Number(d.from) - 3600) < 1, `${chart}: and spans an hour`);
    assert.strictEqual(d.stale, 'yes', chart);
  }
  assert.match(await page.textContent('#latest-cpu'), /\(50 min ago\)/);
  assert.deepStrictEqual(await b.axeProblems(page), []);
  // The old samples sit in the first sixth of the plot; nothing is drawn after them.
  const lastT = now - 3000;
  assert.ok((await column(page, 'cpu', lastT - 60)).at < 0.2);
  assert.ok((await column(page, 'cpu', lastT - 300)).n > 0, 'the old line is drawn');
  assert.strictEqual((await column(page, 'cpu', now - 600)).n, 0, 'nothing drawn ten minutes ago');

  await page.goto(url(`/machines/${gap.id}`));
  assert.strictEqual(await page.$eval('#chart-cpu', (el) => el.dataset.gaps), '1');
  assert.strictEqual(await page.$eval('#chart-cpu', (el) => el.dataset.stale), '');
  assert.ok((await column(page, 'cpu', now - 2700)).n > 0, 'drawn before the gap');
  assert.strictEqual((await column(page, 'cpu', now - 1800)).n, 0, 'no ramp across the gap');
  assert.ok((await column(page, 'cpu', now - 600)).n > 0, 'drawn after the gap');

  // One zone for text and axes, named once; 24-hour times in the browser's locale.
  assert.match(await page.textContent('#time-zone'), /Europe\/Paris/);
  const seen = await page.$eval('#machine-head time', (t) => [t.getAttribute('datetime'), t.textContent]);
  const paris = new Intl.DateTimeFormat('fr-FR', { timeZone: 'Europe/Paris', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
  assert.strictEqual(seen[1], paris.format(new Date(seen[0])));
  const ticks = await page.$$eval('#chart-cpu .u-axis', () => window.Orvel.charts.cpu.axes[0]._values);
  assert.ok(ticks.length >= 3 && ticks.every((v) => /^\d\d:\d\d$/.test(v)), JSON.stringify(ticks));
  const hm = new Intl.DateTimeFormat('fr-FR', { timeZone: 'Europe/Paris', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  const splits = await page.evaluate(() => window.Orvel.charts.cpu.axes[0]._splits);
  assert.deepStrictEqual(ticks, splits.map((t) => hm.format(new Date(t * 1000))));
  // Round values in one unit; the legend tells the two memory lines apart.
  const memTicks = await page.evaluate(() => window.Orvel.charts.mem.axes[1]._values);
  assert.deepStrictEqual(memTicks, ['0 GiB', '5 GiB', '10 GiB', '15 GiB', '20 GiB']);
  assert.deepStrictEqual(await page.$$eval('#chart-mem .u-legend .u-label', (l) => l.map((x) => x.textContent)), ['Time', 'Used', 'Total']);
  // Values on hover.
  const box = await page.locator('#chart-cpu .u-over').boundingBox();
  await page.mouse.move(box.x + box.width * 0.2, box.y + box.height / 2);
  assert.match(await page.locator('#chart-cpu .u-legend .u-value').nth(1).textContent(), /^\d+(\.\d)? %$/);
});

test('the overview: online first, figures now, and focus kept on a link through 20 s of updates', { skip: noBrowser }, async () => {
  const fleet = await f.fleet(h.serviceURL);
  const page = await browser.page();
  await page.clock.install();
  await page.goto(url('/'));
  const names = await page.$$eval('li.machine h2 a', (a) => a.map((x) => x.textContent));
  assert.deepStrictEqual(names, ['Build box', 'Studio', 'Laptop', 'Old iMac', 'New MacBook']);
  assert.match(await page.textContent('#machines-summary'), /5 machines: 2 online, 2 offline, 1 never reported/);
  assert.match(await page.textContent('li[data-state="never"]'), /never reported/);
  assert.match(await page.textContent('li.machine:first-child'), /Processor\s*\d+(\.\d)? %/);
  assert.match(await page.textContent('li.machine:first-child'), /Memory\s*[\d.]+ of 16 GiB/);

  const link = page.getByRole('link', { name: 'Studio' });
  await link.focus();
  await page.evaluate(() => {
    document.activeElement.__mark = 'focused';
    document.querySelectorAll('li.machine').forEach((li) => (li.__kept = true));
  });
  const cpu = () => page.textContent('li[data-machine] [data-field="cpu"]');
  for (let k = 0; k < 20; k++) {
    const before = await cpu();
    await f.rpc(h.serviceURL, 'machine_report', { p_token: fleet.gap.token, p_sample: { ...f.sample(k * 37, 1000), cpu: 50 + k } });
    await f.rpc(h.serviceURL, 'machine_report', { p_token: fleet.studio.token, p_sample: f.sample(k, 1000) });
    await h.waitFor('the update', async () => (await cpu()) !== before);
    await page.clock.runFor(1000);
  }
  assert.strictEqual(await page.evaluate(() => document.activeElement.__mark), 'focused', 'focus stayed on the link');
  assert.strictEqual(await page.evaluate(() => [...document.querySelectorAll('li.machine')].every((li) => li.__kept)), true, 'no card was rewritten');
  assert.strictEqual(await page.textContent('#announce'), '', 'nothing worth saying aloud');
  await f.link(h.serviceURL, 'dc-more', 'Spare');
  await h.waitFor('the announcement', async () => /Spare was linked\. 6 machines/.test(await page.textContent('#announce')));
  assert.strictEqual(await page.evaluate(() => document.activeElement.__mark), 'focused');
});

test('the projects at 390 px read as cards, and a machine that allows nothing says so', { skip: noBrowser }, async () => {
  const studio = await f.link(h.serviceURL, 'dc-studio', 'Studio');
  await f.rpc(h.serviceURL, 'machine_repos_report', { p_token: studio.token, p_repos: f.repos() });
  const page = await browser.page();
  await page.setViewportSize({ width: 390, height: 800 });
  try {
    await page.goto(url(`/machines/${studio.id}`));
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390);
    const tall = await page.$eval('#projects', (el) => el.getBoundingClientRect().height);
    // Six projects; a table broken letter by letter is many times this.
    assert.ok(tall < 6 * 260, `the projects are ${tall} px tall`);
    assert.strictEqual(await page.$eval('#projects tbody tr', (tr) => getComputedStyle(tr).display), 'block', 'a card per project');
    await page.setViewportSize({ width: 1280, height: 800 });
    // No word broken inside at desktop width: every heading stays on one line.
    const heights = await page.$$eval('#projects thead th', (th) => th.map((x) => x.getBoundingClientRect().height));
    assert.ok(heights.every((v) => v < 40), JSON.stringify(heights));
  } finally {
    await page.setViewportSize({ width: 1280, height: 900 });
  }

  // Restart waits for a confirmation; cancelling sends nothing. A Sleep waits in the queue, and
  // says so, until the machine takes it.
  await page.goto(url(`/machines/${studio.id}`));
  await page.getByRole('button', { name: 'Restart…' }).click();
  await page.locator('dialog#confirm[open]').waitFor();
  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.locator('dialog#confirm[open]').waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Sleep' }).click();
  await page.locator('#results li[data-state="queued"]', { hasText: 'sleep' }).waitFor();
  assert.deepStrictEqual((await h.machines())[0].commands.map((c) => [c.kind, c.args.action, c.state]), [['power', 'sleep', 'queued']]);
  assert.match(await page.textContent('#results li'), /waiting in the queue since \d\d:\d\d:\d\d \(for \d+ s\)$/);

  const off = await f.link(h.serviceURL, 'dc-off', 'Old iMac', { remote: false });
  await h.dev('POST', '/_dev/commands', { device_code: off.token, kind: 'power', args: { action: 'sleep' } });
  await h.dev('POST', '/_dev/samples', { device_code: off.token, samples: [{ ago: 7200, sample: f.sample(0, 100) }] });
  await page.goto(url(`/machines/${off.id}`));
  for (const name of ['Sleep', 'Mute', 'Start a session', 'Ask for the app list', 'Wake']) {
    assert.ok(await page.getByRole('button', { name, exact: true }).isDisabled(), name);
  }
  assert.match(await page.textContent('fieldset[data-needs="power"] .why'), /Remote control is off on this machine/);
  const waiting = page.locator('#results li[data-state="queued"]');
  assert.match(await waiting.textContent(), /waiting in the queue since \d\d:\d\d:\d\d \(for \d+ s\) \(remote control is off on the machine\)/);
  assert.match(await page.textContent('#chart-cpu'), /No data in the last hour/);
  assert.deepStrictEqual(await b.axeProblems(page), []);
  // My machines with one of each: online, offline, never reported.
  await f.link(h.serviceURL, 'dc-never', 'New MacBook');
  await f.rpc(h.serviceURL, 'machine_report', { p_token: studio.token, p_sample: f.sample(0, 100) });
  await page.goto(url('/'));
  assert.deepStrictEqual(await page.$$eval('li.machine', (l) => l.map((x) => x.dataset.state)), ['online', 'offline', 'never']);
  assert.deepStrictEqual(await b.axeProblems(page), [], 'My machines');
});

// A page of another site on another loopback address.
function otherSite(html) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(html);
    });
    server.listen(0, '127.0.0.2', () => resolve({ server, url: `http://127.0.0.2:${server.address().port}/` }));
  });
}

test('a page of another site can neither queue, set a fault, confirm a code nor join the relay', { skip: noBrowser }, async () => {
  const mine = await f.link(h.serviceURL, 'dc-mine', 'Mac');
  const theirs = (await f.rpc(h.serviceURL, 'machine_pair_start', { p_device_code: 'dc-theirs', p_name: 'Theirs' })).user_code;
  const svc = h.serviceURL;
  const shutdown = JSON.stringify({ kind: 'power', args: { action: 'shutdown' } });
  const site = await otherSite(`<!doctype html><html><body><p id="out"></p>
<form id="pc" method="post" action="${svc}/pc" target="pcframe"><input name="code" value="${theirs}"></form><iframe name="pcframe"></iframe>
<iframe id="sandboxed" sandbox="allow-scripts" srcdoc="<script>fetch('${svc}/_dev/faults', {method: 'POST', mode: 'no-cors', body: JSON.stringify({fault: 'unknown', count: 0})}).then(() => parent.postMessage('null-origin sent', '*'), () => parent.postMessage('null-origin failed', '*'));</script>"></iframe>
<script>
const out = [];
const note = (s) => { out.push(s); document.getElementById('out').textContent = out.join('|'); };
window.addEventListener('message', (e) => note(e.data));
fetch('${svc}/_dev/commands', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: ${JSON.stringify(shutdown)} }).then(() => note('text sent'), () => note('text failed'));
fetch('${svc}/_dev/commands', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: ${JSON.stringify(shutdown)} }).then(() => note('json answered'), () => note('json failed'));
fetch('${svc}/_dev/machines').then((r) => r.text()).then((t) => note('read ' + t.length), () => note('read failed'));
const ws = new WebSocket('${svc.replace('http', 'ws')}/realtime/v1/websocket?apikey=${h.apikey}&vsn=1.0.0');
ws.onopen = () => note('ws open');
ws.onerror = () => note('ws failed');
document.getElementById('pc').submit();
</script></body></html>`);
  try {
    const page = await browser.page();
    await page.goto(site.url);
    await h.waitFor('every attempt to end', async () => (await page.textContent('#out')).split('|').length >= 5);
    const out = (await page.textContent('#out')).split('|').sort();
    // The browser sends the no-cors posts (their answers are opaque); devservice refuses them.
    assert.deepStrictEqual(out, ['json failed', 'null-origin sent', 'read failed', 'text sent', 'ws failed']);
    await h.sleep(300);
    const ms = (await h.dev('GET', '/_dev/machines')).machines;
    assert.deepStrictEqual(ms.find((m) => m.device_code === mine.token).commands, [], 'nothing queued');
    assert.strictEqual(ms.find((m) => m.device_code === 'dc-theirs').paired, false, 'their code is not confirmed');
    assert.deepStrictEqual((await h.dev('GET', '/_dev/faults')).faults, [], 'no fault set');
    assert.strictEqual((await h.dev('GET', '/_dev/realtime')).connections.length, 0, 'no relay connection');
  } finally {
    site.server.close();
    browser.errors.splice(0); // the refused requests show as console errors on that page
  }
});
