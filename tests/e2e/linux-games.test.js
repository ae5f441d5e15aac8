'use strict';
// The Linux program's games on a Deck-like home: a Proton game and a native game (on an SD card's
// library) run through Steam's launcher, and a non-Steam shortcut, each seen as one game with its
// own name. The system bus is pointed at nothing: the sleep watch fails once, and the two-minute
// rule alone holds.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const h = require('./harness');

const buildDir = process.env.ORVEL_LINUX_BUILD_DIR || path.join(h.root, 'build', 'dev-linux');
const program = path.join(buildDir, 'orvel-agent');
const missing = [];
if (!fs.existsSync(program)) missing.push(`the dev-linux build (${program})`);
if (spawnSync('bash', ['--version']).error) missing.push('bash');
const skip = h.skipUnlessInstalled(missing);

h.useService(test);

function manifest(dir, appid, name, installdir) {
  fs.mkdirSync(path.join(dir, 'steamapps'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'steamapps', `appmanifest_${appid}.acf`),
    `"AppState"\n{\n\t"appid"\t\t"${appid}"\n\t"name"\t\t"${name}"\n\t"installdir"\t\t"${installdir}"\n}\n`);
}

function copySleep(p) {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.copyFileSync('/bin/sleep', p);
  fs.chmodSync(p, 0o755);
  return p;
}

// A binary shortcuts.vdf with one shortcut (the id written as Steam writes it, 32 bits).
function shortcuts(appid, name) {
  const id = Buffer.alloc(4);
  id.writeUInt32LE(appid);
  return Buffer.concat([Buffer.from('\0shortcuts\0\0' + '0\0\x02appid\0', 'latin1'), id,
    Buffer.from(`\x01AppName\0${name}\0\x01Exe\0"/opt/heroic"\0\x08\x08\x08`, 'latin1')]);
}

// Steam's launch marker process with the game's program started under it (as Wine shows a
// Windows game, its first argument may be the game's own path). Its own process group.
function launch(markerArgs, game, argv0) {
  return spawn('bash', ['-c', '(exec -a "$GAME0" "$GAME" 900) & read x', ...markerArgs], {
    env: { ...process.env, GAME: game, GAME0: argv0 }, stdio: ['pipe', 'ignore', 'ignore'], detached: true,
  });
}

test('a Proton game, a native game on an SD card and a shortcut: three games, one session each', { skip }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-linux-games-'));
  const home = path.join(dir, 'home');
  const state = path.join(home, '.local', 'state', 'orvel-agent');
  const steam = path.join(home, '.local', 'share', 'Steam');
  const card = path.join(dir, 'run', 'media', 'mmcblk0p1');
  const common = path.join(steam, 'steamapps', 'common');
  fs.mkdirSync(path.join(home, '.steam'), { recursive: true });
  manifest(steam, 7780001, 'Proton Lantern', 'ProtonLantern');
  manifest(card, 7780002, 'Native Lantern', 'NativeLantern');
  fs.writeFileSync(path.join(steam, 'steamapps', 'libraryfolders.vdf'),
    `"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"${steam}"\n\t}\n\t"1"\n\t{\n\t\t"path"\t\t"${card}"\n\t}\n}\n`);
  fs.symlinkSync(steam, path.join(home, '.steam', 'steam'));
  fs.mkdirSync(path.join(steam, 'userdata', '42', 'config'), { recursive: true });
  fs.writeFileSync(path.join(steam, 'userdata', '42', 'config', 'shortcuts.vdf'), shortcuts(2999178469, 'Lantern (Heroic)'));

  const env = { ...process.env, HOME: home, TZ: 'UTC', DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${path.join(dir, 'no-bus')}` };
  for (const k of ['ORVEL_AGENT_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME']) delete env[k];
  const who = { env, home, state };
  const log = () => fs.readFileSync(path.join(state, 'agent.log'), 'utf8');
  const wrapper = [path.join(steam, 'ubuntu12_32', 'reaper'), 'SteamLaunch'];
  const runtime = [path.join(steam, 'ubuntu12_32', 'steam-launch-wrapper'), '--',
    path.join(common, 'SteamLinuxRuntime_sniper', '_v2-entry-point'), '--verb=waitforexitandrun', '--'];
  const protonExe = path.join(common, 'ProtonLantern', 'Lantern.exe');
  const native = copySleep(path.join(card, 'steamapps', 'common', 'NativeLantern', 'bin', 'lantern'));
  const heroic = copySleep(path.join(dir, 'Games', 'Heroic', 'Lantern', 'lantern'));
  const chains = [];
  let bg;
  try {
    const r = h.run(who, ['--link'], { exe: program });
    const code = await h.waitFor('the code', () => (r.out.stdout.match(/Your code: {2}([A-Z]{4}-[A-Z]{4})/) || [])[1]);
    await h.dev('POST', '/_dev/confirm', { code: code.replace('-', '') });
    assert.strictEqual((await r.done).code, 0);

    chains.push(launch([...wrapper, 'AppId=7780001', '--', ...runtime, path.join(common, 'Proton 8.0', 'proton'),
      'waitforexitandrun', protonExe], copySleep(path.join(common, 'Proton 8.0', 'files', 'bin', 'wine64-preloader')),
    `Z:${protonExe.replace(/\//g, '\\')}`));
    chains.push(launch([...wrapper, 'AppId=7780002', '--', ...runtime, native], native, native));
    chains.push(launch([...wrapper, 'AppId=2999178469', '--', heroic], heroic, heroic));

    bg = h.run(who, ['--background'], { exe: program });
    const open = await h.waitFor('three sessions in games.json', () => {
      const p = path.join(state, 'games.json');
      const s = fs.existsSync(p) && JSON.parse(fs.readFileSync(p, 'utf8')).open;
      return s && s.length >= 3 && s;
    }, { timeout: 80000, every: 250 });
    const seen = open.map((s) => `${s.key} ${s.name}`).sort();
    assert.deepStrictEqual(seen, ['steam:2999178469 Lantern (Heroic)', 'steam:7780001 Proton Lantern',
      'steam:7780002 Native Lantern']);
    // The link of ~/.steam/steam is the same folder: two libraries, each read once.
    assert.match(log(), /games: 2 Steam libraries with 2 game\(s\), 0 Epic game\(s\) installed\n/);
    assert.match(log(), /games: not watching for sleep: /);
  } finally {
    if (bg) {
      bg.child.kill('SIGTERM');
      await bg.done;
    }
    for (const c of chains) {
      try { process.kill(-c.pid, 'SIGKILL'); } catch (_) { /* gone */ }
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
