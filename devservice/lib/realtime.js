'use strict';
// The realtime relay at /realtime/v1/websocket: Phoenix channel frames, protocol 1.0.0 (one JSON
// object per text message) and 2.0.0 (JSON arrays [join_ref, ref, topic, event, payload], and
// binary user broadcasts), joins, heartbeats, broadcasts relayed to the other members of a topic.

const { WebSocketServer } = require('ws');

const KEEP_FRAMES = 1000;
const KEEP_CLOSED = 100;
const MAX_MESSAGE = 1 << 20;

// Binary frame kinds of protocol 2.0.0.
const KIND_PUSH = 3; // client -> server user broadcast
const KIND_BROADCAST = 4; // server -> client user broadcast
const ENC_BINARY = 0;
const ENC_JSON = 1;

const q = (v) => (v === undefined || v === null ? 'null' : JSON.stringify(v));

class Relay {
  constructor({ apikey, log = () => {}, now = Date.now }) {
    this.apikey = apikey;
    this.log = log;
    this.now = now;
    this.wss = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE, perMessageDeflate: false });
    this.seq = 0;
    this.reset();
  }

  reset() {
    this.generation = (this.generation ?? 0) + 1;
    for (const c of this.connections?.values() ?? []) c.ws.terminate();
    this.connections = new Map(); // id -> connection (open)
    this.closed = []; // recently closed connections, for inspection
    this.joinMode = 'ok'; // "ok", "ignore" (no reply), "refuse" (error reply)
    this.refuseReason = 'join refused';
  }

  close() {
    for (const c of this.connections.values()) c.ws.terminate();
    this.wss.close();
  }

  // ---- connection set-up ----

  handleUpgrade(req, socket, head, url) {
    const key = url.searchParams.get('apikey');
    const vsn = url.searchParams.get('vsn') ?? '1.0.0';
    const refuse = (status, body) => {
      const text = JSON.stringify(body);
      socket.end(`HTTP/1.1 ${status} ${status === 401 ? 'Unauthorized' : 'Bad Request'}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`);
      return `${status}`;
    };
    if (!key) return refuse(401, { message: 'No API key found in request' });
    if (key !== this.apikey) return refuse(401, { message: 'Invalid API key' });
    if (vsn !== '1.0.0' && vsn !== '2.0.0') return refuse(400, { message: `unsupported protocol version ${vsn}` });
    this.wss.handleUpgrade(req, socket, head, (ws) => this.open(ws, vsn, req));
    return '101';
  }

  open(ws, vsn, req) {
    const c = {
      id: ++this.seq,
      generation: this.generation,
      ws,
      vsn,
      remote: `${req.socket.remoteAddress}:${req.socket.remotePort}`,
      openedAt: new Date(this.now()).toISOString(),
      closedAt: null,
      topics: new Map(), // topic -> {joinRef, self, ack, joinedAt}
      frames: [], // frames received, decoded
      sent: 0,
    };
    this.connections.set(c.id, c);
    this.log(`realtime: connection ${c.id} opened (vsn ${vsn}, ${c.remote})`);
    ws.on('message', (data, isBinary) => this.receive(c, data, isBinary));
    ws.on('close', (code) => {
      c.closedAt = new Date(this.now()).toISOString();
      c.closeCode = code;
      this.connections.delete(c.id);
      if (c.generation !== this.generation) return; // from before a reset
      this.closed.push(c);
      if (this.closed.length > KEEP_CLOSED) this.closed.shift();
      this.log(`realtime: connection ${c.id} closed (${code})`);
    });
    ws.on('error', () => {});
  }

  // ---- frames ----

  decode(c, data, isBinary) {
    if (isBinary) {
      if (c.vsn !== '2.0.0') return null;
      return decodePush(Buffer.from(data));
    }
    const text = data.toString('utf8');
    const v = JSON.parse(text);
    if (c.vsn === '2.0.0') {
      if (!Array.isArray(v) || v.length !== 5) throw new Error('a frame must be a list of five');
      const [join_ref, ref, topic, event, payload] = v;
      return { join_ref, ref, topic, event, payload };
    }
    if (v === null || typeof v !== 'object' || Array.isArray(v)) throw new Error('a frame must be an object');
    return { join_ref: v.join_ref, ref: v.ref, topic: v.topic, event: v.event, payload: v.payload };
  }

  // msg: {topic, event, ref, join_ref, payloadText}; a user broadcast to a 2.0.0 client goes
  // binary, as the hosted service sends it.
  encode(c, msg) {
    if (c.vsn === '2.0.0') {
      if (msg.userBroadcast) return encodeBroadcast(msg.topic, msg.userBroadcast.event, msg.userBroadcast.payloadText, msg.userBroadcast.binary);
      return `[${q(msg.join_ref)},${q(msg.ref)},${q(msg.topic)},${q(msg.event)},${msg.payloadText}]`;
    }
    // Keys in name order, as the hosted service writes them; join_ref only when there is one.
    const jr = msg.join_ref === undefined || msg.join_ref === null ? '' : `"join_ref":${q(msg.join_ref)},`;
    return `{"event":${q(msg.event)},${jr}"payload":${msg.payloadText},"ref":${q(msg.ref)},"topic":${q(msg.topic)}}`;
  }

  sendTo(c, msg) {
    if (c.ws.readyState !== c.ws.OPEN) return false;
    if (msg.userBroadcast && msg.userBroadcast.binary && c.vsn !== '2.0.0') return false;
    c.ws.send(this.encode(c, msg));
    c.sent++;
    return true;
  }

  reply(c, m, status, response = {}) {
    this.sendTo(c, {
      topic: m.topic,
      event: 'phx_reply',
      ref: m.ref ?? null,
      join_ref: m.join_ref ?? null,
      payloadText: JSON.stringify({ response, status }), // name order, as the hosted service writes it
    });
  }

  receive(c, data, isBinary) {
    let m;
    try {
      m = this.decode(c, data, isBinary);
    } catch (e) {
      this.log(`realtime: connection ${c.id}: unreadable frame (${e.message})`);
      return;
    }
    if (!m) return;
    const logged = { at: new Date(this.now()).toISOString(), topic: m.topic, event: m.event, ref: m.ref ?? null, join_ref: m.join_ref ?? null, payload: m.payload, binary: !!isBinary };
    if (m.binaryPayload) logged.payload = { event: m.payload.event, bytes: m.binaryPayload.length };
    c.frames.push(logged);
    if (c.frames.length > KEEP_FRAMES) c.frames.shift();

    if (m.topic === 'phoenix' && m.event === 'heartbeat') {
      this.reply(c, m, 'ok');
      return;
    }
    switch (m.event) {
      case 'phx_join':
        this.join(c, m);
        return;
      case 'phx_leave':
        if (c.topics.has(m.topic)) {
          const t = c.topics.get(m.topic);
          c.topics.delete(m.topic);
          this.reply(c, m, 'ok');
          this.sendTo(c, { topic: m.topic, event: 'phx_close', ref: t.joinRef, join_ref: t.joinRef, payloadText: '{}' });
          this.log(`realtime: connection ${c.id} left ${m.topic}`);
        } else {
          this.reply(c, m, 'ok');
        }
        return;
      case 'broadcast':
        this.relay(c, m);
        return;
      case 'access_token':
      case 'presence':
        return;
      default:
        if (!c.topics.has(m.topic)) this.reply(c, m, 'error', { reason: 'unmatched topic' });
    }
  }

  join(c, m) {
    if (this.joinMode === 'ignore') return;
    if (this.joinMode === 'refuse') {
      this.reply(c, m, 'error', { reason: this.refuseReason });
      return;
    }
    const p = m.payload && typeof m.payload === 'object' ? m.payload : {};
    if (typeof m.topic !== 'string' || !m.topic.startsWith('realtime:') || m.topic.length <= 'realtime:'.length) {
      this.reply(c, m, 'error', { reason: 'a topic is "realtime:" followed by the channel name' });
      return;
    }
    if (p.access_token !== undefined && p.access_token !== null && p.access_token !== this.apikey) {
      this.reply(c, m, 'error', { reason: 'Invalid token' });
      return;
    }
    const b = (p.config && p.config.broadcast) || {};
    c.topics.set(m.topic, {
      joinRef: m.join_ref ?? m.ref ?? null,
      self: b.self === true,
      ack: b.ack === true,
      joinedAt: new Date(this.now()).toISOString(),
    });
    this.reply(c, m, 'ok', { postgres_changes: [] });
    this.log(`realtime: connection ${c.id} joined ${m.topic}`);
  }

  relay(c, m) {
    const t = c.topics.get(m.topic);
    if (!t) {
      this.reply(c, m, 'error', { reason: 'unmatched topic' });
      return;
    }
    const p = m.payload && typeof m.payload === 'object' ? m.payload : {};
    const event = typeof p.event === 'string' ? p.event : '';
    const ub = m.binaryPayload
      ? { event, binary: m.binaryPayload }
      : { event, payloadText: p.payload === undefined ? '{}' : JSON.stringify(p.payload) };
    const n = this.fanOut(m.topic, ub, c);
    if (t.ack) this.reply(c, m, 'ok');
    this.log(`realtime: connection ${c.id} broadcast ${JSON.stringify(event)} on ${m.topic} to ${n}`);
  }

  // Sends a user broadcast to the members of topic; from: the sending connection (skipped unless
  // it joined with self: true), or null for the service itself. Returns how many got it.
  fanOut(topic, ub, from = null) {
    let n = 0;
    for (const c of this.connections.values()) {
      const t = c.topics.get(topic);
      if (!t) continue;
      if (c === from && !t.self) continue;
      const payloadText = ub.binary ? null : `{"event":${q(ub.event)},"payload":${ub.payloadText},"type":"broadcast"}`;
      if (this.sendTo(c, { topic, event: 'broadcast', ref: null, payloadText, userBroadcast: ub })) n++;
    }
    return n;
  }

  // ---- controls for /_dev/ ----

  static topicOf(name) {
    return name.startsWith('realtime:') ? name : `realtime:${name}`;
  }

  members(topic) {
    return [...this.connections.values()].filter((c) => !topic || c.topics.has(topic));
  }

  // Ends the channel on topic for its members with phx_close or phx_error.
  endChannel(topic, event) {
    let n = 0;
    for (const c of this.members(topic)) {
      const t = c.topics.get(topic);
      c.topics.delete(topic);
      this.sendTo(c, { topic, event, ref: t.joinRef, join_ref: t.joinRef, payloadText: '{}' });
      n++;
    }
    this.log(`realtime: ${event} sent on ${topic} to ${n}`);
    return n;
  }

  // Drops connections at once, without a closing handshake: all, or the members of topic.
  drop(topic) {
    const list = this.members(topic);
    for (const c of list) c.ws.terminate();
    this.log(`realtime: dropped ${list.length} connection(s)`);
    return list.length;
  }

  broadcast(topic, event, payloadText) {
    return this.fanOut(topic, { event, payloadText });
  }

  view(c) {
    return {
      id: c.id,
      vsn: c.vsn,
      remote: c.remote,
      opened_at: c.openedAt,
      closed_at: c.closedAt,
      topics: [...c.topics.entries()].map(([topic, t]) => ({ topic, join_ref: t.joinRef, self: t.self, ack: t.ack, joined_at: t.joinedAt })),
      sent: c.sent,
      frames: c.frames,
    };
  }

  state() {
    return {
      join_mode: this.joinMode,
      connections: [...this.connections.values()].map((c) => this.view(c)),
      closed: this.closed.map((c) => this.view(c)),
    };
  }
}

// ---- binary frames of protocol 2.0.0 ----

function decodePush(buf) {
  if (buf.length < 7 || buf[0] !== KIND_PUSH) throw new Error('unknown binary frame');
  const lens = [buf[1], buf[2], buf[3], buf[4], buf[5]];
  const encoding = buf[6];
  let off = 7;
  const take = (n) => {
    if (off + n > buf.length) throw new Error('binary frame cut short');
    const s = buf.subarray(off, off + n).toString('utf8');
    off += n;
    return s;
  };
  const join_ref = take(lens[0]);
  const ref = take(lens[1]);
  const topic = take(lens[2]);
  const event = take(lens[3]);
  take(lens[4]); // metadata: not relayed
  const rest = buf.subarray(off);
  const m = { join_ref: join_ref || null, ref: ref || null, topic, event: 'broadcast' };
  if (encoding === ENC_JSON) {
    m.payload = { type: 'broadcast', event, payload: JSON.parse(rest.toString('utf8')) };
  } else if (encoding === ENC_BINARY) {
    m.payload = { type: 'broadcast', event };
    m.binaryPayload = Buffer.from(rest);
  } else {
    throw new Error('unknown payload encoding');
  }
  return m;
}

function encodeBroadcast(topic, event, payloadText, binary) {
  const t = Buffer.from(topic, 'utf8');
  const e = Buffer.from(event, 'utf8');
  if (t.length > 255 || e.length > 255) throw new Error('topic or event too long for a binary frame');
  const body = binary ? binary : Buffer.from(payloadText, 'utf8');
  const head = Buffer.from([KIND_BROADCAST, t.length, e.length, 0, binary ? ENC_BINARY : ENC_JSON]);
  return Buffer.concat([head, t, e, body]);
}

module.exports = { Relay };
