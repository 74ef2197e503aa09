(async () => {
  // Keeps the mascot overlay page in step with the launcher: it learns the
  // helper's address and whether the real-mouse look is on.
  const config = __VV_PET_OVERLAY_CONFIG__;
  window.__vandrelPetOverlay = Object.freeze(config);
  return { synced: true, realMouseLook: config.realMouseLook === true };
})()
