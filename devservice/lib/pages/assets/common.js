// What the owner pages share in the browser: the service's clock, times in the reader's zone
// (24-hour, the browser's locale), and live updates that change only what changed.
'use strict';
(function () {
  const dataEl = document.getElementById('page-data');
  const data = dataEl ? JSON.parse(dataEl.textContent) : {};
  // The service's clock, as far as the page can tell: its time when the page was made.
  const offset = typeof data.now === 'number' ? data.now - Date.now() / 1000 : 0;
  const now = () => Date.now() / 1000 + offset;

  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'local time';
  const dayTime = new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
  const yearTime = new Intl.DateTimeFormat(undefined, { year: 'numeric', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  const clock = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
  const hm = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  const sameDay = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

  // A moment (seconds) as text: the time alone today, with the day this year, else with the year.
  function when(sec) {
    const d = new Date(sec * 1000);
    const today = new Date(now() * 1000);
    if (sameDay(d, today)) return clock.format(d);
    return d.getFullYear() === today.getFullYear() ? dayTime.format(d) : yearTime.format(d);
  }

  // A length of time, coarse enough to read at a glance: "12 s", "3 min", "2 h 5 min", "3 d 4 h".
  function span(sec) {
    const s = Math.max(0, Math.round(sec));
    if (s < 60) return s + ' s';
    if (s < 3600) return Math.floor(s / 60) + ' min' + (s < 600 && s % 60 ? ' ' + (s % 60) + ' s' : '');
    if (s < 86400) return Math.floor(s / 3600) + ' h' + (Math.floor((s % 3600) / 60) ? ' ' + Math.floor((s % 3600) / 60) + ' min' : '');
    return Math.floor(s / 86400) + ' d ' + Math.floor((s % 86400) / 3600) + ' h';
  }

  function formatTimes(root) {
    root.querySelectorAll('time[datetime]').forEach((t) => {
      const ms = Date.parse(t.getAttribute('datetime'));
      if (!isFinite(ms)) return;
      const text = when(ms / 1000);
      if (t.textContent !== text) t.textContent = text;
    });
  }

  // "(for 3 min)" after what is still waiting.
  function durations(root) {
    root.querySelectorAll('.for[data-since]').forEach((el) => {
      const ms = Date.parse(el.dataset.since);
      if (!isFinite(ms)) return;
      const text = '(for ' + span(now() - ms / 1000) + ')';
      if (el.textContent !== text) el.textContent = text;
    });
  }

  // ---- updates in place ----

  const keyOf = (n) => (n.nodeType === 1 ? n.getAttribute('data-machine') || n.getAttribute('data-command') || n.id || null : null);
  const alike = (a, b) => a.nodeType === b.nodeType && a.nodeName === b.nodeName && keyOf(a) === keyOf(b);

  function morph(a, b) {
    for (const at of Array.from(a.attributes)) if (!b.hasAttribute(at.name)) a.removeAttribute(at.name);
    for (const at of Array.from(b.attributes)) if (a.getAttribute(at.name) !== at.value) a.setAttribute(at.name, at.value);
    morphChildren(a, b);
  }

  // Makes a's children look like b's, keeping every node that can stay (a focused link among
  // them) and matching keyed nodes (machines, commands, ids) wherever they moved to.
  function morphChildren(a, b) {
    const keyed = new Map();
    for (const c of a.childNodes) {
      const k = keyOf(c);
      if (k) keyed.set(c.nodeName + '#' + k, c);
    }
    let cur = a.firstChild;
    for (const n of Array.from(b.childNodes)) {
      const k = keyOf(n);
      let match = k ? keyed.get(n.nodeName + '#' + k) : cur && alike(cur, n) ? cur : null;
      if (match && match.parentNode !== a) match = null;
      if (!match) {
        a.insertBefore(n, cur);
        continue;
      }
      if (match === cur) cur = cur.nextSibling;
      else a.insertBefore(match, cur);
      if (k) keyed.delete(n.nodeName + '#' + k);
      if (n.nodeType === 1) morph(match, n);
      else if (match.nodeValue !== n.nodeValue) match.nodeValue = n.nodeValue;
    }
    while (cur) {
      const next = cur.nextSibling;
      a.removeChild(cur);
      cur = next;
    }
  }

  // Replaces el's content with html, changing only what differs.
  function update(el, html) {
    const t = document.createElement('template');
    t.innerHTML = html;
    formatTimes(t.content);
    durations(t.content);
    const focused = document.activeElement;
    morphChildren(el, t.content);
    // A node moved to a new place loses focus on the way; it is the same node, so it gets it back.
    if (focused && focused !== document.activeElement && focused.isConnected) focused.focus({ preventScroll: true });
  }

  function start() {
    const note = document.getElementById('time-zone');
    if (note) note.textContent = 'Times are in ' + zone + ' (this browser\'s time zone), 24-hour.';
    formatTimes(document);
    durations(document);
    setInterval(() => durations(document), 1000);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();

  window.Orvel = { data, now, when, span, hm, clock, zone, update, formatTimes, durations };
})();
