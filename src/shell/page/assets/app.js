// The shell's own page, shown until the web UI is built: it exercises the bridge (commands, events and the
// overlay heartbeat) so the shell can be used and tested on its own.
const bridge = window.murmelo;
const root = document.getElementById('root');

const el = (tag, props = {}, ...children) => {
  const node = document.createElement(tag);
  Object.assign(node, props);
  for (const child of children) node.append(child);
  return node;
};

function overlay() {
  const dot = el('span', { className: 'dot' });
  const label = el('span', {}, 'murmelo');
  root.append(el('div', { className: 'pill' }, el('div', { className: 'pill-body' }, dot, label)));
  const beat = () => bridge.invoke('overlay_heartbeat').catch(() => {});
  beat();
  setInterval(beat, 2000);
  bridge.listen('pipeline://status', ({ payload }) => {
    dot.className = 'dot ' + (payload && payload.status ? payload.status : '');
    label.textContent = payload && payload.message ? payload.message : 'murmelo';
  });
  bridge.listen('settings://changed', ({ payload }) => {
    if (payload && payload.hotkey_display_name) label.textContent = payload.hotkey_display_name;
  });
}

function main() {
  document.body.className = 'main';
  const view = el('div', { className: 'main-view' });
  const version = el('div', { className: 'version' });
  const output = el('pre', {}, '');
  const events = el('pre', {}, '');
  const show = (value) => { output.textContent = typeof value === 'string' ? value : JSON.stringify(value, null, 2); };
  const call = (cmd, args) => bridge.invoke(cmd, args).then(show, (e) => show('error: ' + e));
  view.append(
    el('h1', {}, 'murmelo'),
    version,
    el('div', {},
      el('button', { onclick: () => call('get_settings') }, 'Settings'),
      el('button', { onclick: () => call('app_paths') }, 'Paths'),
      el('button', { onclick: () => call('list_history', { query: null, limit: 20, kind: null }) }, 'History'),
      el('button', { onclick: () => call('start_mic_test') }, 'Mic test'),
      el('button', { onclick: () => call('stop_mic_test') }, 'Stop mic test'),
      el('button', { onclick: () => call('quit_app') }, 'Quit')),
    el('h3', {}, 'Answer'), output,
    el('h3', {}, 'Events'), events);
  root.append(view);
  bridge.appVersion().then((v) => { version.textContent = 'v' + v; }, () => {});
  const names = ['pipeline://status', 'pipeline://result', 'pipeline://paused', 'pipeline://audio-level',
    'model://progress', 'history://changed', 'settings://changed', 'edit-mode://chunk'];
  for (const name of names) {
    bridge.listen(name, ({ payload }) => {
      if (name === 'pipeline://audio-level') return;
      events.textContent = `${name} ${JSON.stringify(payload)}\n` + events.textContent;
    });
  }
  let failed = false;
  bridge.listen('boot://failed', ({ payload }) => {
    if (failed) return;
    failed = true;
    root.replaceChildren(el('div', { className: 'main-view failure' },
      el('h2', {}, "I couldn't wake up properly."),
      el('p', {}, payload && payload.message ? payload.message : '')));
  });
}

if (!bridge) {
  root.textContent = 'The application bridge is missing.';
} else if (location.hash.startsWith('#/overlay')) {
  overlay();
} else {
  main();
}
