'use strict';
// Who may drive devservice from a browser. A page of another site can send a form or a
// text/plain POST without asking first, and a page under a rebound host name is "same origin"
// with whatever it names, so what changes state wants JSON, no foreign Origin and a loopback
// Host name; what reveals state wants the loopback Host name.

function hostName(host) {
  const h = String(host ?? '').toLowerCase();
  if (h.startsWith('[')) return h.slice(0, h.indexOf(']') + 1);
  return h.replace(/:\d+$/, '');
}

function loopbackHost(host) {
  const name = hostName(host);
  return name === 'localhost' || name === '[::1]' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(name);
}

// An address written out (no name to rebind), or a loopback name: agents on another machine
// reach the relay by address.
function addressHost(host) {
  const name = hostName(host);
  return loopbackHost(host) || /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(name) || /^\[[0-9a-f:.]+\]$/.test(name);
}

// No Origin (a program, not a page), or this very host's; "null" (a sandboxed frame, a
// redirect, a data: page) is nobody's.
function ownOrigin(req) {
  const origin = req.headers.origin;
  if (origin === undefined) return true;
  return loopbackHost(req.headers.host) && origin.toLowerCase() === `http://${String(req.headers.host).toLowerCase()}`;
}

function isJSON(req) {
  return String(req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase() === 'application/json';
}

module.exports = { loopbackHost, addressHost, ownOrigin, isJSON };
