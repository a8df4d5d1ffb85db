// Smooth wheel scrolling for the page's own scrolling containers: a mouse wheel's notches glide,
// a touchpad's fine deltas and modified wheels are left to the platform.

const CONTAINERS = ".page-scroll, .nav-list, .log-list, .node-details-modal, .table-wrap, .app-update-notes";
const LINE_PX = 32;
const MIN_PIXEL_NOTCH = 40;
const TIME_CONSTANT_MS = 65;

let animation = null;

export function stopSmoothScroll() {
  if (animation) cancelAnimationFrame(animation.frame);
  animation = null;
}

const reducedMotion = () => window.matchMedia?.("(prefers-reduced-motion: reduce)").matches === true;
const scrollsVertically = (element) => ["auto", "scroll"].includes(getComputedStyle(element).overflowY);
const maxOffset = (element) => Math.max(0, element.scrollHeight - element.clientHeight);

function wheelDistance(event, container) {
  if (event.deltaMode === 1) return event.deltaY * LINE_PX;
  if (event.deltaMode === 2) return event.deltaY * container.clientHeight;
  const delta = event.deltaY;
  return Number.isInteger(delta) && Math.abs(delta) >= MIN_PIXEL_NOTCH ? delta : 0;
}

function editable(target) {
  return Boolean(target?.closest?.("input, textarea, select, [contenteditable=''], [contenteditable='true']"));
}

function onWheel(event) {
  if (event.defaultPrevented || !event.cancelable || reducedMotion() || event.ctrlKey || event.metaKey
    || event.altKey || event.shiftKey || event.deltaX !== 0 || editable(event.target)) {
    stopSmoothScroll();
    return;
  }
  for (let container = event.target?.closest?.(CONTAINERS); container; container = container.parentElement?.closest(CONTAINERS)) {
    const distance = wheelDistance(event, container);
    if (distance === 0) {
      stopSmoothScroll();
      return;
    }
    const max = maxOffset(container);
    const canMove = distance < 0 ? container.scrollTop > 0 : container.scrollTop < max - 0.5;
    if (scrollsVertically(container) && max > 0 && canMove) {
      event.preventDefault();
      const sameRun = animation && animation.element === container && Math.sign(animation.target - animation.last) === Math.sign(distance);
      const base = sameRun ? animation.target : container.scrollTop;
      startAnimation(container, Math.min(max, Math.max(0, base + distance)));
      return;
    }
    const overscroll = getComputedStyle(container).overscrollBehaviorY;
    if (overscroll === "contain" || overscroll === "none") return;
  }
}

function startAnimation(element, target) {
  if (animation?.element === element) {
    animation.target = target;
    return;
  }
  stopSmoothScroll();
  animation = { element, target, last: element.scrollTop, time: performance.now(), frame: 0 };
  animation.frame = requestAnimationFrame(step);
}

function step(now) {
  const running = animation;
  if (!running) return;
  const { element } = running;
  if (reducedMotion() || !element.isConnected || element.getClientRects().length === 0 || !scrollsVertically(element)
    || Math.abs(element.scrollTop - running.last) > 1) {
    stopSmoothScroll();
    return;
  }
  const target = Math.min(running.target, maxOffset(element));
  const elapsed = Math.min(64, Math.max(1, now - running.time));
  const remaining = target - element.scrollTop;
  if (Math.abs(remaining) <= 0.5) {
    element.scrollTop = target;
    stopSmoothScroll();
    return;
  }
  const size = Math.min(Math.abs(remaining), Math.max(1, Math.abs(remaining) * (1 - Math.exp(-elapsed / TIME_CONSTANT_MS))));
  element.scrollTo({ top: element.scrollTop + Math.sign(remaining) * size, behavior: "instant" });
  running.last = element.scrollTop;
  running.time = now;
  running.frame = requestAnimationFrame(step);
}

// Installed on the document at start; returns the function that removes every listener.
export function installSmoothScroll() {
  const stop = () => stopSmoothScroll();
  const motion = window.matchMedia?.("(prefers-reduced-motion: reduce)");
  document.addEventListener("wheel", onWheel, { passive: false });
  window.addEventListener("keydown", stop, true);
  window.addEventListener("pointerdown", stop, true);
  document.addEventListener("visibilitychange", stop);
  motion?.addEventListener?.("change", stop);
  return () => {
    stopSmoothScroll();
    document.removeEventListener("wheel", onWheel, { passive: false });
    window.removeEventListener("keydown", stop, true);
    window.removeEventListener("pointerdown", stop, true);
    document.removeEventListener("visibilitychange", stop);
    motion?.removeEventListener?.("change", stop);
  };
}
