'use strict';
// devservice's owner pages in a real browser, with the built agent behind them: linking on the
// link page, the machine on My machines, its plots growing with its reports, a command from the
// page and the agent's answer (and the controls this machine does not allow, disabled), the live pad driving a private X display, escaping, and an
// accessibility check.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const h = require('../e2e/harness');
const r = require('../e2e/lib-remote');
const b = require('./lib-browser');

const noBrowser = b.chromiumPath() ? false : 'needs chromium (scripts/setup installs it)';
const missingX = r.missingXTools();
const noX = noBrowser || (missingX.length > 0 ? `needs ${missingX.join(', ')} (not installed)` : false);

h.useService(test);

let browser;
b.useBrowser(test, noBrowser, (x) => (browser = x));

const rpcHeaders = { apikey: h.apikey, Authorization: `Bearer ${h.apikey}`, 'Content-Type': 'application/json' };
async function rpc(fn, args) {
  const res = await fetch(`${h.serviceURL}/rest/v1/rpc/${fn}`, { method: 'POST', headers: rpcHeaders, body: JSON.stringify(args) });
  const text = await res.text();
  assert.strictEqual(res.status, 200, `${fn}: ${text}`);
  return JSON.parse(text);
}

// A machine made through the RPC functions alone, as an agent would; resolves with its id.
async function fakeMachine({ name, token = 'dc-fake', repos = [], sessions = [], reports = 3 }) {
  const start = await rpc('machine_pair_start', { p_agent_version: '1.2.3', p_device_code: token, p_name: name,
    p_specs: { hostname: name, os: 'macOS 15.1', cpu: 'Apple M2', cores: 8, threads: 8, mem_total: 17179869184,
      gpus: [{ name: 'Apple M2', mem_total: 0 }], disks: [{ name: 'Macintosh HD', total: 494384795648 }],
      remote: { enabled: true, os: 'darwin', input: true, power: true, media: true, launch: true }, net: { mac: 'aa:bb:cc:dd:ee:ff', broadcast: '192.0.2.255', iface: 'en0' } } });
  const ok = await h.dev('POST', '/_dev/confirm', { code: start.user_code });
  for (let i = 0; i < reports; i++) {
    await rpc('machine_report', { p_token: token, p_sample: { cpu: 10 + i, mem_used: 8e9, mem_total: 17179869184, net_down: 1000 * i, net_up: 500,
      disks: [{ name: 'Macintosh HD', used: 2e11, total: 494384795648 }], gpus: [{ util: 5 * i }], uptime: 100 } });
  }
  await rpc('machine_repos_report', { p_token: token, p_repos: repos });
  await rpc('machine_game_sessions_report', { p_token: token, p_sessions: sessions });
  return ok.machine_id;
}

const machineURL = (id) => `${h.serviceURL}/machines/${encodeURIComponent(id)}`;

function points(page, chart = 'cpu') {
  return page.$eval(`#chart-${chart}`, (f) => Number(f.dataset.points));
}

// Links a fresh home by typing its code on the link page, as the owner would.
async function linkOnPage(page, name) {
  const home = h.makeHome(name);
  const run = h.run(home, ['--link']);
  const code = await h.waitFor('the code', () => run.out.stdout.match(/Your code: {2}([A-Z]{4}-[A-Z]{4})/)?.[1]);
  await page.goto(`${h.serviceURL}/pc`);
  await page.getByLabel('Code').fill(code.toLowerCase());
  await page.getByRole('button', { name: 'Confirm' }).click();
  await page.locator('#linked').waitFor();
  assert.match(await page.textContent('#linked'), /is now linked to your account\./);
  const end = await run.done;
  assert.strictEqual(end.code, 0, end.stdout + end.stderr);
  return { home, token: JSON.parse(home.stateFile()).device_code };
}

test('link on the page, see the machine, its specs and growing plots, and a command answered', { skip: noBrowser }, async () => {
  const page = await browser.page();
  const { home, token } = await linkOnPage(page, 'browser-link');
  const on = await r.runOnce(home, ['--remote-on']);
  assert.strictEqual(on.code, 0, on.stderr);
  await r.fastIntervals();
  const bg = r.background(home, r.withoutDisplay(home.env));
  try {
    const name = (await h.machines())[0].name;
    await page.goto(`${h.serviceURL}/`);
    const card = page.locator('li.machine', { hasText: name });
    await card.waitFor();
    await card.locator('.badge.online').waitFor({ timeout: 20000 });
    assert.match(await card.textContent(), /Linux|macOS/);

    await card.getByRole('link', { name }).click();
    await page.waitForURL(/\/machines\//);
    await page.locator('#specs dt', { hasText: 'Processor' }).waitFor();
    await page.locator('#specs dt', { hasText: 'Memory' }).waitFor();
    // The plots grow with every report, without reloading.
    await h.waitFor('a first sample', async () => (await points(page)) >= 1);
    const first = await points(page);
    await h.waitFor('two more samples', async () => (await points(page)) >= first + 2, { timeout: 20000 });
    assert.ok((await points(page, 'mem')) >= first + 2);
    assert.match(await page.textContent('#latest-cpu'), /%/);

    // This machine has no media control and no power actions: the page says so.
    assert.ok(await page.getByRole('button', { name: 'Set volume' }).isDisabled());
    assert.ok(await page.getByRole('button', { name: 'Restart…' }).isDisabled());
    assert.match(await page.textContent('fieldset[data-needs="media"] .why'), /This machine cannot control media\./);
    assert.match(await page.textContent('fieldset[data-needs="power"] .why'), /This machine does not allow power actions\./);
    await page.getByRole('button', { name: 'Ask for the app list' }).click();
    const row = page.locator('#results li', { hasText: 'list the apps' });
    await row.waitFor();
    await page.locator('#results li[data-state="finished"]', { hasText: 'list the apps' }).waitFor({ timeout: 20000 });
    const cmd = (await h.machines())[0].commands.find((c) => c.kind === 'apps_list');
    const finish = await r.finished(token, cmd.id);
    assert.strictEqual(finish.p_ok, cmd.ok);
    assert.match(await row.textContent(), cmd.ok ? /done/ : /failed|unsupported/);
    // The answer is said aloud once; the list itself is not a live region.
    assert.strictEqual(await page.textContent('#live-note'), `list the apps: ${cmd.ok ? 'done' : 'failed'}`);

    if (process.env.ORVEL_SCREENSHOT) {
      await h.waitFor('a few more samples', async () => (await points(page)) >= first + 8, { timeout: 30000 });
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.resolve(h.root, process.env.ORVEL_SCREENSHOT) });
    }
  } finally {
    await bg.stop();
    home.cleanup();
  }
});

test('the live pad moves the X pointer, clicks and types', { skip: noX }, async () => {
  const x = await r.startXvfb();
  const rec = await r.startRecorder(x);
  let bg;
  let home;
  try {
    const page = await browser.page();
    ({ home } = await linkOnPage(page, 'browser-live'));
    assert.strictEqual((await r.runOnce(home, ['--remote-on'])).code, 0);
    await r.fastIntervals();
    bg = r.background(home, { ...r.withoutDisplay(home.env), DISPLAY: x.display });
    const id = (await h.machines())[0].machine_id;
    await page.goto(machineURL(id));
    const pad = page.locator('#pad');
    assert.strictEqual(await pad.getAttribute('aria-disabled'), 'true');

    await page.getByRole('button', { name: 'Start a session' }).click();
    await page.locator('#live-state[data-state="active"]').waitFor({ timeout: 20000 });
    await r.logLine(home, /remote: mouse and keyboard session opened from Orvel\n/);
    assert.strictEqual(await pad.getAttribute('aria-disabled'), 'false');
    // The key stays with the service.
    const result = (await h.dev('GET', '/_dev/machines?keys=1')).machines[0].commands.find((c) => c.kind === 'remote_session_start').result;
    assert.ok(!(await page.content()).includes(result.key));

    x.xdotool('mousemove', '200', '200');
    await h.waitFor('the pointer placed', () => x.pointer().x === 200);
    const box = await pad.boundingBox();
    const sx = Math.round(box.x + 40);
    const sy = Math.round(box.y + 40);
    await page.mouse.move(sx, sy);
    await page.mouse.down();
    await page.mouse.move(sx + 60, sy + 40, { steps: 6 });
    await page.mouse.up();
    await h.waitFor('the pointer moved by the drag', () => {
      const p = x.pointer();
      return p.x === 260 && p.y === 240;
    }, { timeout: 5000, every: 25 });

    // A tap clicks; typing on the pad and through the text field types.
    const mark = rec.mark();
    await page.mouse.click(sx, sy);
    await pad.focus();
    await page.keyboard.type('ok');
    await page.keyboard.press('Enter');
    await page.getByLabel('Text').fill('Hello, pad!');
    await page.getByRole('button', { name: 'Type it' }).click();
    // (xev writes an event out when the next one comes, so the keys also close the click.)
    await h.waitFor('the text typed', () => rec.text(mark) === 'ok\nHello, pad!', { timeout: 5000, every: 25 });
    assert.deepStrictEqual(rec.buttons(mark), ['press 1', 'release 1']);
    assert.deepStrictEqual(x.pointer(), { x: 260, y: 240 });

    await page.getByRole('button', { name: 'Stop the session' }).click();
    await r.logLine(home, /remote: mouse and keyboard session closed \(ended from Orvel\)\n/);
    assert.strictEqual(await page.locator('#live-state').getAttribute('data-state'), 'off');
    assert.strictEqual(await pad.getAttribute('aria-disabled'), 'true');
  } finally {
    if (bg) await bg.stop();
    await rec.stop();
    await x.stop();
    if (home) home.cleanup();
  }
});

test('what an agent sends shows as text, never as markup', { skip: noBrowser }, async () => {
  const evil = '<img src=x onerror="document.title=\'owned\'"><b id="bold">Bold</b>&amp;';
  const id = await fakeMachine({
    name: evil,
    repos: [{ path: `/Users/me/${evil}`, name: evil, branch: evil, has_remote: true, github: `me/${evil}`, last_commit_message: evil, dirty: 1, unpushed: 0, claude_branches: 0, claude_made: false }],
    sessions: [{ id: 's1', key: 'steam:1', name: evil, source: 'steam', appid: 1, started_at: '2026-01-01T00:00:00Z', ended_at: '2026-01-01T01:02:03Z', seconds: 3723, open: false }],
  });
  // A disk's name goes to the plot's legend.
  await rpc('machine_report', { p_token: 'dc-fake', p_sample: { cpu: 1, disks: [{ name: evil, used: 1, total: 2 }] } });
  const page = await browser.page();
  let dialogs = 0;
  page.on('dialog', (d) => {
    dialogs++;
    d.dismiss();
  });
  for (const url of [`${h.serviceURL}/`, machineURL(id)]) {
    await page.goto(url);
    assert.strictEqual(await page.locator('main img, #bold').count(), 0, url);
    assert.ok((await page.textContent('main')).includes(evil), url);
    assert.notStrictEqual(await page.title(), 'owned');
  }
  assert.ok((await page.textContent('#machine-head h1')).includes(evil));
  assert.ok((await page.textContent('#chart-disk .u-legend')).includes(evil));
  assert.match(await page.textContent('#games'), /1h2m3s/);
  // What arrives while the page is open comes through the live updates, escaped the same way.
  await rpc('machine_repos_report', { p_token: 'dc-fake', p_repos: [{ path: '/x', name: `${evil}2`, has_remote: false, claude_branches: 0, claude_made: false }] });
  await page.locator('#projects th', { hasText: 'Bold</b>&amp;2' }).waitFor();
  assert.strictEqual(await page.locator('main img, #bold').count(), 0);
  assert.strictEqual(dialogs, 0);
});

test('the pages pass an accessibility check', { skip: noBrowser }, async () => {
  const id = await fakeMachine({
    name: 'Studio',
    repos: [{ path: '/Users/me/app', name: 'app', branch: 'main', head_sha: 'a'.repeat(40), has_remote: true, github: 'me/app', last_commit_message: 'Fix it', last_commit_at: '2026-01-01T00:00:00Z', dirty: 2, unpushed: 1, claude_branches: 0, claude_made: false }],
    sessions: [{ id: 's1', key: 'steam:1', name: 'A game', source: 'steam', appid: 1, started_at: '2026-01-01T00:00:00Z', ended_at: '2026-01-01T00:10:00Z', seconds: 600, open: true }],
  });
  const page = await browser.page();
  for (const [url, width] of [['/', 1280], [`/machines/${id}`, 1280], [`/machines/${id}`, 390], ['/pc', 390], ['/pc?code=ABCD-EFGH&for=mac', 1280]]) {
    await page.setViewportSize({ width, height: 900 });
    await page.goto(h.serviceURL + url);
    assert.deepStrictEqual(await b.axeProblems(page), [], `${url} at ${width} px`);
    // Nothing runs wider than a phone's screen.
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= width, `${url} is ${wide} px wide at ${width} px`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
});
