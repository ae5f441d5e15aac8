'use strict';
// The menu-bar app against a real Objective-C object system: GNUstep's AppKit under Xvfb, with
// the test shim preloaded (see shim.c). One owner's session from the first start to the
// uninstall; each step is checked against the program's log, devservice's record, the shim's
// report and the pasteboard read back. Run through tests/gnustep/run, which builds the shim.
const test = require('node:test');
const assert = require('node:assert');
const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('../e2e/harness');

const shim = process.env.ORVEL_GNUSTEP_SHIM;
const STEP = 20000; // the longest a step may take

h.useService(test, { reset: false });

function runTool(cmd, args, env) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { env, timeout: 10000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} ${args.join(' ')}: ${err.message} ${stderr}`));
      else resolve(stdout);
    });
  });
}

// Xvfb on a display it picks itself.
async function startX() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const display = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdio[3].on('data', (d) => {
      buf += d;
      if (buf.includes('\n')) resolve(`:${buf.trim()}`);
    });
    child.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}: ${err}`)));
  });
  return { child, display };
}

function stop(child) {
  if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

// The shim's report: one JSON object a line.
function events(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// The end of a run, or null when it has not ended within a step's time.
async function ended(r) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), STEP); });
  try {
    return await Promise.race([r.done, late]);
  } finally {
    clearTimeout(timer);
  }
}


test('an owner\'s session of the menu-bar app under GNUstep', { timeout: 90000 }, async (t) => {
  assert.ok(shim && fs.existsSync(shim), 'ORVEL_GNUSTEP_SHIM names the built shim');
  await h.dev('POST', '/_dev/reset');
  const home = h.makeHome('gnustep');
  const report = path.join(home.dir, 'shim.jsonl');
  const control = path.join(home.dir, 'shim.fifo');
  await runTool('mkfifo', [control]);
  const { bundle, exe } = h.bundleCopy(path.join(home.home, 'Downloads'));
  const started = [];
  let x;
  let app;
  let seen = 0; // report lines already looked at by the step checks
  const ev = () => events(report);

  // Waits for a report event that matches; only events after the last one found count. A
  // failure the shim reported ends the wait at once.
  async function expect(what, match, { timeout = STEP } = {}) {
    const until = Date.now() + timeout;
    for (;;) {
      const all = ev();
      const failed = all.find((e) => e.ev === 'fail');
      let why = failed && `the shim failed the run: ${failed.what}`;
      if (!why) {
        for (let i = seen; i < all.length; ++i) {
          if (match(all[i])) {
            seen = i + 1;
            return all[i];
          }
        }
        if (Date.now() > until) why = `timed out waiting for ${what}`;
      }
      if (why) {
        throw new Error(`${why}\nshim report:\n${all.map((x) => JSON.stringify(x)).join('\n')}\n` +
          `agent.log:\n${home.log()}\nstderr:\n${app ? app.out.stderr : ''}`);
      }
      await h.sleep(50);
    }
  }
  // The steps build on each other: after a failed one the rest are skipped.
  let broken = null;
  async function step(name, fn) {
    if (broken) return t.test(name, { skip: `"${broken}" failed` }, () => {});
    return t.test(name, async (st) => {
      try {
        await fn(st);
      } catch (e) {
        broken = name;
        throw e;
      }
    });
  }
  const waitLog = (what, fn) => h.waitFor(what, () => fn(home.log()), { timeout: STEP }).catch((e) => {
    e.message += `\nagent.log:\n${home.log()}`;
    throw e;
  });
  const command = (c) => fs.writeFileSync(control, `${c}\n`);
  const env = () => ({ ...home.env, DISPLAY: x.display, ORVEL_SHIM_REPORT: report, ORVEL_SHIM_CONTROL: control });

  // The alert's window has the keyboard: the pointer goes over it (no window manager here, so
  // the focus follows the pointer) and the key is pressed there.
  async function press(key) {
    const e = { ...process.env, DISPLAY: x.display };
    const ids = (await runTool('xdotool', ['search', '--onlyvisible', '--pid', String(app.child.pid), '--name', ''], e))
      .split('\n').filter(Boolean);
    assert.ok(ids.length > 0, 'a visible window of the program');
    const win = ids[ids.length - 1];
    await runTool('xdotool', ['mousemove', '--window', win, '20', '20'], e);
    await runTool('xdotool', ['windowfocus', '--sync', win], e).catch(() => {});
    await runTool('xdotool', ['key', '--clearmodifiers', key], e);
  }

  // An alert the program shows, answered with a key; resolves with the alert's record.
  async function alert(title, key, result) {
    // GNUstep makes an alert's window only inside runModal, so the program finds none to raise;
    // a level it does set must be the floating one (the shim checks that).
    const a = await expect(`the alert "${title}"`, (e) => e.ev === 'alert');
    assert.strictEqual(a.title, title);
    if (a.buttons.length >= 2) assert.strictEqual(a.buttons[a.buttons.length - 1].key, '\x1b', 'Escape on the last button');
    // Let the panel come up before the key.
    await h.sleep(300);
    await press(key);
    const end = await expect(`the end of "${title}"`, (e) => e.ev === 'alertEnd');
    assert.strictEqual(end.result, result, `the answer to "${title}"`);
    return a;
  }

  try {
    x = await startX();
    started.push(x.child);
    // GNUstep's notification and pasteboard servers, started here so that they end with the
    // test (started by the program, they would outlive it).
    for (const server of ['gdnc', 'gpbs']) {
      started.push(spawn(server, ['--no-fork'], { env: env(), stdio: 'ignore' }));
    }

    app = h.run(home, [], { exe, env: { ...env(), LD_PRELOAD: shim } });
    started.push(app.child);

    await step('the interface is built on the real classes', async () => {
      const menu = await expect('the menu on the status item', (e) => e.ev === 'statusMenu');
      assert.strictEqual(menu.items, 16);
      const setUp = ev().slice(0, seen);
      const one = (name) => {
        const found = setUp.filter((e) => e.ev === name);
        assert.strictEqual(found.length, 1, `one ${name} in ${JSON.stringify(setUp)}`);
        return found[0];
      };
      assert.strictEqual(one('dlopen').path, '/System/Library/Frameworks/AppKit.framework/AppKit');
      assert.strictEqual(one('activationPolicy').value, 1);
      assert.strictEqual(one('statusItem').length, -1);
      assert.strictEqual(one('button').image, 'NSImage', 'the drawn icon was read');
      assert.strictEqual(one('template').value, 1);
      assert.strictEqual(one('scaling').value, 0);
      assert.ok(!setUp.some((e) => e.ev === 'buttonTitle' || e.ev === 'systemSymbol'), 'no fallback');
      await waitLog('the icon line', (l) => l.includes('menu bar: icon shown\n'));
      assert.match(home.log(), /plan \{StopOther:false LockWait:3s WriteLaunchAgent:true LoadLaunchAgent:true LinkNow:true OfferMove:true\}\n/);
    });

    await step('the move offer, declined with Escape', async () => {
      const a = await alert('Mettre Orvel Agent dans le dossier Applications ?', 'Escape', 1001);
      assert.deepStrictEqual(a.buttons.map((b) => b.title), ['Mettre dans Applications', 'Plus tard']);
      assert.ok(fs.existsSync(exe), 'the app stays where it is');
    });

    let code;
    await step('the code alert: "Copier" puts the code on the pasteboard', async () => {
      const m = await h.waitFor('the code on devservice', async () => (await h.machines()).find((x) => x.user_code), { timeout: STEP });
      code = `${m.user_code.slice(0, 4)}-${m.user_code.slice(4)}`;
      const a = await alert('Relier ce Mac à Orvel', 'Return', 1000);
      assert.ok(a.message.startsWith(`Ton code :   ${code}\n\n`), a.message);
      assert.deepStrictEqual(a.buttons.map((b) => b.title), ['Copier', 'Ouvrir la page', 'Fermer']);
      const copied = await expect('the copy', (e) => e.ev === 'copied');
      assert.deepStrictEqual(copied, { ev: 'copied', text: code, type: 'public.utf8-plain-text', ok: true });
      command('paste');
      const pb = await expect('the pasteboard read back', (e) => e.ev === 'pasteboard');
      assert.strictEqual(pb.text, code);
    });

    await step('linked while the code alert is open: the alert is aborted and "C\'est relié" follows', async () => {
      command('choose 5'); // "Afficher le code…"
      await expect('the code alert again', (e) => e.ev === 'alert' && e.title === 'Relier ce Mac à Orvel');
      await h.dev('POST', '/_dev/confirm', { code: code.replace('-', '') });
      await expect('the abort', (e) => e.ev === 'abortModal');
      const end = await expect('the aborted alert', (e) => e.ev === 'alertEnd');
      assert.strictEqual(end.result, -1001);
      const a = await alert("C'est relié", 'Return', 1000);
      assert.deepStrictEqual(a.buttons.map((b) => b.title), ['OK']);
      const m = (await h.machines()).find((x) => x.paired);
      assert.ok(m, 'devservice has the machine paired');
      assert.ok(a.message.includes(`« ${m.name} »`), a.message);
      assert.strictEqual(JSON.parse(home.stateFile()).paired, true);
    });

    await step('remote control on, then the accessibility alert', async () => {
      command('choose 9');
      await alert('Autoriser le contrôle à distance depuis Orvel ?', 'Return', 1000);
      await alert('Une dernière autorisation pour la souris et le clavier', 'Escape', 1001);
      const remote = JSON.parse(fs.readFileSync(path.join(home.state, 'remote.json'), 'utf8'));
      assert.strictEqual(remote.enabled, true);
      command('menu');
      const menu = await expect('the menu', (e) => e.ev === 'menu');
      assert.strictEqual(menu.items[9].state, 1, 'the remote switch is checked');
    });

    await step('the menu\'s will-open and the reopen call', async () => {
      await h.waitFor('the first report', async () => (await h.machines()).some((m) => m.reports && m.reports.length > 0), { timeout: STEP });
      command('open');
      await expect('the menu opened', (e) => e.ev === 'menuOpened' && e.by === 'driver');
      await expect('the tooltip of the linked status', (e) => e.ev === 'tooltip' && e.value === 'Orvel Agent : Connecté à Orvel');
      command('menu');
      const menu = await expect('the menu', (e) => e.ev === 'menu');
      const m = (await h.machines()).find((x) => x.paired);
      const byTag = menu.items; // by position, which is the tag
      assert.strictEqual(menu.items.length, 16);
      menu.items.forEach((it, i) => { if (!it.sep) assert.strictEqual(it.tag, i, `the tag of item ${i}`); });
      assert.strictEqual(byTag[0].title, 'Connecté à Orvel');
      assert.strictEqual(byTag[0].enabled, false);
      assert.strictEqual(byTag[2].title, `Dans Orvel : ${m.name}`);
      assert.strictEqual(byTag[4].hidden, true, '"Relier ce Mac…" hidden once linked');
      assert.strictEqual(byTag[5].hidden, true);
      assert.strictEqual(byTag[9].state, 1);
      for (const i of [3, 8, 11, 14]) assert.strictEqual(byTag[i].sep, true);
      command('reopen');
      const r = await expect('the reopen answer', (e) => e.ev === 'reopen');
      assert.strictEqual(r.answer, 0);
      await expect('the menu opened by the show', (e) => e.ev === 'menuOpened' && e.by === 'click');
    });

    await step('a second copy asks the first to show itself', async () => {
      const second = h.run(home, [], { exe, env: env() });
      started.push(second.child);
      const end = await ended(second);
      assert.ok(end, 'the second copy ended');
      assert.strictEqual(end.code, 0, end.stderr);
      await waitLog('the hand-over line', (l) => l.includes('app: another copy is running; asked it to show itself\n'));
      await expect('the menu opened by the show', (e) => e.ev === 'menuOpened' && e.by === 'click');
    });

    await step('an Objective-C exception in a menu call is logged with its name and reason', async () => {
      command('raise a drill of the shim');
      await expect('armed', (e) => e.ev === 'armed');
      command('open');
      await waitLog('the panic line', (l) => l.includes('menu bar: panic in menuWillOpen: ShimDrillException: a drill of the shim\n'));
    });

    let logBefore = '';
    await step('uninstall: the Trash and the closing alert, then the app quits', async () => {
      logBefore = home.log(); // the uninstall removes the log with the rest of the state
      command('choose 13');
      await alert('Désinstaller Orvel Agent ?', 'Return', 1000);
      const trash = await expect('the move to the Trash', (e) => e.ev === 'trash');
      assert.deepStrictEqual(trash, { ev: 'trash', path: bundle, ok: true });
      assert.ok(fs.existsSync(path.join(home.home, '.Trash', 'Orvel Agent.app')));
      const a = await alert('Orvel Agent est désinstallé', 'Return', 1000);
      assert.ok(a.message.startsWith("Orvel Agent est désinstallé et l'app est dans la corbeille."), a.message);
      const end = await ended(app);
      assert.ok(end, 'the app ended');
      assert.strictEqual(end.code, 0, end.stderr);
      assert.ok(!fs.existsSync(path.join(home.state, 'agent.json')), 'the link is forgotten');
      assert.ok(!fs.existsSync(path.join(home.home, 'Library', 'LaunchAgents', 'app.orvel.agent.plist')));
      assert.ok(home.calls().some((c) => c.startsWith('launchctl bootout')), home.calls().join('\n'));
    });

    await t.test('nothing went wrong under the real runtime', (st) => {
      const all = ev();
      st.diagnostic(`${all.filter((e) => e.ev === 'nopool' && !e.ours).length} warnings without a pool from GNUstep's own calls`);
      assert.deepStrictEqual(all.filter((e) => e.ev === 'fail').map((e) => e.what), []);
      assert.deepStrictEqual(all.filter((e) => e.ev === 'nopool' && e.ours), []);
      assert.deepStrictEqual(all.filter((e) => e.ev === 'exception' && e.name !== 'ShimDrillException').map((e) => `${e.name}: ${e.reason}`), []);
      const panics = logBefore.split('\n').filter((l) => l.includes('panic'));
      assert.strictEqual(panics.length, 1, panics.join('\n'));
    });
  } finally {
    for (const c of started.reverse()) stop(c);
    if (process.env.ORVEL_GNUSTEP_KEEP) console.log(`kept ${home.dir}`); else home.cleanup();
  }
});
