'use strict';
// The service's side of a live session as the pages drive it: which session is open (read from
// the commands that started and stopped it), and the signed input batches sent to it through the
// relay. The key never leaves devservice.

const { Relay } = require('../realtime');
const { batch } = require('../sign');

const MAX_EVENTS = 64;
const MAX_TEXT = 400;
const MAX_MESSAGE = 8192;
const SESSION_MS = 1800 * 1000;
const IDLE_MS = 300 * 1000;
const BUTTONS = ['l', 'r', 'm'];
const KEYS = ['enter', 'backspace', 'tab', 'escape', 'space', 'delete', 'up', 'down', 'left', 'right', 'home', 'end', 'pageup', 'pagedown'];

class BadInput extends Error {}

// One event from the page, checked and cut to what the agent takes.
function checkEvent(e) {
  if (!Array.isArray(e) || typeof e[0] !== 'string') throw new BadInput('an event is a list that starts with its name');
  const n = (v) => {
    if (typeof v !== 'number' || !Number.isFinite(v)) throw new BadInput('a movement is two numbers');
    return Math.max(-4800, Math.min(4800, Math.round(v)));
  };
  switch (e[0]) {
    case 'm':
    case 's':
      return [e[0], n(e[1]), n(e[2])];
    case 'c':
      if (!BUTTONS.includes(e[1])) throw new BadInput('a button is "l", "r" or "m"');
      return ['c', e[1]];
    case 'b':
      if (!BUTTONS.includes(e[1])) throw new BadInput('a button is "l", "r" or "m"');
      return ['b', e[1], e[2] ? 1 : 0];
    case 'k':
      if (!KEYS.includes(e[1])) throw new BadInput('unknown key');
      return ['k', e[1]];
    case 't':
      if (typeof e[1] !== 'string' || e[1] === '' || [...e[1]].length > MAX_TEXT) throw new BadInput(`a text is 1 to ${MAX_TEXT} characters`);
      return ['t', e[1]];
    case 'p':
      return ['p'];
    default:
      throw new BadInput('unknown event');
  }
}

class Live {
  constructor({ store, relay }) {
    this.store = store;
    this.relay = relay;
    this.sent = new Map(); // channel -> {counter, used}
  }

  // {state: "off" | "starting" | "active", channel?, key?, started?, error?}: the newest start or
  // stop decides; a stop counts from the moment it is queued.
  state(m) {
    for (let i = m.commands.length - 1; i >= 0; i--) {
      const c = m.commands[i];
      if (c.kind === 'remote_session_stop') return { state: 'off' };
      if (c.kind !== 'remote_session_start') continue;
      if (c.state !== 'finished') return { state: 'starting' };
      const r = c.result && typeof c.result === 'object' ? c.result : {};
      if (c.ok !== true || typeof r.channel !== 'string' || typeof r.key !== 'string') {
        return { state: 'off', error: `the session did not start: ${typeof r.message === 'string' ? r.message : 'no channel in the answer'}` };
      }
      const started = Date.parse(c.finishedAt);
      const s = this.sent.get(r.channel);
      const now = this.store.now();
      if (now - started >= SESSION_MS || now - (s ? s.used : started) >= IDLE_MS) return { state: 'off', error: 'the session ran out' };
      return { state: 'active', channel: r.channel, key: r.key, started };
    }
    return { state: 'off' };
  }

  // Signs events (a list from the page) as the next batch of the machine's session and
  // broadcasts it. Returns {counter, delivered} or throws BadInput.
  send(m, events) {
    const st = this.state(m);
    if (st.state !== 'active') throw new BadInput('no live session is open');
    if (!Array.isArray(events) || events.length === 0 || events.length > MAX_EVENTS) throw new BadInput(`a batch holds 1 to ${MAX_EVENTS} events`);
    const checked = events.map(checkEvent);
    const message = JSON.stringify(checked);
    if (Buffer.byteLength(message) > MAX_MESSAGE) throw new BadInput('the batch is too large');
    const s = this.sent.get(st.channel) ?? { counter: 0, used: st.started };
    s.counter += 1;
    s.used = this.store.now();
    this.sent.set(st.channel, s);
    const p = batch({ channel: st.channel, key: st.key, counter: s.counter, message });
    const delivered = this.relay.broadcast(Relay.topicOf(st.channel), 'i', p.text);
    return { counter: s.counter, delivered };
  }

  // Asks the agent to look for commands now, when a session is open.
  poke(m) {
    if (this.state(m).state !== 'active') return false;
    this.send(m, [['p']]);
    return true;
  }
}

module.exports = { Live, BadInput, checkEvent, KEYS };
