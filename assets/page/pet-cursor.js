(async () => {
  // The mascot's mouse-look runtime: the launcher feeds it the cursor position
  // through window.__vandrelPetCursor.look(x, y) and removes it with stop().
  if (window.__vandrelPetCursor) return { installed: false };
  let last = null;
  window.__vandrelPetCursor = {
    look(x, y) {
      last = { x: Number(x), y: Number(y) };
      window.dispatchEvent(new CustomEvent("vandrel-pet-cursor", { detail: last }));
      return true;
    },
    position() {
      return last;
    },
    stop() {
      delete window.__vandrelPetCursor;
      return true;
    },
  };
  return { installed: true };
})()
