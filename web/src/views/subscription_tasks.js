// Subscription downloads started from the page: the task id the page makes, the download route it
// sends, and the task's snapshots read every 400 ms while the command is out.

import { nativeApi } from "../frame/native_api.js";

export const TASK_POLL_MS = 400;
export const FINISHED_KEPT = 12;

const newTaskId = () =>
  globalThis.crypto?.randomUUID?.() ?? `task-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;

// The route of downloads started here; the default follows the core.
export const downloadOptions = { path: "follow_core", proxyPort: null };

export function downloadRequest() {
  return downloadOptions.path === "local_proxy"
    ? { path: "local_proxy", proxyPort: downloadOptions.proxyPort }
    : { path: downloadOptions.path };
}

// Newest snapshot per task id, in the order the tasks began.
export const trackedTasks = new Map();

function keep(snapshot) {
  const current = trackedTasks.get(snapshot?.id);
  if (!snapshot?.id || (current && (current.sequence ?? 0) > (snapshot.sequence ?? 0))) return;
  trackedTasks.set(snapshot.id, snapshot);
}

function prune(running) {
  const finished = [...trackedTasks.keys()].filter((id) => !running.has(id));
  for (const id of finished.slice(0, Math.max(0, finished.length - FINISHED_KEPT))) trackedTasks.delete(id);
}

const running = new Set();

// Runs `start(taskId)` while polling the task it names; resolves or fails as the command does.
export async function trackTask(start) {
  const taskId = newTaskId();
  running.add(taskId);
  const timer = setInterval(() => {
    nativeApi.subscriptionTask(taskId).then(keep, () => {});
  }, TASK_POLL_MS);
  try {
    return await start(taskId);
  } finally {
    clearInterval(timer);
    running.delete(taskId);
    prune(running);
  }
}

// A refresh of one subscription; resolves with the command's `ProfileUpdateResult`.
export const refreshSubscription = (profileId) =>
  trackTask((taskId) => nativeApi.refreshProfile(profileId, taskId, downloadRequest()));
