'use strict';
// The audit file through the whole chain: a command sent from the owner's page, the agent's
// answer to the service, and the line the agent added for it, read back with --remote-log.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const h = require('./harness');
const r = require('./lib-remote');

h.useService(test);

// A POST as the owner's machine page makes it: JSON, from the page's own origin.
function fromPage(machineId, kind, args) {
  const url = new URL(h.serviceURL);
  const body = JSON.stringify(args ? { kind, args } : { kind });
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: url.port, method: 'POST', path: `/machines/${encodeURIComponent(machineId)}/commands`,
      headers: { host: url.host, origin: h.serviceURL, 'content-type': 'application/json' },
    }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${res.statusCode} ${text}`))));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('a command from the owner page, its answer and its audit line', async () => {
  const { home, token } = await r.linkedHome('remote-audit');
  const env = r.withoutDisplay(home.env);
  let bg;
  try {
    assert.strictEqual((await r.runOnce(home, ['--remote-on'], env)).code, 0);
    await r.fastIntervals();
    bg = r.background(home, env);
    await r.logLine(home, /remote: remote control from Orvel is allowed on this machine\n/);

    const m = (await h.machines()).find((x) => x.device_code === token);
    const sent = await fromPage(m.machine_id, 'media', { action: 'play_pause' });
    const answer = await r.finished(token, sent.id);
    const unsupported = { error: 'unsupported', message: 'not available on this system' };
    assert.deepStrictEqual([answer.p_ok, answer.p_result], [false, unsupported]);
    // Forged text from the service: one short line all the same.
    const forged = await r.queue(token, 'media\n\x1b[2J', { action: 'x\r\n\u2028' + 'y'.repeat(100000) });
    await r.finished(token, forged);
    assert.strictEqual((await bg.stop()).code, 0);
    bg = null;

    const file = path.join(home.state, 'remote-audit.jsonl');
    assert.strictEqual(fs.statSync(file).mode & 0o777, 0o600);
    const lines = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean);
    assert.strictEqual(lines.length, 2, lines.join('\n'));
    const rec = JSON.parse(lines[0]);
    assert.deepStrictEqual([rec.event, rec.id, rec.kind, JSON.parse(rec.args), rec.code, rec.message, rec.prev],
      ['command', sent.id, 'media', { action: 'play_pause' }, 'unsupported', 'not available on this system', '']);
    assert.ok(lines[1].length < 4096);
    assert.doesNotMatch(lines[1], /[\x00-\x1f]/);

    const log = await r.runOnce(home, ['--remote-log'], env);
    assert.strictEqual(log.code, 0, log.stdout + log.stderr);
    const out = log.stdout.split('\n').filter(Boolean);
    assert.strictEqual(out.length, 3, log.stdout);
    assert.match(out[0], new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d command media \\{"action":"play_pause"\\} \\(id ${sent.id}\\): unsupported: not available on this system$`));
    assert.match(out[1], /command media\\n\\x1b\[2J /);
    assert.match(out[2], /^The record holds: 2 lines, each chained to the one before/);

    // An edited line breaks the chain at the line after it.
    fs.writeFileSync(file, lines[0].replace('play_pause', 'next') + '\n' + lines[1] + '\n');
    const broken = await r.runOnce(home, ['--remote-log'], env);
    assert.strictEqual(broken.code, 1);
    assert.match(broken.stdout, /The record does not hold at line 2: it does not follow line 1 \(a line was changed or removed\)/);

    // Uninstall takes it with the other files.
    await r.runOnce(home, ['--uninstall'], env);
    assert.ok(!fs.existsSync(file));
  } finally {
    if (bg) await bg.stop();
    home.cleanup();
  }
});
