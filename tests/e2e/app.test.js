'use strict';
// The menu-bar app from its bundle layout. AppKit cannot load here, so the app runs its agent
// without a menu: start plan, login service, single copy and hand-over, and the way out.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

// No reset before each test: a reset in the middle of the app test would forget its machine.
h.useService(test, { reset: false });

const bundleID = 'app.orvel.agent';

// A property list as Apple's format defines it, read by Python's parser.
function readPlist(file) {
  const py = 'import json, plistlib, sys\nwith open(sys.argv[1], "rb") as f:\n    print(json.dumps(plistlib.load(f)))';
  return JSON.parse(execFileSync('python3', ['-c', py, file], { encoding: 'utf8' }));
}

function version() {
  const out = execFileSync(h.program, ['--version'], { encoding: 'utf8' });
  return out.match(/^Orvel Agent (\S+)\n$/)[1];
}


// waitFor, with the log in the message when it times out.
async function waitLog(home, what, fn, opts) {
  try {
    return await h.waitFor(what, fn, opts);
  } catch (e) {
    e.message += `\nagent.log:\n${home.log()}calls:\n${home.calls().join('\n')}`;
    throw e;
  }
}

// The end of a run, or a failure when it has not ended within ms.
async function ended(r, what, ms) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not end within ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([r.done, late]);
  } finally {
    clearTimeout(timer);
  }
}

function count(text, what) {
  return text.split(what).length - 1;
}

test('the build lays out the app bundle: the program and an Info.plist for a menu-bar app', () => {
  const exe = path.join(h.bundle, 'Contents', 'MacOS', 'OrvelAgent');
  assert.ok(fs.statSync(exe).mode & 0o111, 'executable');
  execFileSync('cmp', ['-s', exe, h.program]); // throws when they differ
  const info = readPlist(path.join(h.bundle, 'Contents', 'Info.plist'));
  assert.strictEqual(info.CFBundleIdentifier, bundleID);
  assert.strictEqual(info.CFBundleExecutable, 'OrvelAgent');
  assert.strictEqual(info.CFBundlePackageType, 'APPL');
  assert.strictEqual(info.LSUIElement, true); // no Dock icon
  // macOS compares dotted numbers; the revision that --version prints is kept in a key of ours.
  assert.match(info.CFBundleShortVersionString, /^\d+(\.\d+){0,2}$/);
  assert.match(info.CFBundleVersion, /^\d+(\.\d+){1,2}$/);
  assert.ok(info.CFBundleVersion.startsWith(`${info.CFBundleShortVersionString}.`));
  assert.strictEqual(info.OrvelRevision, version());
  assert.strictEqual(info.LSMinimumSystemVersion, '13.0');
  assert.strictEqual(info.NSAppSleepDisabled, true);
  // French, like the menu; without them macOS refuses the Apple events and the wake-on-LAN
  // broadcast without asking the owner.
  assert.match(info.NSAppleEventsUsageDescription, /Orvel Agent .*Musique et Spotify/);
  assert.match(info.NSLocalNetworkUsageDescription, /Orvel Agent réveille .*réseau local/);
  assert.strictEqual(info.CFBundleIconFile, 'AppIcon');
  assert.ok(fs.statSync(path.join(h.bundle, 'Contents', 'Resources', 'AppIcon.icns')).size > 0);
});

test('the app: start plan, login service, one copy at a time, hand-over to another copy, SIGTERM', async (t) => {
  // Not in a beforeEach hook: those run before every subtest too.
  await h.dev('POST', '/_dev/reset');
  const home = h.makeHome('app');
  const uid = process.getuid();
  const v = version();
  const plistPath = path.join(home.home, 'Library', 'LaunchAgents', 'app.orvel.agent.plist');
  const launchctl = () => home.calls().filter((c) => c.startsWith('launchctl '));
  const running = [];
  const start = (exe, args = []) => {
    const r = h.run(home, args, { exe });
    running.push(r);
    return r;
  };
  try {
    const first = h.bundleCopy(path.join(home.home, 'Applications'));
    const owner = start(first.exe);

    await t.test('a first start by the owner logs its plan, sets up the login service and links', async () => {
      await waitLog(home, 'the plan', () => home.log().includes(`app: ${first.bundle}, opened by the owner; plan ` +
        '{StopOther:false LockWait:3s WriteLaunchAgent:true LoadLaunchAgent:true LinkNow:true OfferMove:false}\n'));
      await waitLog(home, 'the login service', () => home.log().includes(`app: the LaunchAgent now starts ${first.exe} at login\n`));
      await waitLog(home, 'the menu-less line', () => /menu bar: no icon \(.+\); running in the background without one\n/.test(home.log()));

      assert.strictEqual(fs.statSync(plistPath).mode & 0o777, 0o644);
      assert.deepStrictEqual(readPlist(plistPath), {
        Label: 'app.orvel.agent',
        ProgramArguments: [first.exe, '--background'],
        RunAtLoad: true,
        KeepAlive: { SuccessfulExit: false },
        ThrottleInterval: 30,
        ProcessType: 'Interactive',
        AssociatedBundleIdentifiers: [readPlist(path.join(first.bundle, 'Contents', 'Info.plist')).CFBundleIdentifier],
        StandardOutPath: path.join(home.state, 'launchd.log'),
        StandardErrorPath: path.join(home.state, 'launchd.log'),
        EnvironmentVariables: { PATH: '/usr/bin:/bin:/usr/sbin:/sbin' },
      });
      assert.deepStrictEqual(launchctl(), [
        `launchctl bootout gui/${uid}/app.orvel.agent`,
        `launchctl bootstrap gui/${uid} ${plistPath}`,
      ]);

      // Not linked yet: the agent links at once, through the link page.
      const m = await waitLog(home, 'the code', async () => (await h.machines()).find((x) => x.user_code));
      const page = `${h.serviceURL}/pc?code=${m.user_code.slice(0, 4)}-${m.user_code.slice(4)}&for=mac`;
      await waitLog(home, 'the link page opened', () => home.calls().includes(`open ${page}`));
      await h.dev('POST', '/_dev/confirm', { code: m.user_code });
      await waitLog(home, 'the link stored', () => JSON.parse(home.stateFile()).paired === true, { timeout: 15000 });
    });

    await t.test('the threads of the running app carry their names', async (st) => {
      if (process.platform !== 'linux') {
        st.skip('thread names are read from /proc, which only Linux has');
        return;
      }
      const names = () => fs.readdirSync(`/proc/${owner.child.pid}/task`).map((id) => {
        try {
          return fs.readFileSync(`/proc/${owner.child.pid}/task/${id}/comm`, 'utf8').trim();
        } catch {
          return ''; // a thread that ended while we looked
        }
      });
      const want = ['report', 'projects', 'games', 'commands', 'control', 'socket', 'signals'];
      await waitLog(home, 'the named threads', () => want.every((n) => names().includes(n)));
    });

    await t.test('a second start of the same copy is answered "ok" and leaves with 0', async () => {
      const end = await ended(start(first.exe), 'the second start', 15000);
      assert.strictEqual(end.code, 0, end.stderr);
      const log = home.log();
      assert.ok(log.includes(`app: ${first.bundle}, opened by the owner; plan ` +
        '{StopOther:false LockWait:3s WriteLaunchAgent:false LoadLaunchAgent:false LinkNow:false OfferMove:false}\n'), log);
      assert.strictEqual(count(log, 'app: another copy is running; asked it to show itself\n'), 1);
      assert.doesNotMatch(log, /asked to step aside/);
      assert.strictEqual(owner.child.exitCode, null, 'the first copy runs on');
      assert.strictEqual(launchctl().length, 2, 'the login service was left alone');
    });

    await t.test('a start at login while the owner\'s copy runs leaves without asking', async () => {
      const end = await ended(start(first.exe, ['--background']), 'the start at login', 15000);
      assert.strictEqual(end.code, 0, end.stderr);
      const log = home.log();
      assert.ok(log.includes(`app: ${first.bundle}, started by launchd at login; plan ` +
        '{StopOther:false LockWait:5s WriteLaunchAgent:false LoadLaunchAgent:false LinkNow:false OfferMove:false}\n'), log);
      assert.strictEqual(count(log, 'app: another copy is already running; this one leaves\n'), 1);
      assert.strictEqual(count(log, 'asked it to show itself'), 1, 'no second show request');
      assert.strictEqual(owner.child.exitCode, null);
      assert.strictEqual(launchctl().length, 2);
    });

    const second = h.bundleCopy(path.join(home.dir, 'Downloads'));
    let taker;
    await t.test('a start of another copy takes over: "bye", then the lock within 10 seconds', async () => {
      taker = start(second.exe);
      await waitLog(home, 'the plan', () => home.log().includes(`app: ${second.bundle}, opened by the owner; plan ` +
        '{StopOther:true LockWait:10s WriteLaunchAgent:true LoadLaunchAgent:true LinkNow:false OfferMove:true}\n'));
      assert.ok(home.log().includes('app: the LaunchAgent runs another program; stopping it to take over\n'));
      // The owner's copy holds the lock through the whole wait, then is asked and steps aside.
      const gone = await ended(owner, "the owner's copy", 20000);
      assert.strictEqual(gone.code, 0, gone.stderr);
      assert.ok(home.log().includes(`app: asked to step aside (quit false, version ${JSON.stringify(v)}, program ${second.exe})\n`), home.log());
      const left = Date.now();
      await waitLog(home, 'the new copy in charge', () => home.log().includes(`app: the LaunchAgent now starts ${second.exe} at login\n`), { timeout: 10000 });
      assert.ok(Date.now() - left < 10000);
      const log = home.log();
      assert.ok(log.includes('app: the running copy steps aside for this one\n'));
      assert.ok(!log.includes('app: the other copy did not go; this one leaves'));
      assert.ok(log.indexOf('Orvel Agent stopping\n') < log.indexOf('app: the LaunchAgent now starts ' + second.exe));
      assert.strictEqual(taker.child.exitCode, null);
      assert.deepStrictEqual(readPlist(plistPath).ProgramArguments, [second.exe, '--background']);
      assert.deepStrictEqual(launchctl().slice(2), [
        `launchctl bootout gui/${uid}/app.orvel.agent`, // the service of the other program, stopped
        `launchctl bootout gui/${uid}/app.orvel.agent`,
        `launchctl bootstrap gui/${uid} ${plistPath}`,
      ]);
    });

    await t.test('SIGTERM ends the app with "Orvel Agent stopping" and 0 within 2 seconds', async (st) => {
      await waitLog(home, 'the menu line', () => count(home.log(), 'running in the background without one') === 2);
      const asked = Date.now();
      taker.child.kill('SIGTERM');
      const end = await ended(taker, 'the app after SIGTERM', 10000);
      const took = Date.now() - asked;
      st.diagnostic(`stopped ${took} ms after SIGTERM`);
      assert.strictEqual(end.code, 0, end.stderr);
      assert.match(home.log(), /Orvel Agent stopping\n$/);
      // The shutdown waits at most 2 seconds for the agent; the rest is margin for a busy machine.
      assert.ok(took < 2800, `took ${took} ms`);
    });
  } finally {
    for (const r of running) if (r.child.exitCode === null && r.child.signalCode === null) r.child.kill('SIGKILL');
    home.cleanup();
  }
});
