// Node test runs: the scope a run belongs to and its equality, the one-line summary of a run, the
// controller of the AI view's health check and the controller of the manual view's node tests.
// Every answer is compared with the scope and generation it was asked under and dropped when
// either moved on, so a run of an earlier configuration or core run never reaches the page.

import { busy, pageState } from "../frame/state.js";

const SCOPE_FIELDS = ["profileId", "revisionId", "modeRevision", "runtimePid", "routingMode"];

const instant = (value) => (value === null || value === undefined ? null : Date.parse(value));
const sameInstant = (a, b) => {
  const left = instant(a);
  const right = instant(b);
  if (left === null || right === null) return left === right;
  return Number.isNaN(left) || Number.isNaN(right) ? a === b : left === right;
};

export function scopesEqual(a, b) {
  if (!a || !b) return !a && !b;
  if ((a.kind ?? "manual") !== (b.kind ?? "manual")) return false;
  return SCOPE_FIELDS.every((field) => (a[field] ?? null) === (b[field] ?? null)) && sameInstant(a.runtimeStartedAt, b.runtimeStartedAt);
}

export const isRunning = (run) => run?.phase === "running" || run?.phase === "cancelling";

export function runCounts(run) {
  const nodes = Array.isArray(run?.nodes) ? run.nodes : [];
  const count = (state) => nodes.filter((node) => node?.state === state).length;
  const all = nodes.length;
  return {
    all,
    done: all - count("pending") - count("testing"),
    passed: count("passed"),
    timeout: count("timeout"),
    failed: count("failed"),
    unavailable: count("unavailable"),
  };
}

export function runSummary(run) {
  const { all, done, passed, timeout, failed, unavailable } = runCounts(run);
  const message = run?.message ?? "";
  // A run without a message has sentences of its own, not the same ones with an empty lead.
  if (message === "") {
    if (isRunning(run)) return `已完成 ${done}/${all} · 可用 ${passed} · 超时 ${timeout} · 失败 ${failed} · 暂未测得 ${unavailable}`;
    return `已完成 ${done}/${all} · 可用 ${passed} · 超时 ${timeout} · 失败 ${failed} · 暂未测得 ${unavailable} · 未测试 ${all - done}`;
  }
  if (isRunning(run)) return `${message} · 已完成 ${done}/${all} · 可用 ${passed} · 超时 ${timeout} · 失败 ${failed} · 暂未测得 ${unavailable}`;
  return `${message} · 已完成 ${done}/${all} · 可用 ${passed} · 超时 ${timeout} · 失败 ${failed} · 暂未测得 ${unavailable} · 未测试 ${all - done}`;
}

const actionBusy = () => busy.proxyActionBusy || busy.networkSwitchBusy || busy.settingsSaving || busy.outboundWriting;

function runningScope(kind, profile, outbound) {
  const runtime = pageState.runtime;
  if (!profile?.id || !profile.activeRevisionId || runtime?.phase !== "running" || actionBusy()) return null;
  const routingMode = profile.routingMode ?? "rule";
  if (routingMode === "direct") return null;
  return {
    kind,
    profileId: profile.id,
    revisionId: profile.activeRevisionId,
    modeRevision: outbound.revision,
    runtimePid: runtime.pid ?? null,
    runtimeStartedAt: runtime.startedAt ?? null,
    routingMode,
  };
}

// The scope the manual view's node tests may run in, or null.
export function manualTestScope() {
  const outbound = pageState.manualOutbound;
  if (outbound?.mode !== "manual" || outbound.legacySelection) return null;
  return runningScope("manual", pageState.activeProfile?.profile, outbound);
}

// The scope the AI view's health check may run in, or null.
export function healthCheckScope() {
  const outbound = pageState.manualOutbound;
  const profile = pageState.activeProfile?.profile;
  if (outbound?.mode !== "ai" || outbound.legacySelection || profile?.openaiPolicy?.enabled !== true) return null;
  if (pageState.openAiTask?.running === true) return null;
  return runningScope("ai", profile, outbound);
}

// Whether a snapshot replaces the held one: not the held run again with a sequence no higher.
const newer = (held, snapshot) => !held || held.id !== snapshot.id || snapshot.sequence > held.sequence;

export const TEST_POLL_MS = 800;
export const HEALTH_READ_ISSUE = "健康检查状态暂未读取成功，正在重试；无需重复启动。";

// The AI view's health check: { scope, start, status, cancel, onChange, describeError }.
export class HealthCheck {
  constructor({ scope, start, status, cancel, onChange = () => {}, describeError = String }) {
    Object.assign(this, { scopeOf: scope, startRun: start, readStatus: status, cancelRun: cancel, onChange, describe: describeError });
    this.scope = null;
    this.snapshot = null;
    this.generation = 0;
    this.reading = false;
    this.notice = "";
    this.pending = null;
  }

  sync() {
    const scope = this.scopeOf();
    if (scopesEqual(scope, this.scope)) return;
    this.scope = scope;
    this.generation += 1;
    this.snapshot = null;
    this.pending = null;
    this.notice = "";
  }

  accept(snapshot) {
    if (!snapshot) {
      this.snapshot = null;
      return;
    }
    if (snapshot.valid === false) {
      if (this.snapshot && snapshot.id === this.snapshot.id) {
        this.snapshot = null;
        this.notice = snapshot.message ?? "";
      }
      return;
    }
    if (scopesEqual(snapshot.scope, this.scope) && newer(this.snapshot, snapshot)) this.snapshot = snapshot;
  }

  view() {
    this.sync();
    const snapshot = this.snapshot;
    return {
      snapshot,
      pending: this.pending !== null,
      starting: this.pending === "start",
      cancelling: this.pending === "cancel" || snapshot?.phase === "cancelling",
      running: isRunning(snapshot),
      enabled: this.scope !== null,
      notice: this.notice,
    };
  }

  async run(operation) {
    this.sync();
    const scope = this.scope;
    const running = isRunning(this.snapshot);
    if (!scope || this.pending) return;
    if (operation === "start" && running) return;
    if (operation === "cancel" && (!running || this.snapshot.phase === "cancelling")) return;
    const generation = ++this.generation;
    this.pending = operation;
    this.notice = operation === "start" ? "正在开始健康检查…" : "正在取消健康检查…";
    this.onChange();
    const current = () => generation === this.generation && scopesEqual(this.scopeOf(), scope);
    try {
      const answer = operation === "start" ? await this.startRun(scope) : await this.cancelRun(this.snapshot.id);
      if (current()) {
        this.notice = "";
        this.accept(answer);
      }
    } catch (error) {
      if (generation === this.generation) this.notice = this.describe(error);
    } finally {
      if (generation === this.generation) this.pending = null;
      this.onChange();
    }
  }

  async refresh() {
    this.sync();
    if (!this.scope || this.pending || this.reading) return;
    const generation = this.generation;
    const scope = this.scope;
    this.reading = true;
    try {
      const answer = await this.readStatus();
      if (generation === this.generation && scopesEqual(this.scopeOf(), scope) && !this.pending) {
        this.accept(answer);
        if (this.notice.startsWith("健康检查状态暂未读取")) this.notice = "";
      }
    } catch {
      if (generation === this.generation) this.notice = HEALTH_READ_ISSUE;
    } finally {
      this.reading = false;
      this.onChange();
    }
  }
}

export const NODE_TEST_READ_ISSUE = "测试状态暂未读取成功，正在重试；不要重复启动任务。";

// The manual view's node tests: { scope, start, status, cancel, delay, onChange, describeError }.
// `delay` measures one node; `onChange` repaints the controls and the group list.
export class NodeTests {
  constructor({ scope, start, status, cancel, delay, onChange = () => {}, describeError = String }) {
    Object.assign(this, { scopeOf: scope, startRun: start, readStatus: status, cancelRun: cancel, measure: delay, onChange, describe: describeError });
    this.snapshot = null;
    this.reading = false;
    this.operations = 0;
    this.pending = null; // { scope, stopping }
    this.scope = null;
    this.generation = 0;
    this.singles = []; // { scope, group, name }
    this.singleResults = new Map();
    this.error = null; // { text, scope }
  }

  sync() {
    const scope = this.scopeOf();
    if (scopesEqual(scope, this.scope)) return scope;
    this.scope = scope;
    this.generation += 1;
    this.singleResults.clear();
    return scope;
  }

  current() {
    this.sync();
    const snapshot = this.snapshot;
    return snapshot && snapshot.valid !== false && scopesEqual(snapshot.scope, this.scope) ? snapshot : null;
  }

  accept(snapshot) {
    const held = this.snapshot;
    if (!snapshot && !held) return;
    if (snapshot && held && snapshot.id === held.id && !(snapshot.sequence > held.sequence)) return;
    if (snapshot?.id !== held?.id) this.singleResults.clear();
    this.snapshot = snapshot ?? null;
    this.onChange();
  }

  running() {
    return isRunning(this.current());
  }

  busy() {
    return this.pending !== null || this.running();
  }

  // What the controls show: { label, startDisabled, startBusy, stopShown, stopLabel, stopBusy, progress, status }.
  controls() {
    const scope = this.sync();
    const run = this.current();
    const running = isRunning(run);
    const starting = this.pending !== null && !this.pending.stopping;
    const stopping = this.pending?.stopping === true || run?.phase === "cancelling";
    const counts = runCounts(run);
    let status;
    if (this.error && scopesEqual(this.error.scope, scope)) status = this.error.text;
    else if (starting) status = "正在读取当前配置与节点，准备测速…";
    else if (run) status = runSummary(run);
    else if (scope) status = "测试当前配置全部实际节点，自动去重；仅测延迟与连通性，不主动切换出口，自动组仍按原策略运行。";
    else status = "在自选节点模式选用配置并启动核心后可测试；直连模式不测试代理节点。";
    return {
      label: starting ? "正在开始测试…" : running ? "测试进行中…" : "测试全部",
      startDisabled: this.pending !== null || !scope || running,
      startBusy: starting || running,
      stopShown: running,
      stopLabel: stopping ? "正在停止…" : "停止测试",
      stopBusy: stopping,
      progress: running ? { max: Math.max(1, counts.all), value: counts.done } : null,
      status,
    };
  }

  async refresh() {
    this.onChange();
    const scope = this.sync();
    if (!scope || this.reading || this.pending) return;
    const generation = this.generation;
    const operations = this.operations;
    const unchanged = () => generation === this.generation && operations === this.operations && !this.pending && scopesEqual(this.scopeOf(), scope);
    this.reading = true;
    try {
      const answer = await this.readStatus();
      if (unchanged() && (!answer || scopesEqual(answer.scope, scope))) {
        if (this.error?.text === NODE_TEST_READ_ISSUE) this.error = null;
        this.accept(answer);
      }
    } catch {
      if (unchanged()) this.error = { text: NODE_TEST_READ_ISSUE, scope };
    } finally {
      this.reading = false;
      this.onChange();
    }
  }

  async run(stopping) {
    const scope = this.sync();
    const running = this.running();
    if (this.pending || !scope || (stopping && !running) || (!stopping && running)) return;
    const taskId = this.current()?.id;
    const operations = ++this.operations;
    const generation = this.generation;
    if (!stopping) this.singleResults.clear();
    this.pending = { scope, stopping };
    this.error = null;
    this.onChange();
    const unchanged = () => generation === this.generation && operations === this.operations && scopesEqual(this.scopeOf(), scope);
    try {
      const answer = stopping ? await this.cancelRun(taskId) : await this.startRun(scope);
      if (unchanged() && scopesEqual(answer?.scope, scope)) {
        this.pending = null;
        this.accept(answer);
      }
    } catch (error) {
      if (unchanged()) this.error = { text: this.describe(error), scope };
    } finally {
      if (operations === this.operations) this.pending = null;
      this.onChange();
    }
  }

  start() {
    return this.run(false);
  }

  stop() {
    return this.run(true);
  }

  testing(name, group) {
    return this.singles.some((single) => single.name === name && (group === undefined || single.group === group));
  }

  // One node's delay test: resolves to { result } or { error }, or null when refused.
  async runSingle(group, name) {
    const scope = this.sync();
    if (!scope || this.busy() || this.testing(name)) return null;
    const single = { scope, group, name };
    const generation = this.generation;
    const operations = this.operations;
    const counts = () => generation === this.generation && operations === this.operations && !this.busy() && scopesEqual(this.scopeOf(), scope);
    this.singles.push(single);
    this.onChange();
    try {
      const answer = await this.measure(name);
      const delay = answer?.delay;
      const result = Number.isFinite(delay) && delay > 0 ? { name, state: "passed", delayMs: delay } : { name, state: "unavailable", delayMs: null };
      if (counts()) this.singleResults.set(name, result);
      return { result };
    } catch (error) {
      if (counts()) this.singleResults.set(name, { name, state: "unavailable", delayMs: null });
      return { error };
    } finally {
      this.singles = this.singles.filter((entry) => entry !== single);
      this.onChange();
    }
  }

  results() {
    const results = new Map();
    for (const node of this.current()?.nodes ?? []) if (node?.name) results.set(node.name, node);
    for (const [name, result] of this.singleResults) results.set(name, result);
    return results;
  }
}
