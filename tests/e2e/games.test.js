'use strict';
// A game started from a Steam library, seen by the background agent and reported as a play
// session once it has lasted a minute, across a restart of the agent.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

h.useService(test);

const appid = 4242;
const gameName = 'Lantern Keeper';

// A Steam folder where the agent looks for it, with one library (itself) and one installed game
// whose program is a copy of sleep. Returns the program's path.
function makeSteam(home) {
  const steam = path.join(home, 'Library', 'Application Support', 'Steam');
  const apps = path.join(steam, 'steamapps');
  const game = path.join(apps, 'common', gameName, 'bin');
  fs.mkdirSync(game, { recursive: true });
  fs.writeFileSync(path.join(apps, 'libraryfolders.vdf'),
    `"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"${steam}"\n\t\t"label"\t\t""\n` +
    `\t\t"apps"\n\t\t{\n\t\t\t"${appid}"\t\t"1048576"\n\t\t}\n\t}\n}\n`);
  fs.writeFileSync(path.join(apps, `appmanifest_${appid}.acf`),
    `"AppState"\n{\n\t"appid"\t\t"${appid}"\n\t"Universe"\t\t"1"\n\t"name"\t\t"${gameName}"\n` +
    `\t"StateFlags"\t\t"4"\n\t"installdir"\t\t"${gameName}"\n}\n`);
  const exe = path.join(game, 'lantern');
  fs.copyFileSync('/bin/sleep', exe);
  fs.chmodSync(exe, 0o755);
  return exe;
}

function savedSessions(home) {
  const p = path.join(home.state, 'games.json');
  return fs.existsSync(p) ? JSON.parse(fs.readFileSync(p, 'utf8')) : {};
}

// The games loop looks every 30 seconds and sends a session once it has lasted 60, so the session
// first seen at 30 s goes out at the look at 90 s at the soonest: the restart falls in between.
test('a play session is sent once it has lasted a minute, and survives a restart of the agent', async () => {
  const home = h.makeHome('games');
  let game;
  try {
    await h.link(home);
    const { device_code: token } = JSON.parse(home.stateFile());
    const exe = makeSteam(home.home);
    game = spawn(exe, ['600'], { cwd: path.dirname(exe), stdio: 'ignore' });

    // First run: the game is seen twice (at about 30 and 60 seconds), then the agent stops.
    const first = h.run(home, ['--background']);
    let open;
    try {
      open = await h.waitFor('a session of 30 seconds in games.json', () => {
        const s = savedSessions(home).open;
        return s && s.length === 1 && s[0].seconds >= 30 && s[0];
      }, { timeout: 80000, every: 250 });
    } finally {
      first.child.kill('SIGTERM');
      assert.strictEqual((await first.done).code, 0);
    }
    assert.match(home.log(), /games: 1 Steam library with 1 game\(s\), 0 Epic game\(s\) installed\n/);
    assert.match(home.log(), /games: running: Lantern Keeper\n/);
    assert.match(open.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepStrictEqual({ ...open, id: '', started_at: '', ended_at: '', seconds: 0 },
      { id: '', key: `steam:${appid}`, name: gameName, source: 'steam', appid, started_at: '', ended_at: '', seconds: 0, open: true });
    // Shorter than a minute: nothing sent yet.
    const sent = async () => (await h.machines()).find((m) => m.device_code === token).sessions;
    assert.deepStrictEqual(await sent(), []);

    // A session that ended in an earlier run and was never acknowledged waits in the file too.
    const earlier = { id: '0b6f3c2e-9d1a-4c5b-8e7f-a1b2c3d4e5f6', key: `steam:${appid}`, name: gameName,
      source: 'steam', appid, started_at: '2024-05-01T20:00:00Z', ended_at: '2024-05-01T21:02:03Z', seconds: 3723, open: false };
    const file = path.join(home.state, 'games.json');
    const saved = JSON.parse(fs.readFileSync(file, 'utf8'));
    fs.writeFileSync(file, JSON.stringify({ ...saved, done: [earlier] }), { mode: 0o600 });

    // Second run: the game is seen again within two minutes, so the same session goes on and is
    // sent at the first look, beside the earlier one.
    const second = h.run(home, ['--background']);
    let got;
    try {
      got = await h.waitFor('the sessions at the service', async () => {
        const s = await sent();
        return s.length >= 2 && s;
      }, { timeout: 45000, every: 250 });
      await h.waitFor('the sessions file after the send', () => !savedSessions(home).done);
    } finally {
      second.child.kill('SIGTERM');
      assert.strictEqual((await second.done).code, 0);
    }
    assert.strictEqual(got.length, 2, JSON.stringify(got));
    assert.deepStrictEqual(got[0], earlier);
    const now = got[1];
    assert.strictEqual(now.id, open.id);
    assert.strictEqual(now.started_at, open.started_at);
    assert.strictEqual(now.open, true);
    assert.ok(now.seconds >= 60, JSON.stringify(now));
    assert.strictEqual(now.seconds, Math.floor((Date.parse(now.ended_at) - Date.parse(now.started_at)) / 1000));
    assert.deepStrictEqual({ ...now, ended_at: '', seconds: 0 }, { ...open, ended_at: '', seconds: 0 });
    // One request, one batch; only the ended session is logged as sent.
    const reqs = (await h.dev('GET', '/_dev/requests?function=machine_game_sessions_report')).requests;
    assert.strictEqual(reqs.length, 1);
    assert.deepStrictEqual(Object.keys(JSON.parse(reqs[0].body)), ['p_sessions', 'p_token']);
    assert.match(home.log(), /games: sent Lantern Keeper, 1h2m3s\n/);
    assert.doesNotMatch(home.log(), /games: sent Lantern Keeper, 1m/);
    // The acknowledged session is gone from the file; the open one stays, for the next run.
    const after = savedSessions(home);
    assert.strictEqual(after.open.length, 1);
    assert.strictEqual(after.open[0].id, open.id);
    assert.ok(after.open[0].seconds >= 60);
  } finally {
    if (game) game.kill('SIGKILL');
    home.cleanup();
  }
});

// A machine asleep leaves the agent stopped; without a sleep signal the two-minute rule alone
// must keep the pause out of the play time. The agent is stopped (SIGSTOP) for more than two
// minutes while the game runs, then continued: two sessions, the pause in neither. The games
// loop's clock cannot be driven from outside the program, so this one waits for real (about four
// minutes).
test('a pause of more than two minutes while a game runs gives two sessions, the pause in neither', async () => {
  const home = h.makeHome('games-pause');
  let game;
  try {
    await h.link(home);
    const { device_code: token } = JSON.parse(home.stateFile());
    const exe = makeSteam(home.home);
    game = spawn(exe, ['900'], { cwd: path.dirname(exe), stdio: 'ignore' });
    const agent = h.run(home, ['--background']);
    let first, stoppedAt, continuedAt, got;
    try {
      // Seen for a minute: looks at about 30, 60 and 90 seconds.
      first = await h.waitFor('a session of a minute in games.json', () => {
        const s = savedSessions(home).open;
        return s && s.length === 1 && s[0].seconds >= 60 && s[0];
      }, { timeout: 150000, every: 250 });
      process.kill(agent.child.pid, 'SIGSTOP');
      stoppedAt = Date.now();
      await h.sleep(125000);
      continuedAt = Date.now();
      process.kill(agent.child.pid, 'SIGCONT');
      // The first look after the pause ends the first session (sent at once) and opens a second.
      got = await h.waitFor('the ended session at the service and a new one in games.json', async () => {
        const sent = (await h.machines()).find((m) => m.device_code === token).sessions;
        const ended = sent.filter((s) => !s.open);
        const next = (savedSessions(home).open || []).filter((s) => s.id !== first.id);
        return ended.length && next.length && { ended, next };
      }, { timeout: 120000, every: 250 });
    } catch (e) {
      e.message += `\nagent.log:\n${home.log()}`;
      throw e;
    } finally {
      process.kill(agent.child.pid, 'SIGCONT');
      agent.child.kill('SIGTERM');
      assert.strictEqual((await agent.done).code, 0);
    }
    assert.strictEqual(got.ended.length, 1, JSON.stringify(got.ended));
    const [ended] = got.ended;
    const [next] = got.next;
    assert.strictEqual(ended.id, first.id);
    assert.strictEqual(ended.started_at, first.started_at);
    // The first ends at its last sighting before the stop; the second starts after it.
    assert.ok(Date.parse(ended.ended_at) <= stoppedAt, `${ended.ended_at} after the stop`);
    assert.strictEqual(ended.seconds, Math.floor((Date.parse(ended.ended_at) - Date.parse(ended.started_at)) / 1000));
    assert.ok(ended.seconds < 120, JSON.stringify(ended));
    assert.ok(Date.parse(next.started_at) >= continuedAt - 1000, `${next.started_at} before the continue`);
    assert.notStrictEqual(next.id, ended.id);
    assert.strictEqual(next.key, `steam:${appid}`);
  } finally {
    if (game) game.kill('SIGKILL');
    home.cleanup();
  }
});
