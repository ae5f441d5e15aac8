'use strict';
// The terminal link as the owner uses it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

h.useService(test);

test('--link shows the code, the owner confirms, the Mac is linked; again says so offline', async () => {
  const home = h.makeHome('link');
  try {
    const { code, end } = await h.link(home);
    assert.match(end.stdout, /^Linking this Mac to Orvel\.\n\n {4}Your code: {2}[A-Z]{4}-[A-Z]{4}\n\n/);
    assert.ok(end.stdout.includes('In Orvel on your phone, open Settings, My machines, Add a PC, and type the code.\n'));
    assert.ok(end.stdout.includes(`    ${h.serviceURL}/pc?code=${code}&for=mac\n\n`));
    assert.ok(end.stdout.includes('Waiting for you to type it. (Press Control-C to stop.)\n'));
    assert.match(end.stdout, /\nLinked\. This Mac now shows in Orvel as ".+", under My machines\.\n$/);
    const state = JSON.parse(home.stateFile());
    assert.strictEqual(state.device_code.length, 43);
    assert.strictEqual(state.paired, true);
    assert.ok(state.name);
    // The browser was opened once, on the link page.
    const opens = home.calls().filter((c) => c.startsWith('open '));
    assert.deepStrictEqual(opens, [`open ${h.serviceURL}/pc?code=${code}&for=mac`]);

    // Already linked: answered from the state file without the service.
    const before = (await h.dev('GET', '/_dev/requests')).requests.length;
    const again = await h.run(home, ['--link']).done;
    assert.strictEqual(again.code, 0);
    assert.strictEqual(again.stdout, `This Mac is already linked to Orvel as ${JSON.stringify(state.name)}.\n`);
    assert.strictEqual((await h.dev('GET', '/_dev/requests')).requests.length, before);
  } finally {
    home.cleanup();
  }
});

test('an expired code is replaced without opening the browser again', async () => {
  const home = h.makeHome('expire');
  try {
    const r = h.run(home, ['--link']);
    const first = await h.waitFor('the first code', () => r.out.stdout.match(/Your code: {2}([A-Z-]{9})/)?.[1]);
    await h.dev('POST', '/_dev/expire', { code: first });
    const second = await h.waitFor('a new code', () => {
      const all = [...r.out.stdout.matchAll(/Your code: {2}([A-Z-]{9})/g)];
      return all.length > 1 && all[1][1];
    });
    assert.notStrictEqual(second, first);
    assert.ok(r.out.stdout.includes('\nThat code ran out. Here is a new one.\n\n    Your code:  ' + second));
    await h.dev('POST', '/_dev/confirm', { code: second });
    const end = await r.done;
    assert.strictEqual(end.code, 0);
    assert.strictEqual(home.calls().filter((c) => c.startsWith('open ')).length, 1);
  } finally {
    home.cleanup();
  }
});

test('Control-C while waiting stops without a link', async () => {
  const home = h.makeHome('stop');
  try {
    const r = h.run(home, ['--link']);
    await h.waitFor('the code', () => r.out.stdout.includes('Waiting for you to type it.'));
    r.child.kill('SIGINT');
    const end = await r.done;
    assert.strictEqual(end.code, 1);
    assert.ok(end.stdout.endsWith('\nStopped. This Mac is not linked yet; run the same line again when you are ready.\n'));
    const state = JSON.parse(fs.readFileSync(path.join(home.state, 'agent.json'), 'utf8'));
    assert.strictEqual(state.paired, undefined);
  } finally {
    home.cleanup();
  }
});

test('a link that cannot be saved is an error, not "Linked"', async () => {
  const home = h.makeHome('nosave');
  try {
    // A folder where agent.json goes: it cannot be read (start afresh) nor replaced.
    const stateFile = path.join(home.state, 'agent.json');
    fs.mkdirSync(stateFile, { recursive: true });
    const r = h.run(home, ['--link']);
    const code = await h.waitFor('the code', () => r.out.stdout.match(/Your code: {2}([A-Z]{4}-[A-Z]{4})/)?.[1]);
    await h.dev('POST', '/_dev/confirm', { code: code.replace('-', '') });
    const end = await r.done;
    assert.strictEqual(end.code, 1);
    assert.ok(!end.stdout.includes('Linked.'), end.stdout);
    assert.ok(end.stderr.startsWith(`Orvel Agent could not save the link in ${stateFile}: replacing ${stateFile}: `),
      end.stderr);
    assert.match(home.log(), /could not read the saved state, starting afresh: reading .*agent\.json: not a regular file\n/);
    assert.deepStrictEqual(home.calls().filter((c) => c.startsWith('launchctl ')), []);
  } finally {
    home.cleanup();
  }
});
