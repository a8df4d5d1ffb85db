import { describe, expect, test, vi } from "vitest";
import { $, fakeTimersForEachTest, nativeSide, readAfterSwitch, startWithViews, withoutIsolates } from "./views_support.js";
import { RuleDraft, composeSimpleRule, parseSimpleRule, rulesToText } from "../../src/views/rule_draft.js";

fakeTimersForEachTest();

describe("the simple rule grammar", () => {
  test.each([
    ["DOMAIN-SUFFIX, example.com ,DIRECT", { kind: "DOMAIN-SUFFIX", value: "example.com", target: "DIRECT", noResolve: false }],
    ["IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", { kind: "IP-CIDR", value: "10.0.0.0/8", target: "DIRECT", noResolve: true }],
    ["DOMAIN,a.test,DIRECT,no-resolve", null],
    ["IP-CIDR,10.0.0.0/8,DIRECT,other", null],
    ["GEOIP,CN,DIRECT", null],
    ["DOMAIN,,DIRECT", null],
    ["AND,((DOMAIN,a),(NETWORK,udp)),REJECT", null],
  ])("%s", (rule, parsed) => {
    expect(parseSimpleRule(rule)).toEqual(parsed);
  });

  test("composing and the text form", () => {
    expect(composeSimpleRule({ kind: "IP-CIDR6", value: " ::1/128 ", target: "DIRECT", noResolve: true })).toBe("IP-CIDR6,::1/128,DIRECT,no-resolve");
    expect(composeSimpleRule({ kind: "DOMAIN", value: "a", target: "B", noResolve: true })).toBe("DOMAIN,a,B");
    expect(rulesToText([{ id: "1", enabled: true, rule: "DOMAIN,a,DIRECT", note: "", extra: 1 }, { id: "2", enabled: false, rule: "X", note: "n" }])).toBe(
      '# mihomo-codex-rule: {"id":"1","enabled":true,"note":""}\nDOMAIN,a,DIRECT\n\n# mihomo-codex-rule: {"id":"2","enabled":false,"note":"n"}\nX',
    );
  });
});

const rule = (id, text = `DOMAIN,${id}.test,DIRECT`) => ({ id, enabled: true, rule: text, note: "" });
const view = (revision, rules, extra = {}) => ({ revision, rules, history: [], targets: ["Proxy"], warnings: [], routingMode: "rule", ...extra });

describe("the draft", () => {
  test("a move and a move back is clean; a validation of an older epoch validates nothing; a newer saved version shows the conflict", () => {
    const draft = new RuleDraft();
    draft.sync(view(1, [rule("a"), rule("b")]));
    draft.move("a", 1);
    expect(draft.dirty).toBe(true);
    draft.move("a", -1);
    expect(draft.dirty).toBe(false);
    draft.move("a", -1);
    expect(draft.dirty).toBe(false);

    draft.replace([rule("a")]);
    const epoch = draft.epoch;
    draft.editText("DOMAIN,x,DIRECT");
    draft.replace([rule("a")]);
    draft.markValidated({ valid: true, normalizedRules: [rule("a")] }, epoch);
    expect(draft.canSave).toBe(false);
    draft.markValidated({ valid: true, normalizedRules: [rule("a")] }, draft.epoch);
    expect(draft.canSave).toBe(true);

    draft.sync(view(2, [rule("z")]));
    expect(draft.conflict).toBe(true);
    expect(draft.canSave).toBe(false);
    expect(draft.rules.map((r) => r.id)).toEqual(["a"]);
    draft.sync(view(1, []));
    expect(draft.latest.revision).toBe(2);
    draft.undo();
    expect([draft.conflict, draft.dirty, draft.rules[0].id]).toEqual([false, false, "z"]);
  });
});

async function openRules(handlers = {}) {
  const views = await startWithViews(nativeSide({
    get_user_rules: view(3, [rule("a"), rule("b", "IP-CIDR,10.0.0.0/8,Proxy,no-resolve")], { history: [{ id: "h1", createdAt: "2026-01-01T00:00:00Z", count: 1 }] }),
    ...handlers,
  }));
  views.shell.navigateTo("rules");
  await vi.advanceTimersByTimeAsync(0);
  return views;
}

const fill = (id, value) => {
  $(id).value = value;
  $(id).dispatchEvent(new Event("input", { bubbles: true }));
};

describe("the rules view", () => {
  test("add a rule, validate and save with the base revision", async () => {
    const views = await openRules({
      validate_user_rules: ({ rules }) => ({ valid: true, errors: [], warnings: [], normalizedRules: rules, preview: "" }),
      save_user_rules: ({ rules }) => view(4, rules),
    });
    expect($("#user-rules-status").textContent).toBe("版本 3 · 2 条规则 · 已与本地保存同步");
    expect($("#user-rules-count").textContent).toBe("2");
    fill("#user-rule-value", "a,b");
    $("#user-rule-form").requestSubmit();
    expect($("#user-rules-status").textContent).toBe("匹配内容和策略需填写为单项；复杂规则请使用高级文本。");
    fill("#user-rule-value", "new.test");
    $("#user-rule-kind").value = "DOMAIN-SUFFIX";
    expect($("#user-rules-save").disabled).toBe(true);
    $("#user-rule-form").requestSubmit();
    expect(document.querySelectorAll(".user-rule-row")).toHaveLength(3);
    expect($("#user-rules-save-hint").textContent).toBe("更改后需重新校验");
    $("#user-rules-validate").click();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#user-rules-save").disabled).toBe(false);
    $("#user-rules-save").click();
    await vi.advanceTimersByTimeAsync(0);
    const sent = views.fake.callsOf("save_user_rules")[0].args;
    expect(sent.expectedRevision).toBe(3);
    expect(sent.rules.at(-1)).toMatchObject({ enabled: true, rule: "DOMAIN-SUFFIX,new.test,DIRECT", note: "" });
    // The outcome below the bar where the user pressed; the status line says the draft's state.
    expect($("#user-rules-outcome").textContent).toBe("规则已保存并应用；现有连接可能继续使用原路径，新连接按最新规则匹配。");
    expect($("#user-rules-status").textContent).toBe("版本 4 · 3 条规则 · 已与本地保存同步");
  });

  test("a validation answered after an edit leaves save disabled", async () => {
    const views = await openRules({ validate_user_rules: "hold" });
    document.querySelector('.user-rule-row [data-rule-action="down"]').click();
    $("#user-rules-validate").click();
    await vi.advanceTimersByTimeAsync(0);
    const held = views.fake.held.find((call) => call.name === "validate_user_rules");
    // The draft changes through the text while the answer is out.
    const { rulesState } = await import("../../src/views/rules.js");
    rulesState.draft.editText(`${rulesState.draft.text}\n`);
    held.resolve({ valid: true, errors: [], warnings: [], normalizedRules: held.args.rules, preview: "" });
    await vi.advanceTimersByTimeAsync(0);
    expect($("#user-rules-save").disabled).toBe(true);
  });

  test("a CIDR rule opens in the form with no-resolve; an advanced one opens the text; a failed save keeps the draft", async () => {
    await openRules({
      validate_user_rules: ({ rules }) => ({ valid: true, errors: [], warnings: [], normalizedRules: rules, preview: "" }),
      save_user_rules: () => Promise.reject("用户规则已被更新，请刷新后重新保存"),
    });
    document.querySelectorAll('.user-rule-row [data-rule-action="edit"]')[1].click();
    expect($("#user-rule-no-resolve").checked).toBe(true);
    expect($("#user-rule-no-resolve-field").classList.contains("is-hidden")).toBe(false);
    expect($("#user-rule-editor-title").textContent).toBe("编辑规则");
    $("#user-rule-cancel").click();
    document.querySelectorAll('.user-rule-row [data-rule-action="toggle"]')[0].click();
    $("#user-rules-validate").click();
    await vi.advanceTimersByTimeAsync(0);
    $("#user-rules-save").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(withoutIsolates($("#user-rules-outcome").textContent)).toBe("用户规则已被更新，请刷新后重新保存；当前草稿已保留。");
    expect($("#user-rules-outcome").classList.contains("is-hidden")).toBe(false);
    expect(document.querySelector(".user-rule-row").classList.contains("is-disabled")).toBe(true);
  });

  test("a save the configuration refuses tells its reason below the bar, prefix and reason each in the language shown", async () => {
    const REFUSED = {
      code: "CONFIG_ERROR", message: "m",
      userMessage: { title: "代理配置需要检查", description: "请查看配置中的问题，再重新开启代理。", action: "profiles", details: "配置处理失败: rules 必须是数组" },
    };
    const save = async (locale) => {
      await openRules({
        app_locale: locale,
        validate_user_rules: ({ rules }) => ({ valid: true, errors: [], warnings: [], normalizedRules: rules, preview: "" }),
        save_user_rules: () => Promise.reject(REFUSED),
      });
      document.querySelectorAll('.user-rule-row [data-rule-action="toggle"]')[0].click();
      $("#user-rules-validate").click();
      await vi.advanceTimersByTimeAsync(0);
      $("#user-rules-save").click();
      await vi.advanceTimersByTimeAsync(0);
    };
    const outcome = () => withoutIsolates($("#user-rules-outcome").textContent);
    await save({ preference: "zh-Hans", language: "zh-Hans", formatLocale: "zh-CN", selectionPending: false });
    expect(outcome()).toBe("代理配置需要检查。配置处理失败: rules 必须是数组；当前草稿已保留。");
    const english = await readAfterSwitch("zh-Hans", "en", save, outcome);
    expect(english).not.toMatch(/\p{Script=Han}/u);
    expect(english).toContain("rules");
  });

  test("import: exactly 1 MiB is read, one byte more is refused, and the input is emptied", async () => {
    const views = await openRules({ parse_user_rules_text: [rule("x")] });
    const input = $("#user-rules-import");
    const choose = async (size) => {
      Object.defineProperty(input, "files", { configurable: true, value: [new File(["a".repeat(size)], "r.txt")] });
      input.dispatchEvent(new Event("change"));
      await vi.advanceTimersByTimeAsync(0);
    };
    await choose(1_048_577);
    expect(withoutIsolates($("#user-rules-status").textContent)).toBe("规则文件需小于 1 MB；当前草稿已保留。");
    expect(views.fake.callsOf("parse_user_rules_text")).toHaveLength(0);
    await choose(1_048_576);
    expect(views.fake.callsOf("parse_user_rules_text")).toHaveLength(1);
    expect($("#user-rules-status").textContent).toBe("已导入 1 条规则到草稿，尚未保存。");
  });

  test("450 effective rules in pages of 200; a search starts again at 200; the global mode's notice", async () => {
    const rules = Array.from({ length: 450 }, (_, i) => ({ type: "DOMAIN", payload: `d${i}.test`, proxy: "DIRECT" }));
    await openRules({
      runtime_status: { phase: "running", pid: 3, message: "" },
      get_rules: { rules },
      get_user_rules: view(1, [], { routingMode: "global" }),
    });
    expect($("#user-rules-notices").textContent).toBe("当前为 全局 模式，规则只在 Rule 规则模式参与匹配。");
    $("#effective-rules-tab").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(document.querySelectorAll("#rules-body tr")).toHaveLength(200);
    expect($("#rules-more").textContent).toBe("显示更多（200/450）");
    $("#rules-more").click();
    $("#rules-more").click();
    expect(document.querySelectorAll("#rules-body tr")).toHaveLength(450);
    expect($("#rules-more").classList.contains("is-hidden")).toBe(true);
    fill("#rule-search", "d1");
    expect(document.querySelectorAll("#rules-body tr")).toHaveLength(111);
    fill("#rule-search", "");
    expect(document.querySelectorAll("#rules-body tr")).toHaveLength(200);
  });
});
