(() => {
  // Installs the page runtime once per document and revision: a document that
  // already runs this revision keeps it, a newer one replaces an older one.
  const revision = __VV_RENDERER_REVISION__;
  if (window.top !== window) return false;
  if (window.__vandrelRendererRevision === revision) return false;
  window.__vandrelRendererRevision = revision;
  return true;
})()
