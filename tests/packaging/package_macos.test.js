// scripts/package-macos on real Mach-O files: small executables and dylibs linked here by clang
// and ld64.lld with Homebrew-style install names, read back with LLVM's otool, install_name_tool
// and lipo (first on PATH as otool, install_name_tool and lipo, as on a Mac). codesign, xcrun and
// ditto are recording stand-ins, so the signing order and arguments are checked, not the
// signatures (a Mac run proves those).
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const script = path.join(root, 'scripts', 'package-macos');
const app = 'Orvel Agent.app';

function onPath(name) {
  const r = spawnSync('sh', ['-c', `command -v "${name}"`], { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : '';
}
// An LLVM tool by its plain name, its versioned name, or in LLVM's own folders.
function llvmTool(name) {
  const found = onPath(name);
  if (found) return found;
  const dirs = fs.existsSync('/usr/lib') ? fs.readdirSync('/usr/lib').filter((d) => /^llvm-\d+$/.test(d)) : [];
  dirs.sort((a, b) => Number(b.slice(5)) - Number(a.slice(5)));
  for (const d of dirs) {
    const p = path.join('/usr/lib', d, 'bin', name);
    if (fs.existsSync(p)) return p;
  }
  return '';
}

const tools = {
  clang: onPath('clang'),
  ld: llvmTool('ld64.lld'),
  otool: llvmTool('llvm-otool'),
  int: llvmTool('llvm-install-name-tool'),
  lipo: llvmTool('llvm-lipo'),
};
const missing = Object.entries(tools).filter(([, v]) => !v).map(([k]) => k);
let skip = false;
if (missing.length) {
  skip = `needs ${missing.join(', ')} (scripts/setup installs clang, lld and llvm)`;
  if (process.env.ORVEL_REQUIRE_ALL === '1') {
    test('everything these tests need is installed', () => assert.fail(skip));
  }
  console.log(`# skipping: ${skip}`);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-package-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));
const bin = path.join(work, 'bin');
const calls = path.join(work, 'calls');
const sysroot = path.join(work, 'root');

// Recording stand-ins: one line per call, the program and its arguments joined by tabs.
function recorder(name, body = '') {
  fs.writeFileSync(path.join(bin, name),
    `#!/bin/sh\n{ printf '%s' "${name}"; for a in "$@"; do printf '\\t%s' "$a"; done; echo; } >>"${calls}"\n${body}\n`,
    { mode: 0o755 });
}
if (!skip) {
  fs.mkdirSync(bin);
  fs.symlinkSync(tools.otool, path.join(bin, 'otool'));
  fs.symlinkSync(tools.int, path.join(bin, 'install_name_tool'));
  fs.symlinkSync(tools.lipo, path.join(bin, 'lipo'));
  recorder('codesign');
  // xcrun fails when asked to: the notarization failure case.
  recorder('xcrun', 'if [ -n "$XCRUN_FAILS" ]; then exit 1; fi');
  recorder('ditto', 'for last; do :; done; : >"$last"');
}

function run(args, env = {}) {
  const r = spawnSync('bash', [script, ...args], {
    encoding: 'utf8',
    env: { ...process.env, PATH: `${bin}:${process.env.PATH}`, ORVEL_PACKAGE_SYSROOT: sysroot, ...env },
  });
  return { status: r.status, out: r.stdout + r.stderr };
}
function callLines() {
  return fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8').trim().split('\n').map((l) => l.split('\t')) : [];
}

// ---- Mach-O fixtures

let n = 0;
function object(source, arch = 'arm64', minos = '13') {
  const c = path.join(work, `s${n}.c`);
  const o = path.join(work, `s${n++}.o`);
  fs.writeFileSync(c, source);
  execFileSync(tools.clang, ['-target', `${arch}-apple-macos${minos}`, '-c', c, '-o', o]);
  return o;
}
// Every link takes a stand-in of the system's libSystem (ld64.lld wants its lazy-binding helper).
const libSystem = {};
function link(out, args, { arch = 'arm64', minos = '13.0', system = true } = {}) {
  fs.mkdirSync(path.dirname(out), { recursive: true });
  if (system && !libSystem[arch]) {
    libSystem[arch] = link(path.join(work, `system-${arch}`, 'libSystem.B.dylib'), ['-dylib', '-install_name',
      '/usr/lib/libSystem.B.dylib', object('void binder(void) __asm__("dyld_stub_binder"); void binder(void){}', arch)],
    { arch, system: false });
  }
  execFileSync(tools.ld, ['-arch', arch, '-platform_version', 'macos', minos, minos, '-headerpad_max_install_names', ...args,
    ...(system ? [libSystem[arch]] : []), '-o', out]);
  return out;
}
// A dylib with an install name; placed in the sysroot at that name unless `at` says where.
function dylib(installName, { deps = [], symbol, at, arch } = {}) {
  const file = at || path.join(sysroot, installName.replace(/^@rpath/, '/opt/homebrew/lib'));
  const src = `${deps.map((d) => `int ${d.symbol}(void);`).join('')} int ${symbol}(void){return ${deps.map((d) => `${d.symbol}()+`).join('')}0;}`;
  return {
    installName,
    symbol,
    file: link(file, ['-dylib', '-install_name', installName, object(src, arch), ...deps.map((d) => d.file)], { arch }),
  };
}
function executable(out, deps, { rpaths = [], arch, minos } = {}) {
  const src = `${deps.map((d) => `int ${d.symbol}(void);`).join('')} int main(void){return ${deps.map((d) => `${d.symbol}()+`).join('')}0;}`;
  const args = [object(src, arch, minos ? minos.split('.')[0] : undefined), ...deps.map((d) => d.file)];
  for (const r of rpaths) args.push('-rpath', r);
  return link(out, args, { arch, minos });
}
// What otool says a file loads, its id and search paths.
function loads(file, cmd = 'LC_LOAD_DYLIB') {
  const out = execFileSync(tools.otool, ['-l', file], { encoding: 'utf8' });
  const res = [];
  let cur = '';
  for (const line of out.split('\n')) {
    const m = line.match(/^\s+cmd (\S+)/);
    if (m) cur = m[1];
    const v = line.match(/^\s+(?:name|path) (.*) \(offset \d+\)$/);
    if (v && cur === cmd) res.push(v[1]);
  }
  return res;
}
function plist(minos = '13.0') {
  const p = path.join(work, `Info-${minos}.plist`);
  fs.writeFileSync(p, fs.readFileSync(path.join(root, 'packaging', 'macos', 'Info.plist.in'), 'utf8')
    .replace('@ORVEL_MACOS_MIN@', minos).replace(/@[A-Z_]+@/g, '1.0'));
  return p;
}

let fx;
test.before(() => {
  if (skip) return;
  // The system's own libraries (libSystem comes with every link): never bundled.
  const framework = dylib('/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation', {
    symbol: 'cf', at: path.join(work, 'system', 'CoreFoundation'),
  });
  const b = dylib('/opt/homebrew/opt/b/lib/libb.1.dylib', { symbol: 'b' });
  const a = dylib('/opt/homebrew/opt/a/lib/liba.3.dylib', { symbol: 'a', deps: [b] });
  const r = dylib('@rpath/libr.dylib', { symbol: 'r' }); // in sysroot /opt/homebrew/lib
  const gone = dylib('/opt/homebrew/opt/gone/lib/libgone.dylib', { symbol: 'g', at: path.join(work, 'nowhere', 'libgone.dylib') });
  fx = { framework, a, b, r, gone };
});

test('packaging: every library the program needs goes into the bundle, under @rpath', { skip }, async (t) => {
  const cases = [
    {
      name: 'a dylib that needs another dylib',
      deps: () => [fx.a],
      frameworks: ['liba.3.dylib', 'libb.1.dylib'],
      exeLoads: ['@rpath/liba.3.dylib', '/usr/lib/libSystem.B.dylib'],
      check: (c) => {
        assert.deepStrictEqual(loads(path.join(c, 'Frameworks', 'liba.3.dylib')),
          ['@rpath/libb.1.dylib', '/usr/lib/libSystem.B.dylib']);
        assert.deepStrictEqual(loads(path.join(c, 'Frameworks', 'liba.3.dylib'), 'LC_ID_DYLIB'), ['@rpath/liba.3.dylib']);
      },
    },
    {
      name: 'a dylib already under @rpath, found through the build machine\'s search path',
      deps: () => [fx.r],
      rpaths: ['/opt/homebrew/lib'],
      frameworks: ['libr.dylib'],
      exeLoads: ['@rpath/libr.dylib', '/usr/lib/libSystem.B.dylib'],
    },
    {
      name: 'a system library and a system framework stay where they are',
      deps: () => [fx.framework],
      frameworks: [],
      exeLoads: ['/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation', '/usr/lib/libSystem.B.dylib'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const dir = fs.mkdtempSync(path.join(work, 'case-'));
      const exe = executable(path.join(dir, 'build', 'OrvelAgent'), c.deps(), { rpaths: c.rpaths || [] });
      const r = run(['--exe', exe, '--plist', plist(), '--out', path.join(dir, 'out')]);
      assert.strictEqual(r.status, 0, r.out);
      const contents = path.join(dir, 'out', app, 'Contents');
      const fw = path.join(contents, 'Frameworks');
      assert.deepStrictEqual(fs.existsSync(fw) ? fs.readdirSync(fw).sort() : [], c.frameworks);
      const bundled = path.join(contents, 'MacOS', 'OrvelAgent');
      assert.deepStrictEqual(loads(bundled), c.exeLoads);
      // The bundle's folder, and the app where the owner keeps it for the Terminal install's
      // copy of the program; the build machine's search paths are gone.
      assert.deepStrictEqual(loads(bundled, 'LC_RPATH'),
        ['@executable_path/../Frameworks', '/Applications/Orvel Agent.app/Contents/Frameworks']);
      assert.ok(fs.existsSync(path.join(contents, 'Resources', 'AppIcon.icns')));
      assert.ok(fs.existsSync(path.join(contents, 'Info.plist')));
      if (c.check) c.check(contents);
      assert.strictEqual(run(['--check', path.join(dir, 'out', app)]).status, 0);
      // Nothing of the staging folder is left.
      assert.deepStrictEqual(fs.readdirSync(path.join(dir, 'out')), [app]);
    });
  }

  await t.test('a dylib that is not on this machine: a clear error and nothing written', () => {
    const dir = fs.mkdtempSync(path.join(work, 'case-'));
    const exe = executable(path.join(dir, 'build', 'OrvelAgent'), [fx.a, fx.gone]);
    const r = run(['--exe', exe, '--plist', plist(), '--out', path.join(dir, 'out')]);
    assert.notStrictEqual(r.status, 0);
    assert.match(r.out, /OrvelAgent needs \/opt\/homebrew\/opt\/gone\/lib\/libgone\.dylib, which is not on this machine/);
    assert.deepStrictEqual(fs.readdirSync(path.join(dir, 'out')), []);
  });
});

test('the bundle check: names what points outside the system and the bundle', { skip }, async (t) => {
  // A bundle laid out by copying the program alone, as the build does.
  function bundleOf(exe, minos = '13.0') {
    const b = fs.mkdtempSync(path.join(work, 'bundle-')) + '/' + app;
    fs.mkdirSync(path.join(b, 'Contents', 'MacOS'), { recursive: true });
    fs.copyFileSync(exe, path.join(b, 'Contents', 'MacOS', 'OrvelAgent'));
    fs.copyFileSync(plist(minos), path.join(b, 'Contents', 'Info.plist'));
    return b;
  }
  const dir = fs.mkdtempSync(path.join(work, 'check-'));
  const homebrew = executable(path.join(dir, 'a'), [fx.a], { rpaths: ['@executable_path/../Frameworks'] });
  const clean = executable(path.join(dir, 'c'), [fx.framework], { rpaths: ['@executable_path/../Frameworks'] });
  const unbundled = executable(path.join(dir, 'r'), [fx.r], { rpaths: ['@executable_path/../Frameworks'] });
  const noRpath = executable(path.join(dir, 'n'), []);
  const old = executable(path.join(dir, 'o'), [], { rpaths: ['@executable_path/../Frameworks'], minos: '12.0' });
  const cleanX86 = executable(path.join(dir, 'cx'), [], { rpaths: ['@executable_path/../Frameworks'], arch: 'x86_64' });
  const universal = path.join(dir, 'u');
  execFileSync(tools.lipo, ['-create', clean, cleanX86, '-output', universal]);

  const cases = [
    { name: 'a Homebrew path', exe: homebrew, err: /Contents\/MacOS\/OrvelAgent: loads \/opt\/homebrew\/opt\/a\/lib\/liba\.3\.dylib, which is neither the system's nor in the bundle/ },
    { name: 'an @rpath library missing from Frameworks', exe: unbundled, err: /loads @rpath\/libr\.dylib, which is not in Contents\/Frameworks/ },
    { name: 'no search path into the bundle', exe: noRpath, err: /no LC_RPATH @executable_path\/\.\.\/Frameworks/ },
    { name: 'a minimum macOS other than the plist\'s', exe: old, err: /minimum macOS 12\.0, Info\.plist says 13\.0/ },
    { name: 'one architecture where two were asked for', exe: clean, archs: 'arm64;x86_64', err: /architectures arm64, expected arm64 x86_64/ },
    { name: 'a universal program with the system\'s libraries only', exe: universal, archs: 'arm64;x86_64' },
    { name: 'the system\'s libraries only', exe: clean, archs: 'arm64' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const r = run(['--check', bundleOf(c.exe), ...(c.archs ? ['--archs', c.archs] : [])]);
      if (c.err) {
        assert.notStrictEqual(r.status, 0, r.out);
        assert.match(r.out, c.err);
      } else {
        assert.strictEqual(r.status, 0, r.out);
      }
    });
  }
});

test('signing: inside out, hardened runtime, timestamp, entitlements; then notarization', { skip }, async (t) => {
  const dir = fs.mkdtempSync(path.join(work, 'sign-'));
  const exe = executable(path.join(dir, 'build', 'OrvelAgent'), [fx.a]);
  const identity = 'Developer ID Application: Someone (TEAM123456)';

  await t.test('with an identity and a notary profile', () => {
    fs.rmSync(calls, { force: true });
    const out = path.join(dir, 'out1');
    const r = run(['--exe', exe, '--plist', plist(), '--out', out],
      { ORVEL_SIGN_IDENTITY: identity, ORVEL_NOTARY_PROFILE: 'orvel-notary' });
    assert.strictEqual(r.status, 0, r.out);
    assert.ok(!r.out.includes(identity), 'the identity is never printed');
    const c = callLines();
    const signs = c.filter((l) => l[0] === 'codesign');
    assert.deepStrictEqual(signs.map((l) => path.basename(l[l.length - 1])), ['liba.3.dylib', 'libb.1.dylib', app]);
    for (const l of signs) {
      assert.deepStrictEqual(l.slice(1, 7), ['--force', '--options', 'runtime', '--timestamp', '--sign', identity]);
    }
    const ent = signs[2][signs[2].indexOf('--entitlements') + 1];
    assert.ok(ent, 'the app is signed with the entitlements');
    assert.match(fs.readFileSync(ent, 'utf8'), /<key>com\.apple\.security\.automation\.apple-events<\/key>\s*<true\/>/);
    assert.ok(!signs[0].includes('--entitlements'));
    const rest = c.slice(signs.length).map((l) => l.slice(0, 3).join(' '));
    assert.deepStrictEqual(rest, ['ditto -c -k', 'xcrun notarytool submit', 'xcrun stapler staple']);
    const submit = c[signs.length + 1];
    assert.ok(submit.includes('--wait'));
    assert.deepStrictEqual(submit.slice(submit.indexOf('--keychain-profile'), submit.indexOf('--keychain-profile') + 2), ['--keychain-profile', 'orvel-notary']);
    assert.ok(fs.existsSync(path.join(out, app, 'Contents', 'MacOS', 'OrvelAgent')));
  });

  await t.test('without an identity: ad hoc, without the runtime or a timestamp, not notarized', () => {
    fs.rmSync(calls, { force: true });
    const r = run(['--exe', exe, '--plist', plist(), '--out', path.join(dir, 'out2')]);
    assert.strictEqual(r.status, 0, r.out);
    const c = callLines();
    assert.deepStrictEqual(c.map((l) => l[0]), ['codesign', 'codesign', 'codesign']);
    // The hardened runtime's library validation would refuse frameworks without a Team ID.
    for (const l of c) assert.deepStrictEqual(l.slice(1, 4), ['--force', '--sign', '-']);
  });

  await t.test('a failed notarization writes no bundle', () => {
    const out = path.join(dir, 'out3');
    const r = run(['--exe', exe, '--plist', plist(), '--out', out],
      { ORVEL_SIGN_IDENTITY: identity, ORVEL_NOTARY_PROFILE: 'p', XCRUN_FAILS: '1' });
    assert.notStrictEqual(r.status, 0);
    assert.match(r.out, /notarization failed/);
    assert.deepStrictEqual(fs.readdirSync(out), []);
  });

  await t.test('notarization without an identity is refused', () => {
    const r = run(['--exe', exe, '--plist', plist(), '--out', path.join(dir, 'out4')], { ORVEL_NOTARY_PROFILE: 'p' });
    assert.notStrictEqual(r.status, 0);
    assert.match(r.out, /notarization needs ORVEL_SIGN_IDENTITY/);
  });
});
