// Subscription downloads started from the page: the task id the page makes, the download route it
// sends, and the task's snapshots read every 400 ms while the command is out.

import { nativeApi } from "../frame/native_api.js";
import { showToast } from "../frame/toast.js";
import { setText } from "../i18n/runtime.js";

export const TASK_POLL_MS = 400;
export const FINISHED_KEPT = 12;

const newTaskId = () =>
  globalThis.crypto?.randomUUID?.() ?? `task-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;

export const DOWNLOAD_PATHS = [
  { id: "follow_core", label: "跟随 Brimvale（核心未运行时直连）" },
  { id: "direct", label: "直连订阅服务" },
  { id: "local_proxy", label: "使用指定本地 HTTP 代理" },
];
export const PATH_TEXT = "请选择有效的订阅下载路径";
export const PORT_TEXT = "请填写 1～65535 之间的本地 HTTP 代理端口";

// The route of downloads started here, from the page's choice; throws the reason it is refused.
export function downloadOptions(path, portText) {
  if (!DOWNLOAD_PATHS.some((option) => option.id === path)) throw PATH_TEXT;
  if (path !== "local_proxy") return { path };
  const text = String(portText ?? "").trim();
  const port = /^\d+$/.test(text) ? Number(text) : Number.NaN;
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw PORT_TEXT;
  return { path, proxyPort: port };
}

// The choice in the view's fields; "follow_core" before the view is mounted.
export function downloadRequest() {
  const select = document.getElementById("subscription-download-path");
  return downloadOptions(select ? select.value : "follow_core", document.getElementById("subscription-proxy-port")?.value);
}

const ROUTE_WORDS = { pending: "正在确定下载路径", direct: "直连", brimvale: "经 Brimvale 当前核心", local_proxy: "经指定本地代理" };

export function taskLine(snapshot) {
  const route = ROUTE_WORDS[snapshot?.path] ?? ROUTE_WORDS.pending;
  const seconds = Math.floor((snapshot?.elapsedMs ?? 0) / 1000);
  const line = `${snapshot?.message ?? ""} · ${route} · ${seconds} 秒`;
  return snapshot?.attempt > 1 ? `${line} · 第 ${snapshot.attempt} 次请求` : line;
}

// Newest snapshot per task id, in the order the tasks began.
export const trackedTasks = new Map();

// Whether the snapshot was kept: one older than the task's last is not.
function keep(snapshot) {
  const current = trackedTasks.get(snapshot?.id);
  if (!snapshot?.id || (current && (current.sequence ?? 0) > (snapshot.sequence ?? 0))) return false;
  trackedTasks.set(snapshot.id, snapshot);
  return true;
}

const FINISHED_PHASES = new Set(["completed", "failed", "cancelled"]);

// Finished entries leave in the order they began while more than 12 are tracked.
function prune(running) {
  for (const [id, task] of trackedTasks) {
    if (trackedTasks.size <= FINISHED_KEPT) return;
    if (!running.has(id) && FINISHED_PHASES.has(task.phase)) trackedTasks.delete(id);
  }
}

const running = new Set();

// The tasks whose cancellation was sent and has not settled, and the import the add dialog follows.
export const taskState = { cancelling: new Set(), currentImport: null };

// `importSnapshot` sees each snapshot of the current import, `importEnded` its end.
export const taskHooks = { changed: null, importSnapshot: null, importEnded: null };

export const CANCEL_LOST_TEXT = "取消请求未送达，请重试；任务仍在后台处理";

// Asks the native side to cancel a task; `owner()` gives the button while it still belongs to that task.
export async function cancelTask(taskId, owner) {
  if (taskState.cancelling.has(taskId)) return;
  taskState.cancelling.add(taskId);
  const button = owner();
  if (button) button.disabled = true;
  try {
    const cancelled = await nativeApi.cancelSubscriptionTask(taskId);
    const current = owner();
    if (current) setText(current, cancelled === true ? "正在取消…" : "正在完成保存…");
  } catch {
    taskState.cancelling.delete(taskId);
    const current = owner();
    if (current) current.disabled = trackedTasks.get(taskId)?.canCancel !== true;
    showToast(CANCEL_LOST_TEXT, "info");
  }
}

// Runs `start(taskId, download)` while polling the task it names, one poll at once and the next
// 400 ms after each answer; resolves or fails as the command does.
export async function trackTask(start, operation = "import") {
  const download = downloadRequest();
  const taskId = newTaskId();
  const importing = operation === "import";
  if (importing) taskState.currentImport = taskId;
  running.add(taskId);
  let timer = null;
  let stopped = false;
  const poll = () => {
    nativeApi
      .subscriptionTask(taskId)
      .then((snapshot) => {
        if (stopped || snapshot?.id !== taskId || !keep(snapshot)) return;
        if (importing && taskState.currentImport === taskId) taskHooks.importSnapshot?.(snapshot);
        taskHooks.changed?.();
      }, () => {})
      .finally(() => {
        if (!stopped) timer = setTimeout(poll, TASK_POLL_MS);
      });
  };
  poll();
  try {
    return await start(taskId, download);
  } finally {
    stopped = true;
    clearTimeout(timer);
    running.delete(taskId);
    const last = operation === "refresh" ? await nativeApi.subscriptionTask(taskId).catch(() => null) : null;
    if (last?.id === taskId) {
      for (const [id, task] of trackedTasks) {
        if (id !== taskId && task.profileId === last.profileId && FINISHED_PHASES.has(task.phase)) trackedTasks.delete(id);
      }
      trackedTasks.set(taskId, last);
    } else trackedTasks.delete(taskId);
    prune(running);
    taskState.cancelling.delete(taskId);
    if (taskState.currentImport === taskId) {
      taskState.currentImport = null;
      taskHooks.importEnded?.();
    }
    taskHooks.changed?.();
  }
}

// A refresh of one subscription; resolves with the command's `ProfileUpdateResult`.
export const refreshSubscription = (profileId) =>
  trackTask((taskId, download) => nativeApi.refreshProfile(profileId, taskId, download), "refresh");
