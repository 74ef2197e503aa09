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
  const pending = new Map();
  let sequence = 0;
  window.__codexSessionDeleteBridge = function (path, payload) {
    return new Promise(function (resolve, reject) {
      const binding = window[bindingName];
      if (typeof binding !== "function") {
        reject(new Error("bridge binding is not installed"));
        return;
      }
      sequence += 1;
      const id = String(sequence);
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
