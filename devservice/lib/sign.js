'use strict';
// Signed input batches for live sessions: payload {"c": counter, "m": events as JSON text,
// "h": base64 HMAC-SHA-256 over channel "\n" counter "\n" m, keyed with the session key}.

const crypto = require('node:crypto');

// The counter as decimal text without leading zeros; numbers, bigints and decimal texts accepted.
function counterText(counter) {
  if (typeof counter === 'bigint') {
    if (counter < 0n) throw new Error('counter must not be negative');
    return counter.toString(10);
  }
  if (typeof counter === 'number') {
    if (!Number.isSafeInteger(counter) || counter < 0) {
      throw new Error('counter must be a whole number from 0 to 2^53-1 (use a text for larger ones)');
    }
    return String(counter);
  }
  if (typeof counter === 'string' && /^(0|[1-9][0-9]*)$/.test(counter)) return counter;
  throw new Error('counter must be a whole number or its decimal text');
}

// key: the session key in standard base64 (as the agent hands it out) or a Buffer.
function keyBytes(key) {
  if (Buffer.isBuffer(key)) return key;
  if (typeof key !== 'string' || key === '') throw new Error('key must be base64 text');
  return Buffer.from(key, 'base64');
}

// The signature text for one batch.
function sign(key, channel, counter, message) {
  const mac = crypto.createHmac('sha256', keyBytes(key));
  mac.update(`${channel}\n${counterText(counter)}\n`, 'utf8');
  mac.update(message, 'utf8');
  return mac.digest('base64');
}

// JSON text of a string with every character outside printable ASCII (and "/") written as a
// \u escape: how some encoders send text, and a check that receivers decode before verifying.
function escapedString(s) {
  let out = '"';
  for (const ch of s) {
    const cp = ch.codePointAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === '\\') out += '\\\\';
    else if (ch === '/') out += '\\/';
    else if (cp >= 0x20 && cp < 0x7f) out += ch;
    else {
      for (let i = 0; i < ch.length; i++) {
        out += '\\u' + ch.charCodeAt(i).toString(16).padStart(4, '0');
      }
    }
  }
  return out + '"';
}

// Builds the payload of one batch. Options:
//   channel, key, counter      required
//   events                     a list of events (encoded to "m"), or
//   message                    the "m" text itself
//   signature                  a signature to send instead of the right one
//   escape                     true: write "m" with \u escapes
// Returns {text, object, message, signature}: text is the payload's JSON text (the counter
// written exactly, also above 2^53).
function batch(opts) {
  const { channel, key, counter } = opts;
  if (typeof channel !== 'string' || channel === '') throw new Error('channel is required');
  let message = opts.message;
  if (message === undefined) {
    if (!Array.isArray(opts.events)) throw new Error('events (a list) or message (a text) is required');
    message = JSON.stringify(opts.events);
  }
  if (typeof message !== 'string') throw new Error('message must be a text');
  const c = counterText(counter);
  const signature = opts.signature !== undefined ? String(opts.signature) : sign(key, channel, c, message);
  const m = opts.escape ? escapedString(message) : JSON.stringify(message);
  const text = `{"c":${c},"m":${m},"h":${JSON.stringify(signature)}}`;
  let object;
  try {
    object = JSON.parse(text);
  } catch (_) {
    object = undefined;
  }
  return { text, object, message, signature };
}

module.exports = { sign, batch, counterText, escapedString };
