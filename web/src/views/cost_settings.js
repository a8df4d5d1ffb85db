// The node cost panel of the AI proxies view: the budget mode, the multiplier ceiling, the unknown
// fallback and a manual multiplier per node, loaded only while the panel is open and guarded
// against overwriting unsaved edits.

import { confirmAction } from "../frame/dialogs.js";
import { escapeHtml } from "../frame/escape.js";
import { nativeApi } from "../frame/native_api.js";
import { refreshHooks } from "../frame/refresh.js";
import { pageState } from "../frame/state.js";
import { setUpWhenNeeded } from "../frame/views.js";
import { currentFormatLocale, setText } from "../i18n/runtime.js";
import { attr, byId, t } from "./markup.js";
import { SOURCE_WORDS, refreshProxies, sourceWord } from "./nodes.js";


export const RANGE_TEXT = "倍率需在 0.01～1000 之间；留空恢复名称识别。";
export { SOURCE_WORDS, sourceWord };

// Whether the number format of `locale` writes a comma as its decimal point ("1,5" in French).
export function writesDecimalComma(locale) {
  try {
    return new Intl.NumberFormat(locale).formatToParts(1.5).find((part) => part.type === "decimal")?.value === ",";
  } catch {
    return false;
  }
}

// One number in plain decimal notation, its point written "." or, where the format locale writes
// one, ","; no signs, exponents or group separators ("1,000" in English is not one number).
const DECIMAL_POINT = /^(?:\d+(?:\.\d*)?|\.\d+)$/;
const DECIMAL_COMMA = /^(?:\d+(?:[.,]\d*)?|[.,]\d+)$/;
// "1.000" is one thousand where "." groups the digits (German) and "1,000" where "," does (English):
// a number that one separator splits into a leading group and exactly three digits is refused in
// every language, since a reader of another may have meant the other number.
const GROUPED_THOUSANDS = /^[1-9]\d{0,2}[.,]\d{3}$/;

// The field's multiplier, null for an empty field, or { error }. The fields are text fields, so
// whatever the user typed reaches this reader as typed.
export function parseMultiplier(text, locale = "zh-CN") {
  const trimmed = String(text ?? "").trim();
  if (trimmed === "") return { value: null };
  if (!(writesDecimalComma(locale) ? DECIMAL_COMMA : DECIMAL_POINT).test(trimmed)) return { error: RANGE_TEXT };
  if (GROUPED_THOUSANDS.test(trimmed)) return { error: RANGE_TEXT };
  const value = Number(trimmed.replace(",", "."));
  if (!Number.isFinite(value) || value < 0.01 || value > 1000) return { error: RANGE_TEXT };
  return { value };
}

const errorMessage = (error) => (typeof error?.message === "string" ? error.message : String(error));

const activeProfile = () => {
  const profile = pageState.activeProfile?.profile;
  return profile ? { id: profile.id, revision: profile.activeRevisionId ?? null } : null;
};

export class CostSettings {
  constructor() {
    this.view = null;
    this.loading = false;
    this.dirty = false;
    this.reads = 0;
    this.edits = 0;
  }

  get panel() {
    return byId("openai-cost-settings");
  }

  same() {
    const active = activeProfile();
    return Boolean(this.view && active && this.view.profileId === active.id && this.view.profileRevision === active.revision);
  }

  status(text) {
    const line = byId("cost-feedback");
    if (line) setText(line, text);
  }

  // A save's outcome, in the line below the buttons, which the foot of a long list leaves out of
  // sight: brought into view, so a refusal is never missed.
  outcome(text) {
    this.status(text);
    byId("cost-feedback")?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }

  paint() {
    const view = this.view;
    setText(byId("openai-cost-caption"), view ? (view.mode === "value" ? "性价比优先" : "不限倍率") : "配置节点流量倍率");
    const body = byId("openai-cost-body");
    this.dirty = false;
    if (!view) {
      body.replaceChildren();
      setText(body, "请先选用配置。");
      return;
    }
    const nodes = Array.isArray(view.nodes) ? view.nodes : [];
    const eligible = nodes.filter((node) => node.metadata?.eligible === true).length;
    const excluded = nodes.filter((node) => node.metadata && node.metadata.eligible !== true).length;
    const rows = nodes.map((node, index) => {
      const meta = node.metadata ?? {};
      const multiplier = typeof node.multiplier === "number" ? ` ${node.multiplier}×` : "";
      const placeholder = meta.nameMultiplier != null ? String(meta.nameMultiplier) : null;
      return `<div class="cost-row" data-cost-index="${index}" data-cost-name="${escapeHtml(node.name)}">
<span class="cost-name">${escapeHtml(node.name)}</span>
<small>${t(meta.regionReason || "地区待确认")} · ${t(sourceWord(meta.multiplierSource))}${escapeHtml(multiplier)}</small>
<input name="node-${index}" type="text" inputmode="decimal" autocomplete="off" value="${node.manualMultiplier ?? ""}" ${attr("aria-label", `${node.name} · 流量倍率`)} ${placeholder ? `placeholder="${escapeHtml(placeholder)}"` : attr("placeholder", "自动 / 未知")}>×
</div>`;
    });
    body.innerHTML = `<form id="openai-cost-form" novalidate>
<p class="muted">${t("从名称明确的倍率标记自动识别；手动覆盖优先，留空恢复名称识别。1× 表示使用 1 GB 通常扣除 1 GB 套餐流量；实际账单以服务商为准。地区资格用于所有 OpenAI 托管选点入口；普通代理组保持不变。")}</p>
<label>${t("自动选点预算")}<select name="mode"><option value="quality"${view.mode === "value" ? "" : " selected"}>${t("不限倍率")}</option><option value="value"${view.mode === "value" ? " selected" : ""}>${t("性价比优先")}</option></select></label>
<label>${t("倍率上限（仅性价比模式）")}<input name="maxMultiplier" type="text" inputmode="decimal" autocomplete="off" value="${view.maxMultiplier ?? ""}" ${attr("placeholder", "不限制")}></label>
<label><input name="allowUnknown" type="checkbox"${view.allowUnknown ? " checked" : ""}> ${t("允许未知倍率兜底（不能保证费用上限）")}</label>
<p class="muted">${t("重新筛选后，两种预算模式都按同一套推荐权重选点。性价比模式额外限制倍率和未知倍率候选。筛选使用轻量连通性检测，无符合预算的健康节点时拒绝新请求。手动选点须满足地区资格，费用超出预算或未知时会单独确认。")}</p>
<label>${t("查找节点")}<input name="search" type="search" ${attr("placeholder", "按节点名称筛选")}></label>
<p class="muted">${t(`地区筛选：${eligible} 个名称符合 · ${excluded} 个排除。未知或冲突地区待确认；名称不是实际出口证明。`)}</p>
${rows.length ? rows.join("") : `<p class="muted">${t("没有可定价的显式节点；Provider 动态节点暂不支持 OpenAI 筛选。")}</p>`}
<p class="muted">${t("连接信息变更后恢复名称识别。保存会校验并应用预算，重新筛选可评估当前预算内的新候选。")}</p>
<div class="toolbar"><button type="submit" class="button button-primary">${t("保存成本策略")}</button>
<button type="button" class="button" data-cost-refresh>${t("重新读取")}</button></div>
<p id="cost-feedback" role="status"></p>
</form>`;
  }

  async load(forced = false) {
    // Read when its view is first shown; until then there is nothing to fill.
    if (this.loading || !this.panel) return;
    const open = Boolean(this.panel?.open);
    if (!open && this.same()) return;
    const active = activeProfile();
    if (this.dirty && this.view && active && this.view.profileId === active.id && !forced) {
      this.status(this.same() ? "有未保存的编辑，未覆盖草稿。" : "配置版本已变化，草稿未提交；请重新读取后编辑。");
      return;
    }
    if (forced && this.dirty) {
      const confirmed = await confirmAction({
        title: "节点成本策略", message: "重新读取将放弃未保存的倍率编辑，是否继续？", confirmLabel: "确认",
        returnFocus: this.panel?.querySelector("summary"),
      });
      if (!confirmed) return;
    }
    const read = ++this.reads;
    if (!this.same() && this.view) {
      this.view = null;
      // An open list read again for the new revision keeps its rows, locked, until the new ones
      // are painted: emptied for the read, it would pull the page up under the user.
      if (active?.revision && open) this.lock();
      else this.paint();
    }
    if (!active?.revision || !open) return;
    const edits = this.edits;
    try {
      const view = await nativeApi.openAiCosts(active.id);
      const now = activeProfile();
      if (read !== this.reads || now?.id !== active.id || now?.revision !== active.revision) return;
      if (this.edits !== edits) {
        this.status("读取期间发生编辑，未覆盖草稿。");
        return;
      }
      if (view?.profileId !== active.id || view?.profileRevision !== active.revision) throw "配置已变化，请重新读取成本清单。";
      this.view = view;
      this.paint();
    } catch (error) {
      if (read !== this.reads) return;
      if (this.view) this.status(errorMessage(error));
      else {
        const body = byId("openai-cost-body");
        body.innerHTML = `<p>${t(errorMessage(error))}</p><button type="button" class="button" data-cost-refresh>${t("重试")}</button>`;
      }
    }
  }

  lock() {
    for (const control of byId("openai-cost-form")?.querySelectorAll("input, select, button") ?? []) control.disabled = true;
  }

  input() {
    const form = byId("openai-cost-form");
    const view = this.view;
    const locale = currentFormatLocale();
    const ceiling = parseMultiplier(form.elements.maxMultiplier.value, locale);
    if (ceiling.error) return ceiling;
    const nodes = [];
    for (const [index, node] of (view.nodes ?? []).entries()) {
      const parsed = parseMultiplier(form.elements[`node-${index}`]?.value, locale);
      if (parsed.error) return parsed;
      nodes.push({ name: node.name, multiplier: parsed.value });
    }
    return {
      input: {
        profileId: view.profileId, profileRevision: view.profileRevision, revision: view.revision,
        mode: form.elements.mode.value === "value" ? "value" : "quality", maxMultiplier: ceiling.value,
        allowUnknown: form.elements.allowUnknown.checked, nodes,
      },
    };
  }

  async save() {
    if (this.loading || !this.view) return;
    const built = this.input();
    if (built.error) {
      this.outcome(built.error);
      return;
    }
    const { input } = built;
    this.loading = true;
    const form = byId("openai-cost-form");
    try {
      const confirmed = await confirmAction({
        title: "节点成本策略",
        message: "保存将重新应用活动配置，限制托管候选节点的倍率；无符合预算的健康节点时可能拒绝后续新请求。不主动清空连接；超预算节点不会继续出现在托管候选中。是否保存？",
        confirmLabel: "确认",
        returnFocus: this.panel?.querySelector("summary"),
      });
      if (!confirmed) return;
      const active = activeProfile();
      if (active?.id !== input.profileId || active?.revision !== input.profileRevision) throw "活动配置已变化，请重新读取。";
      for (const control of form.querySelectorAll("input, select, button")) control.disabled = true;
      const view = await nativeApi.saveOpenAiCosts(input);
      const now = activeProfile();
      if (now?.id !== input.profileId || now?.revision !== input.profileRevision) {
        this.view = null;
        this.paint();
        return;
      }
      this.view = view;
      this.paint();
      this.outcome("成本策略已保存；未启动核心或生成灾备。");
      refreshProxies(true);
    } catch (error) {
      this.outcome(errorMessage(error));
    } finally {
      this.loading = false;
      for (const control of byId("openai-cost-form")?.querySelectorAll("input, select, button") ?? []) {
        control.disabled = false;
      }
    }
  }

  mount() {
    const section = byId("proxies-view");
    if (!section || this.panel) return;
    section.insertAdjacentHTML(
      "beforeend",
      `<details id="openai-cost-settings" class="panel"><summary>${t("成本与性价比")} <span id="openai-cost-caption" class="muted">${t("配置节点流量倍率")}</span></summary><div id="openai-cost-body"></div></details>`,
    );
    const panel = this.panel;
    panel.addEventListener("toggle", () => {
      if (panel.open) this.load();
    });
    panel.addEventListener("click", (event) => {
      if (event.target.closest?.("[data-cost-refresh]")) this.load(true);
    });
    panel.addEventListener("input", (event) => {
      if (event.target.name === "search") {
        const search = event.target.value.toLowerCase();
        for (const row of panel.querySelectorAll("[data-cost-name]")) row.hidden = !row.dataset.costName.toLowerCase().includes(search);
        return;
      }
      this.dirty = true;
      this.edits += 1;
      this.status("有未保存的更改");
    });
    panel.addEventListener("submit", (event) => {
      event.preventDefault();
      this.save();
    });
  }
}

export const costSettings = new CostSettings();

refreshHooks.afterBaseRepaint.push(() => costSettings.load());
setUpWhenNeeded("proxies", () => costSettings.mount());
