(function () {
  "use strict";
  // The bridge is for the app's own page only: never for a frame inside it,
  // and never for a document of a foreign origin.
  if (window.top !== window) return;
  const chatOrigins = ["https://chatgpt.com", "https://chat.openai.com"];
  const own =
    (location.protocol === "app:" && location.host === "-") ||
    location.protocol === "data:" ||
    chatOrigins.indexOf(location.origin) >= 0;
  if (!own) return;
  const bindingName = __VV_BINDING_NAME__;
  // Calls still under way when the runtime is injected again keep their
  // place: the page session they were made on answers them before it closes,
  // and that answer must find them.
  const pending =
    window.__codexSessionDeleteCalls instanceof Map ? window.__codexSessionDeleteCalls : new Map();
  Object.defineProperty(window, "__codexSessionDeleteCalls", { value: pending, configurable: true });
  let sequence = 0;
  // Every run of this script numbers its calls from the start again, while
  // the page's DevTools session (and an answer still under way in it) lives
  // on across a reload. A key of this run in each id keeps such a late answer
  // from settling a call of the new document that happens to have its number.
  const runKey =
    typeof crypto === "object" && typeof crypto.getRandomValues === "function"
      ? Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join("")
      : Math.random().toString(36).slice(2) + Date.now().toString(36);
  window.__codexSessionDeleteBridge = function (path, payload) {
    return new Promise(function (resolve, reject) {
      const binding = window[bindingName];
      if (typeof binding !== "function") {
        reject(new Error("bridge binding is not installed"));
        return;
      }
      sequence += 1;
      const id = runKey + "-" + sequence;
      pending.set(id, resolve);
      try {
        binding(JSON.stringify({ id: id, path: path, payload: payload }));
      } catch (error) {
        pending.delete(id);
        reject(error);
      }
    });
  };
  function settle(id, value) {
    const key = String(id);
    const resolve = pending.get(key);
    if (!resolve) return;
    pending.delete(key);
    resolve(value);
  }
  window.__codexSessionDeleteResolve = function (id, result) {
    settle(id, result);
  };
  window.__codexSessionDeleteReject = function (id, message) {
    settle(id, { status: "failed", message: String(message) });
  };
})();
