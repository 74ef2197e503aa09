// The VerorirOveruz page runtime: the page globals set by the injection prefix
// and a call/answer client over the launcher's bridge.
(function () {
  "use strict";
  const page = window.__vandrelPage || {};
  function call(path, payload) {
    const bridge = window.__codexSessionDeleteBridge;
    if (typeof bridge !== "function") {
      return Promise.resolve({ status: "failed", message: "页面桥接尚未就绪" });
    }
    return bridge(String(path), payload === undefined ? {} : payload);
  }
  window.__vandrelRuntime = Object.freeze({
    revision: window.__vandrelRendererRevision,
    helperBaseUrl: page.helperBaseUrl,
    version: page.version,
    buildId: page.buildId,
    officialMode: page.officialMode === true,
    settings: page.settings || {},
    call,
  });
})();
