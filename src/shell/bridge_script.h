// The page side of the bridge, injected at document start into every page of the app's own origin. See
// README.md in this folder for the interface it gives the pages (window.murmelo).
#pragma once

namespace murmelo::shell {

// Calls go out through WebKit's message channel as {cmd, args}, with a missing args sent as {} and
// an undefined answer turned into null, and a failed call rejects with plain text. Events come
// back through __murmelo_dispatch, which walks a copy of the handlers, so one may unlisten while
// running, and one that throws does not stop the rest. downloadAndInstall listens for progress
// before it starts the call and stops listening however the call ends. encode escapes UTF-8 bytes,
// slashes included, so "/a b" becomes "%2Fa%20b". The first check makes a second injection
// harmless to handlers already registered.
inline constexpr char kBridgeScript[] = R"js((() => {
  if (window.murmelo) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke;
  const asText = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));
  const invoke = (cmd, args) => {
    if (!channel) return Promise.reject('the application bridge is not available');
    return channel.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args }).then(
      (value) => (value === undefined ? null : value),
      (e) => { throw asText(e); });
  };
  const handlers = new Map();
  let nextId = 1;
  const listen = (event, handler) => {
    const id = nextId++;
    if (!handlers.has(event)) handlers.set(event, new Map());
    handlers.get(event).set(id, handler);
    return () => {
      const forEvent = handlers.get(event);
      if (forEvent) forEvent.delete(id);
    };
  };
  Object.defineProperty(window, '__murmelo_dispatch', {
    value: (event, payload) => {
      const forEvent = handlers.get(event);
      if (!forEvent) return;
      for (const [id, handler] of Array.from(forEvent)) {
        try { handler({ event, id, payload }); } catch (e) { console.error(e); }
      }
    },
  });
  const shell = (op, args) => invoke('shell:' + op, args);
  const encode = (path) => Array.from(new TextEncoder().encode(String(path)), (b) => {
    const c = String.fromCharCode(b);
    return /[A-Za-z0-9\-_.~]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }).join('');
  window.murmelo = Object.freeze({
    invoke,
    listen,
    appVersion: () => shell('app_version'),
    relaunch: () => shell('relaunch'),
    convertFileSrc: (path) => 'asset://localhost/' + encode(path),
    clipboard: Object.freeze({ writeText: (text) => shell('clipboard_write_text', { text }) }),
    updater: Object.freeze({
      check: (options) => shell('update_check', { timeoutMs: (options && options.timeout) || 8000 }),
      downloadAndInstall: (onProgress) => {
        const stop = listen('shell://update-progress', (e) => { if (onProgress) onProgress(e.payload); });
        return shell('update_download_and_install').finally(stop);
      },
    }),
    window: Object.freeze({
      show: () => shell('window_show'),
      outerSize: () => shell('window_outer_size'),
      outerPosition: () => shell('window_outer_position'),
      scaleFactor: () => shell('window_scale_factor'),
      setPosition: (position) => shell('window_set_position', { x: position.x, y: position.y }),
      setIgnoreCursorEvents: (ignore) => shell('window_ignore_cursor_events', { ignore: !!ignore }),
      setShape: (box) => shell('window_set_shape', {
        x: box.x, y: box.y, width: box.width, height: box.height, radius: box.radius }),
    }),
    currentMonitor: () => shell('current_monitor'),
    cursorPosition: () => shell('cursor_position'),
  });
})();)js";

}  // namespace murmelo::shell
