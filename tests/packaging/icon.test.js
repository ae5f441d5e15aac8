// The app icon in packaging/macos is the program's own drawing at every size of an .icns, as
// `scripts/icon --icns` writes it with icnsutils' png2icns.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const buildDir = process.env.ORVEL_BUILD_DIR || path.join(root, 'build', 'dev');
const iconDump = path.join(buildDir, 'src', 'icon', 'icon_dump');
const committed = path.join(root, 'packaging', 'macos', 'AppIcon.icns');

const has = (name) => spawnSync('sh', ['-c', `command -v ${name}`]).status === 0;
const missing = ['png2icns', 'icns2png'].filter((t) => !has(t));
if (!fs.existsSync(iconDump)) missing.push(`${iconDump} (build the dev preset)`);
let skip = false;
if (missing.length) {
  skip = `needs ${missing.join(', ')}`;
  if (process.env.ORVEL_REQUIRE_ALL === '1') test('everything these tests need is installed', () => assert.fail(skip));
  console.log(`# skipping: ${skip}`);
}

test('AppIcon.icns holds the drawing at 16 to 1024 pixels and matches the code', { skip }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-icon-'));
  try {
    const fresh = path.join(dir, 'AppIcon.icns');
    execFileSync(iconDump, ['--app', dir]);
    const sizes = [16, 32, 48, 128, 256, 512, 1024];
    execFileSync('png2icns', [fresh, ...sizes.map((s) => path.join(dir, `icon_${s}.png`))], { stdio: 'ignore' });
    assert.ok(fs.readFileSync(fresh).equals(fs.readFileSync(committed)),
      'packaging/macos/AppIcon.icns is not the current drawing: run scripts/icon --icns');
    const listing = execFileSync('icns2png', ['-l', committed], { encoding: 'utf8' });
    for (const s of sizes) assert.match(listing, new RegExp(`\\b${s}x${s} 32-bit icon`));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
