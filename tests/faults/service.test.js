'use strict';
// The service failing in every way it can: after each fault the agent goes on reporting, its
// state file stays whole, and the log keeps one short line per event.
const test = require('node:test');
const assert = require('node:assert');
const f = require('./lib');

f.useService(test);

async function faultHits(id) {
  const list = (await f.dev('GET', '/_dev/faults')).faults;
  return list.find((x) => x.id === id).hits;
}

function okAnswer(r) {
  try {
    return r.outcome === 'finished' && JSON.parse(r.answer).status === 'ok';
  } catch (_) {
    return false;
  }
}

// One background agent through one fault of machine_report (or of another function).
async function trial({ fault, fn = 'machine_report', remote = false, count = 1, after }) {
  const { home, token } = await f.linkedHome(`fault-${fault}-${fn}`);
  let bg;
  try {
    if (remote) assert.strictEqual((await f.run(home, ['--remote-on']).done).code, 0);
    const linked = f.readState(home);
    bg = f.run(home, ['--background']);
    await f.waitFor(`${fault}: a first report`, async () => (await f.reportsOf(token)).some(okAnswer), { timeout: 15000 });
    const set = (await f.dev('POST', '/_dev/faults', { fault, function: fn, token, count })).fault;
    await f.waitFor(`${fault}: the fault struck`, async () => (await faultHits(set.id)) > 0, { timeout: 15000 });
    const struck = await f.lastSeq();
    await after({ home, token, struck, linked });
    f.assertOneEventPerLine(assert, home);
    const end = await f.endsAfter(bg, 'SIGTERM');
    assert.strictEqual(end.code, 0, `${fault}: ${end.stderr}`);
    assert.ok(end.ms < 1000, `${fault}: ended ${end.ms} ms after SIGTERM`);
    return home.log();
  } catch (e) {
    e.message += `\n--- agent.log of the ${fault} trial:\n${home.log().slice(-3000)}`;
    throw e;
  } finally {
    if (bg && bg.child.exitCode === null && bg.child.signalCode === null) {
      bg.child.kill('SIGKILL');
      await bg.done;
    }
    home.cleanup();
  }
}

// The agent reports again after the fault, and still holds its link.
const goesOn = (fault, logged) => async ({ home, token, struck, linked }) => {
  await f.waitFor(`${fault}: a report after the fault`, async () => (await f.reportsOf(token, struck)).some(okAnswer),
    { timeout: 40000 });
  assert.deepStrictEqual(f.readState(home), linked, `${fault}: agent.json`);
  if (logged) assert.match(home.log(), logged, `${fault}: the failure in the log`);
};

test('every service fault: the agent goes on, agent.json stays valid, one line per event', async () => {
  await f.dev('POST', '/_dev/script', { function: 'machine_report', answers: [{ status: 'ok', interval: 1 }], repeat: true });
  const results = await Promise.allSettled([
    trial({ fault: 'http500', after: goesOn('http500', /report failed: machine_report: HTTP 500: XX000 fault: the database is down\\n2026\/01\/01 /) }),
    trial({ fault: 'garbage', after: goesOn('garbage', /report failed: machine_report: decoding answer: /) }),
    trial({ fault: 'huge', after: goesOn('huge', /report failed: machine_report: decoding answer: .*last read: /) }),
    // A reset of a kept-alive connection is retried once on a new one: reset that one too.
    trial({ fault: 'reset', count: 2, after: goesOn('reset', /report failed: machine_report: /) }),
    // Only this trial waits for real: the agent's own 20-second limit on a request.
    trial({ fault: 'slow', after: goesOn('slow', /report failed: machine_report: .*(timed out|[Tt]imeout)/) }),
    trial({ fault: 'unknown', fn: 'machine_commands_take', remote: true, after: goesOn('unknown on commands') }),
    trial({
      fault: 'unknown',
      after: async ({ home }) => {
        // The service forgot this Mac: the agent forgets the link and waits to be linked again.
        await f.waitFor('the link forgotten', () => home.stateFile() === '{}\n', { timeout: 15000 });
        await f.waitFor('not linked', () => /status: Not linked\n$/.test(home.log()), { timeout: 5000 });
      },
    }),
  ]);
  const failed = results.filter((r) => r.status === 'rejected').map((r) => r.reason.message);
  assert.deepStrictEqual(failed, []);
  const logs = results.map((r) => r.value);
  // The forged lines inside the faults' bodies never became lines of their own.
  for (const log of logs) {
    assert.doesNotMatch(log, /\n2026\/01\/01 00:00:00 /);
    assert.doesNotMatch(log, /\x1b/);
  }
});
