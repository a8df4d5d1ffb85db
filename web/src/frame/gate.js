// The page's mirror of the native lifecycle phase. While the application ends the session, closes
// or installs an update, the page issues no work; "closing" is final for the life of the document.

export const UPDATING_TEXT = "正在安装更新，已暂停新操作；安装结束后可继续使用。";
export const SESSION_END_TEXT = "系统正在结束会话，已暂停新操作；取消关机后可继续使用。";
export const GENERATION_MOVED_TEXT = "会话状态已变化，请重新刷新。";

const PHASES = new Set(["open", "preparing", "updating", "closing"]);

export class LifecycleGate {
  constructor() {
    this.snapshot = { generation: 0, phase: "open" };
  }

  get paused() {
    return this.snapshot.phase !== "open";
  }

  get generation() {
    return this.snapshot.generation;
  }

  update(status) {
    const generation = status?.generation;
    const phase = status?.phase;
    if (!Number.isSafeInteger(generation) || generation <= this.snapshot.generation) return false;
    if (!PHASES.has(phase) || this.snapshot.phase === "closing") return false;
    this.snapshot = { generation, phase };
    return true;
  }

  requireOpen() {
    const { phase } = this.snapshot;
    if (phase === "updating") throw new Error(UPDATING_TEXT);
    if (phase !== "open") throw new Error(SESSION_END_TEXT);
  }

  // The update status stays readable while an update installs.
  requireStatus() {
    if (this.snapshot.phase !== "updating") this.requireOpen();
  }

  async read(operation) {
    this.requireOpen();
    const generation = this.generation;
    const result = await operation();
    this.requireOpen();
    if (this.generation !== generation) throw new Error(GENERATION_MOVED_TEXT);
    return result;
  }
}

export const lifecycleGate = new LifecycleGate();
