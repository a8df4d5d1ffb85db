// The diagnostics view: eight checks, one command at a time, each row shown as its answer comes.
// A run belongs to the state it started in: when the state, the view or the session moves on, the
// run is interrupted and what it has not finished is not used.

import { describeError } from "../frame/errors.js";
import { escapeHtml } from "../frame/escape.js";
import { lifecycleGate } from "../frame/gate.js";
import { morphHtml } from "../frame/morph.js";
import { nativeApi } from "../frame/native_api.js";
import { firstRefresh, refreshHooks } from "../frame/refresh.js";
import { pageState, viewContextKey } from "../frame/state.js";
import { registerView, setUpWhenNeeded } from "../frame/views.js";
import { setText } from "../i18n/runtime.js";
import { addressHtml, byId, mountSection, t } from "./markup.js";

export const DEFAULT_INTERRUPTION = "代理、配置或页面状态已变化，诊断已中断，请重新诊断。";
export const LEFT_VIEW_TEXT = "已离开诊断页面，本次诊断已中断。";
const MISMATCH_TEXT = "诊断步骤不匹配，请重新诊断。";

function nativeStep(stage) {
  return async () => {
    const result = await nativeApi.diagnosticStep(stage);
    if (result?.stage !== stage) throw new Error(MISMATCH_TEXT);
    // Apart from the native detail, which is translated as the whole message it is.
    const latency = result.latencyMs != null ? ` · ${result.latencyMs} ms` : "";
    return { status: result.success ? "pass" : "fail", detail: result.detail ?? "", latency };
  };
}

// Each check answers a status and a detail; `run` holds what the run learned so far.
const STEPS = [
  {
    id: "binary",
    label: "Mihomo sidecar",
    check: async () => {
      const probe = await nativeApi.binary();
      return { status: probe?.available ? "pass" : "fail", detail: probe?.version || probe?.message || "未找到" };
    },
  },
  {
    id: "runtime",
    label: "运行状态",
    check: async (run) => {
      const runtime = await nativeApi.runtime();
      run.runtimeRead = true;
      run.coreRunning = runtime?.phase === "running";
      return { status: run.coreRunning ? "pass" : "warn", detail: runtime?.message || "未运行" };
    },
  },
  {
    id: "profile",
    label: "活动配置",
    check: async () => {
      const active = await nativeApi.activeProfile();
      const profile = active?.profile;
      return profile ? { status: "pass", detail: profile.displayName ?? "", literal: true } : { status: "fail", detail: "未激活配置" };
    },
  },
  {
    id: "system_proxy",
    label: "系统代理",
    check: async (run) => {
      const status = await nativeApi.systemProxy();
      if (status?.active) return { status: "pass", detail: "已保存快照并接管" };
      if (run.networkMode && run.networkMode !== "system_proxy") return { status: "skipped", detail: "当前模式不要求接管系统代理。" };
      return { status: "warn", detail: "未接管系统代理" };
    },
  },
  {
    id: "api",
    label: "Mihomo API",
    needsCore: true,
    check: async () => {
      const proxies = await nativeApi.proxies();
      const empty = proxies == null || (typeof proxies === "object" && Object.keys(proxies).length === 0);
      return empty ? { status: "fail", detail: "控制接口请求失败" } : { status: "pass", detail: "控制接口可访问" };
    },
  },
  { id: "local_proxy", label: "本地代理端口", needsCore: true, check: nativeStep("local_proxy") },
  { id: "controller", label: "控制接口端口", needsCore: true, check: nativeStep("controller") },
  { id: "http_proxy", label: "实际代理请求", needsCore: true, check: nativeStep("http_proxy") },
];

export function diagnosticsContext() {
  const settings = pageState.settings;
  return [
    viewContextKey(),
    pageState.runtime?.startedAt,
    settings?.networkMode,
    settings?.mixedPort,
    settings?.controllerPort,
    pageState.activeProfile?.routingMode ?? pageState.activeProfile?.profile?.routingMode,
    lifecycleGate.generation,
  ].map((part) => (part == null ? "" : String(part))).join("|");
}

export class DiagnosticsRun {
  constructor({ allowed, context, publish, ready = () => Promise.resolve() }) {
    this.allowed = allowed;
    this.ready = ready;
    this.context = context;
    this.publish = publish;
    this.phase = "idle";
    this.pending = false;
    this.generation = 0;
    this.rows = [];
    this.notice = "";
    this.running = null;
  }

  get snapshot() {
    return { phase: this.phase, pending: this.pending, rows: this.rows.map((row) => ({ ...row })), status: this.statusMessage() };
  }

  statusMessage() {
    if (this.notice) return this.notice;
    if (this.phase === "running") {
      const running = this.rows.find((row) => row.status === "running");
      const done = this.rows.filter((row) => row.status !== "running").length;
      return running ? `正在检测：${running.label} · 已完成 ${done}/8 项` : `正在准备诊断 · 已完成 ${done}/8 项`;
    }
    if (this.phase === "completed") {
      const count = (status) => this.rows.filter((row) => row.status === status).length;
      return `诊断完成 · 通过 ${count("pass")} · 注意 ${count("warn")} · 未通过 ${count("fail")} · 跳过 ${count("skipped")}`;
    }
    return "按顺序检查核心、配置、端口与实际代理请求。";
  }

  #emit() {
    this.publish(this.snapshot);
  }

  run() {
    if (this.pending) return this.running;
    if (!this.allowed()) return null;
    this.running = this.#execute();
    return this.running;
  }

  invalidate(text = DEFAULT_INTERRUPTION) {
    if (this.phase !== "running") return;
    this.generation += 1;
    this.phase = "interrupted";
    this.notice = text;
    for (const row of this.rows) {
      if (row.status === "running") Object.assign(row, { status: "skipped", detail: "本项结果未采用，请重新诊断。", literal: false, latency: "" });
    }
    this.#emit();
  }

  async #execute() {
    const generation = ++this.generation;
    Object.assign(this, { phase: "running", pending: true, rows: [], notice: "" });
    this.#emit();
    try {
      // A run asked for before the page has read its state at all waits for that first read, which
      // would otherwise count as a change under it.
      await this.ready();
      if (generation !== this.generation) return undefined;
      const context = this.context();
      const run = { coreRunning: false, runtimeRead: false, networkMode: pageState.settings?.networkMode ?? null };
      const holds = () => generation === this.generation && this.context() === context && this.allowed();
      for (const step of STEPS) {
        if (!holds()) return this.invalidate();
        if (step.needsCore && !run.coreRunning) {
          const detail = run.runtimeRead ? "核心未运行，未执行本项检查。" : "运行状态读取失败，未执行本项检查。";
          this.rows.push({ id: step.id, label: step.label, status: "skipped", detail });
          this.#emit();
          continue;
        }
        const row = { id: step.id, label: step.label, status: "running", detail: "检测中…" };
        this.rows.push(row);
        this.#emit();
        let outcome;
        try {
          outcome = await step.check(run);
        } catch (error) {
          outcome = { status: "fail", detail: describeError(error) };
        }
        if (!holds()) return this.invalidate();
        Object.assign(row, { status: outcome.status, detail: outcome.detail, literal: outcome.literal === true, latency: outcome.latency ?? "" });
        this.#emit();
      }
      this.phase = "completed";
      this.#emit();
    } finally {
      this.pending = false;
      this.running = null;
      this.#emit();
    }
    return undefined;
  }
}

const ICONS = { running: "", pass: "✓", warn: "!", fail: "×", skipped: "—" };
const STATUS_TEXTS = { running: "检测中", pass: "通过", warn: "注意", fail: "未通过", skipped: "已跳过" };
const HAN = /\p{Script=Han}/u;

function rowHtml(row) {
  // A native detail with nothing to translate (a library's error naming the address it asked, a
  // version) stays as written and breaks only after its separators, never inside a word.
  const detail = row.literal ? escapeHtml(row.detail) : HAN.test(row.detail) ? t(row.detail) : addressHtml(row.detail);
  return `<div class="diagnostic-item status-${escapeHtml(row.status)}" role="listitem" data-render-key="${escapeHtml(row.id)}" data-diagnostic-id="${escapeHtml(row.id)}"><span class="diagnostic-icon" aria-hidden="true">${ICONS[row.status] ?? ""}</span><strong>${t(row.label)}</strong><span class="diagnostic-outcome"><span class="diagnostic-status">${t(STATUS_TEXTS[row.status] ?? row.status)}</span> <span class="diagnostic-detail">${detail}<span class="diagnostic-latency">${escapeHtml(row.latency ?? "")}</span></span></span></div>`;
}

export function renderDiagnostics(snapshot = diagnosticsRun.snapshot) {
  const list = byId("diagnostic-list");
  if (!list) return;
  morphHtml(list, snapshot.rows.map(rowHtml).join(""));
  list.setAttribute("aria-busy", String(snapshot.phase === "running"));
  setText(byId("diagnostic-status"), snapshot.status);
  const button = byId("run-diagnostics");
  button.disabled = snapshot.pending;
  if (snapshot.pending) button.setAttribute("aria-busy", "true");
  else button.removeAttribute("aria-busy");
  let label = "重新诊断";
  if (snapshot.pending) label = snapshot.phase === "interrupted" ? "正在结束…" : "正在诊断…";
  else if (snapshot.phase === "idle") label = "立即诊断";
  setText(button, label);
}

export const diagnosticsRun = new DiagnosticsRun({
  allowed: () => pageState.view === "diagnostics" && !lifecycleGate.paused,
  context: diagnosticsContext,
  publish: renderDiagnostics,
  ready: () => firstRefresh,
});

const MARKUP = `<article class="panel diagnostics-panel" aria-labelledby="diagnostics-heading">
<h2 id="diagnostics-heading">${t("分层诊断")}</h2>
<p id="diagnostic-status" role="status" aria-live="polite"></p>
<button type="button" id="run-diagnostics" class="button button-primary"></button>
<div id="diagnostic-list" class="diagnostic-list" role="list" aria-busy="false"></div>
</article>`;

export function installDiagnostics() {
  mountSection("diagnostics", MARKUP);
  byId("run-diagnostics")?.addEventListener("click", () => diagnosticsRun.run());
  renderDiagnostics();
}

registerView("diagnostics", {
  enter: () => diagnosticsRun.run(),
  leave: () => diagnosticsRun.invalidate(LEFT_VIEW_TEXT),
});
refreshHooks.interruptDiagnostics = (text) => diagnosticsRun.invalidate(text);
setUpWhenNeeded("diagnostics", installDiagnostics);
