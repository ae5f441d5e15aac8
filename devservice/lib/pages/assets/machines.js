// My machines: the list follows the service as machines link and report, changing only what
// changed; what is said aloud is the count and a machine that came online or went offline.
'use strict';
(function () {
  const list = document.getElementById('machines');
  const announce = document.getElementById('announce');
  if (!list || !window.EventSource) return;

  function states() {
    const out = new Map();
    list.querySelectorAll('li[data-machine]').forEach((li) => {
      const a = li.querySelector('h2 a');
      out.set(li.dataset.machine, { state: li.dataset.state, name: a ? a.textContent : '' });
    });
    return out;
  }
  const summary = () => (document.getElementById('machines-summary') || {}).textContent || '';

  const es = new EventSource('/events');
  es.addEventListener('section', (e) => {
    const d = JSON.parse(e.data);
    if (d.id !== 'machines') return;
    const before = states();
    const said = summary();
    Orvel.update(list, d.html);
    const news = [];
    for (const [id, now] of states()) {
      const was = before.get(id);
      if (!was) news.push(now.name + ' was linked.');
      else if (was.state !== now.state && (now.state === 'online' || now.state === 'offline')) news.push(now.name + ' is now ' + now.state + '.');
    }
    if (news.length > 0 || summary() !== said) announce.textContent = [...news, summary()].join(' ');
  });
})();
