'use strict';
// kill -9 at random points of link and forget cycles: agent.json is always the old file or the
// new one, and once a save has gone through no temporary file is left.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const f = require('./lib');

f.useService(test);

const CYCLES = 50;

// A state the agent may leave: nothing yet, a device code alone, a link, or a forgotten one.
function assertWhole(state, when) {
  if (state === null) return;
  const keys = Object.keys(state).sort().join(',');
  assert.ok(['', 'device_code', 'device_code,name,paired'].includes(keys), `${when}: agent.json is ${JSON.stringify(state)}`);
  if (state.device_code !== undefined) assert.match(state.device_code, /^[A-Za-z0-9_-]{43}$/, when);
  if (state.paired !== undefined) assert.strictEqual(state.paired, true, when);
}

function assertNoTemp(home, when) {
  assert.deepStrictEqual(f.tempFiles(home), [], `${when}: temporary files left after a save went through`);
}

// Runs the program; kills it with SIGKILL after `killAt` ms (when given) or lets it finish `done`.
async function step(home, args, { killAt, done }) {
  const r = f.run(home, args);
  if (killAt !== undefined) {
    await f.sleep(killAt);
    r.child.kill('SIGKILL');
    await r.done;
    return false;
  }
  await done(r);
  return true;
}

test(`${CYCLES} link and forget cycles under kill -9`, async () => {
  // Linking is confirmed at once, with a name; a report of a code the service does not know
  // gets "unknown", so the background agent forgets the link again.
  await f.dev('POST', '/_dev/script', { function: 'machine_pair_start', answers: [{ status: 'paired' }], repeat: true });
  await f.dev('POST', '/_dev/script', { function: 'machine_pair_poll', answers: [{ status: 'paired', extra: { name: 'Cycle' } }], repeat: true });
  const home = f.makeHome('kill');
  const rand = (n) => crypto.randomInt(n);
  let kills = 0;
  try {
    for (let i = 0; i < CYCLES; i++) {
      // Already linked (a forget that was killed first): --link saves nothing.
      const saves = !f.readState(home)?.paired;
      const killLink = rand(2) === 0;
      const linked = await step(home, ['--link'], {
        killAt: killLink ? rand(120) : undefined,
        done: async (r) => {
          const end = await r.done;
          assert.strictEqual(end.code, 0, `cycle ${i}: --link: ${end.stdout}${end.stderr}`);
        },
      });
      const afterLink = f.readState(home);
      assertWhole(afterLink, `cycle ${i} after --link`);
      if (linked) {
        assert.strictEqual(afterLink.paired, true, `cycle ${i}`);
        if (saves) assertNoTemp(home, `cycle ${i} after --link`);
      } else {
        kills++;
      }
      if (!(afterLink && afterLink.paired)) continue;

      const killForget = rand(2) === 0;
      const forgot = await step(home, ['--background'], {
        killAt: killForget ? rand(150) : undefined,
        done: async (r) => {
          await f.waitFor(`cycle ${i}: the link forgotten`, () => home.stateFile() === '{}\n', { timeout: 10000, every: 20 });
          const end = await f.endsAfter(r, 'SIGTERM');
          assert.strictEqual(end.code, 0);
        },
      });
      assertWhole(f.readState(home), `cycle ${i} after --background`);
      if (forgot) assertNoTemp(home, `cycle ${i} after --background`);
      else kills++;
    }
    // One last save that goes through sweeps what a kill may have left.
    await f.dev('POST', '/_dev/script/clear', {});
    await f.dev('POST', '/_dev/script', { function: 'machine_pair_start', answers: [{ status: 'paired' }], repeat: true });
    await f.dev('POST', '/_dev/script', { function: 'machine_pair_poll', answers: [{ status: 'paired', extra: { name: 'Cycle' } }], repeat: true });
    if (f.readState(home)?.paired) f.writeState(home, {});
    const end = await f.run(home, ['--link']).done;
    assert.strictEqual(end.code, 0, end.stdout + end.stderr);
    assertNoTemp(home, 'after the last --link');
    assert.ok(kills > 0, 'no kill landed');
  } finally {
    home.cleanup();
  }
});
