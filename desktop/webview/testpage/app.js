// Stands in for the program's pages: shows the view of the hash route,
// answers to page events and tells the program that it is ready.
(function () {
  const view = document.getElementById('view');
  const show = () => { view.textContent = location.hash.replace(/^#\/?/, '') || 'datasource'; };
  window.addEventListener('hashchange', show);
  show();
  window.kestova.on('TRANSACTION-MESSAGE', (text) => {
    document.getElementById('event').textContent = text;
  });
  fetch('/whttp/status').then((r) => r.text()).then((t) => {
    document.getElementById('whttp').textContent = t;
  }, () => {});
  window.kestova.ready();
})();
