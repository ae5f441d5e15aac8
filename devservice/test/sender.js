'use strict';
// The service's side of a live session, played by the official realtime JavaScript client: joins
// a channel through devservice and broadcasts payloads on it.
//
// As a module:
//   const { openSender } = require('devservice/test/sender.js');
//   const s = await openSender({ url, channel, apikey?, vsn?, self? });
//   await s.send('i', { c: 1, m: '[["p"]]', h: '...' });
//   await s.sendInput({ key, counter: 1, events: [['m', 5, 0]] });   // signed, event "i"
//   s.received   // broadcasts this client received: [{event, payload}]
//   await s.close();
//
// As a program (for tests in other languages):
//   node devservice/test/sender.js --url http://127.0.0.1:PORT --channel NAME [--apikey KEY]
//        [--vsn 1.0.0|2.0.0]
// prints "joined" once subscribed, then reads one JSON object per input line and broadcasts it:
//   {"event": "i", "payload": {...}}                       as given
//   {"input": {"key": "...", "counter": 1, "events": [...]}} signed (also "message",
//                                                          "signature", "escape")
// printing "sent" (or "error: ...") for each line; it leaves the channel when its input ends.

const path = require('node:path');
const WebSocket = require('ws');
const { RealtimeClient } = require('@supabase/realtime-js');

const { batch } = require(path.join(__dirname, '..', 'lib', 'sign'));
const { DEFAULT_APIKEY } = require(path.join(__dirname, '..', 'lib', 'server'));

// Joins `channel` (without the "realtime:" prefix) and resolves once subscribed.
async function openSender({ url, channel, apikey = DEFAULT_APIKEY, vsn, self = false, timeout = 10000 }) {
  const options = { params: { apikey }, transport: WebSocket, timeout };
  if (vsn) options.vsn = vsn;
  const client = new RealtimeClient(`${url.replace(/\/+$/, '')}/realtime/v1`, options);
  const ch = client.channel(channel, { config: { broadcast: { self, ack: false } } });
  const received = [];
  ch.on('broadcast', { event: '*' }, (m) => received.push({ event: m.event, payload: m.payload }));
  await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`could not join ${channel} in time`)), timeout + 1000);
    ch.subscribe((status, err) => {
      if (status === 'SUBSCRIBED') {
        clearTimeout(t);
        resolve();
      } else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT' || status === 'CLOSED') {
        clearTimeout(t);
        reject(new Error(`joining ${channel}: ${status}${err ? ` (${err.message})` : ''}`));
      }
    });
  });
  return {
    client,
    channel: ch,
    received,
    // Broadcasts payload (a JSON object) under the event name.
    async send(event, payload) {
      // Without ack the relay sends no reply, so the push's reply timer only keeps node alive.
      const r = await ch.send({ type: 'broadcast', event, payload }, { timeout: 1 });
      if (r !== 'ok') throw new Error(`broadcast: ${r}`);
    },
    // Signs an input batch for this channel and broadcasts it as event "i".
    async sendInput(opts) {
      const p = batch({ channel, ...opts });
      await this.send(opts.event ?? 'i', p.object);
      return p;
    },
    async close() {
      // The client's own removeAllChannels()/disconnect() leave timers of up to 50 seconds that
      // keep node alive; leave the channel, drop the pending one, and close the socket below.
      await ch.unsubscribe();
      const inner = client.socketAdapter && client.socketAdapter.socket;
      if (typeof client._cancelPendingDisconnect === 'function' && inner && typeof inner.disconnect === 'function') {
        client._cancelPendingDisconnect();
        await new Promise((resolve) => inner.disconnect(resolve));
      } else {
        await client.removeAllChannels();
        await client.disconnect();
      }
    },
  };
}

async function main(argv) {
  const o = {};
  for (let i = 0; i < argv.length; i += 2) o[argv[i].replace(/^--/, '')] = argv[i + 1];
  if (!o.url || !o.channel) {
    process.stderr.write('usage: sender.js --url URL --channel NAME [--apikey KEY] [--vsn VSN]\n');
    process.exit(2);
  }
  let s;
  try {
    s = await openSender({ url: o.url, channel: o.channel, apikey: o.apikey ?? DEFAULT_APIKEY, vsn: o.vsn });
  } catch (e) {
    process.stdout.write(`error: ${e.message}\n`);
    process.exit(1);
  }
  process.stdout.write('joined\n');
  const rl = require('node:readline').createInterface({ input: process.stdin });
  let chain = Promise.resolve();
  rl.on('line', (line) => {
    if (line.trim() === '') return;
    chain = chain.then(async () => {
      try {
        const msg = JSON.parse(line);
        if (msg.input) await s.sendInput(msg.input);
        else await s.send(msg.event, msg.payload);
        process.stdout.write('sent\n');
      } catch (e) {
        process.stdout.write(`error: ${e.message}\n`);
      }
    });
  });
  rl.on('close', () => {
    chain.then(() => s.close()).then(() => process.exit(0));
  });
}

if (require.main === module) main(process.argv.slice(2));

module.exports = { openSender };
