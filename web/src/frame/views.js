// The twelve views in navigation order, each label with its catalog message id, and the place
// where each view's own code hooks in.

export const VIEWS = [
  { id: "overview", label: "概览", messageId: "ui-fea405f9b01d14", icon: "home" },
  { id: "profiles", label: "配置", messageId: "ui-148d195e21b05d", icon: "cube" },
  { id: "subscriptions", label: "订阅", messageId: "ui-cf8efc450f718f", icon: "subscription" },
  { id: "proxies", label: "AI 代理", messageId: "ui-a451c12fed91d7", icon: "globe" },
  { id: "manual", label: "自选节点", messageId: "ui-84f1348d1c5c12", icon: "check" },
  { id: "programs", label: "程序代理", messageId: "ui-dbd32518d4f71c", icon: "desktop" },
  { id: "routing", label: "路由", messageId: "ui-b9670c85a4ab93", icon: "arrows" },
  { id: "rules", label: "规则", messageId: "ui-1123245d1bed08", icon: "list" },
  { id: "connections", label: "连接", messageId: "ui-a5574109f0208e", icon: "network" },
  { id: "logs", label: "日志", messageId: "ui-7dbac1c20f237b", icon: "document" },
  { id: "diagnostics", label: "诊断", messageId: "ui-40ff6300f9817d", icon: "pulse" },
  { id: "settings", label: "设置", messageId: "ui-df3d58c7d84b85", icon: "gear" },
];

// The order of the sections in the scrolling area.
export const SECTION_ORDER = [
  "overview", "subscriptions", "profiles", "proxies", "manual", "routing", "programs", "rules", "connections", "logs",
  "diagnostics", "settings",
];

export const findView = (id) => VIEWS.find((view) => view.id === id) ?? null;

// Each view registers what it does when it is painted, entered and left; the frame calls them.
// render(): paints the view's section (returns at once unless its view is shown)
// enter(): starts the reads the view needs when it is shown
// leave(): stops what must not outlive the view
const controllers = new Map();

export function registerView(id, controller) {
  controllers.set(id, controller);
}

// A view's set-up (its section's markup and handlers) waits until the view is first shown or
// something needs its section: the first view then builds, translates and lays out only what it
// draws. A view's steps run once, in the order its modules registered them; a view set up at start
// registers none. Its renders are skipped until then, and each view paints what it holds when it is
// set up, so nothing that happened before is lost.
const setUps = new Map();
const setUpDone = new Set();

export function setUpWhenNeeded(id, ...steps) {
  if (!setUps.has(id)) setUps.set(id, []);
  setUps.get(id).push(...steps);
}

export const isSetUp = (id) => !setUps.has(id) || setUpDone.has(id);

export function setUpView(id) {
  if (isSetUp(id)) return;
  setUpDone.add(id);
  for (const step of setUps.get(id)) step();
}

export function renderView(id) {
  if (isSetUp(id)) controllers.get(id)?.render?.();
}

export function renderViews() {
  for (const [id, controller] of controllers) {
    if (isSetUp(id)) controller.render?.();
  }
}

export function enterView(id) {
  controllers.get(id)?.enter?.();
}

export function leaveView(id) {
  controllers.get(id)?.leave?.();
}

// The dialogs every change of view closes (node details, subscription edit, add subscription).
export const dialogClosers = [];
