// My machines: the list follows the service as machines link and report.
'use strict';
(function () {
  const list = document.getElementById('machines');
  if (!list || !window.EventSource) return;
  const es = new EventSource('/events');
  es.addEventListener('section', (e) => {
    const d = JSON.parse(e.data);
    if (d.id === 'machines') list.innerHTML = d.html;
  });
})();
