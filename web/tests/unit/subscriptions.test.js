import { describe, expect, test, vi } from "vitest";
import { $, HOSTILE, fakeTimersForEachTest, nativeSide, readAfterSwitch, startWithViews, withoutIsolates } from "./views_support.js";
import {
  allowanceText, mergeStatus, observationAlerts, recommendationRanks, subscriptionBytes, usageRecord,
} from "../../src/views/subscription_usage.js";
import { PATH_TEXT, PORT_TEXT, downloadOptions, taskLine } from "../../src/views/subscription_tasks.js";

fakeTimersForEachTest();

const GIB = 1024 ** 3;
const MIB = 1024 ** 2;
const NOW = Date.parse("2026-06-01T00:00:00Z");

describe("the usage record", () => {
  test.each([
    ["0.5 + 1 of 10 GiB", { uploadBytes: GIB / 2, downloadBytes: GIB, totalBytes: 10 * GIB }, "1.5 / 10 GiB", "剩余流量"],
    ["exactly 90 %", { uploadBytes: 0, downloadBytes: 9 * GIB, totalBytes: 10 * GIB }, "9 / 10 GiB", "额度即将用尽"],
    ["used equal to the quota", { uploadBytes: 4 * GIB, downloadBytes: 6 * GIB, totalBytes: 10 * GIB }, "10 / 10 GiB", "额度已用尽"],
    ["900 MiB of 10 GiB keeps both units", { uploadBytes: 0, downloadBytes: 900 * MIB, totalBytes: 10 * GIB }, "900 MiB / 10 GiB", "剩余流量"],
    ["total 0 is no quota", { uploadBytes: 1, downloadBytes: 1, totalBytes: 0 }, "2 B / 额度未提供", "用量信息不完整"],
    ["an unsafe sum counts as missing", { uploadBytes: Number.MAX_SAFE_INTEGER, downloadBytes: 1, totalBytes: 10 }, "— / 10 B", "用量信息不完整"],
    ["negative and fractional figures", { uploadBytes: -1, downloadBytes: 1.5, totalBytes: -3 }, "未提供", "用量信息不完整"],
  ])("%s", (_, usage, allowance, state) => {
    const record = usageRecord(usage, NOW);
    expect(allowanceText(record)).toBe(allowance);
    expect(record.state).toBe(state);
  });

  test("expiry: missing or 0 is not provided, the current instant is already expired", () => {
    expect(usageRecord({ expiresAt: 0 }, NOW).expires).toBe("服务商未提供有效时间");
    expect(usageRecord({}, NOW).expiryDate).toBeNull();
    expect(usageRecord({ expiresAt: NOW / 1000 }, NOW).expired).toBe(true);
    expect(usageRecord({ expiresAt: NOW / 1000 + 1 }, NOW).expired).toBe(false);
    expect(usageRecord(null, NOW).progress).toBeNull();
    expect(usageRecord({ uploadBytes: 0, downloadBytes: 20, totalBytes: 10 }, NOW).progress).toBe(100);
  });

  test("the byte format", () => {
    expect([null, 0, 1023, 1536, 5 * 1024 ** 5, 3 * 1024 ** 6].map(subscriptionBytes)).toEqual(["—", "0 B", "1,023 B", "1.5 KiB", "5 PiB", "3,072 PiB"]);
  });
});

describe("the status merge and the alerts", () => {
  const at = (minute) => `2026-06-01T00:${String(minute).padStart(2, "0")}:00Z`;
  test("the newer status is the base; each observation is taken from the side where it is newer", () => {
    const held = { requestStartedAt: at(1), usage: "held", config: { requestStartedAt: at(1) }, quota: { requestStartedAt: at(5), lastError: "held-q" } };
    const incoming = { requestStartedAt: at(3), usage: "new", config: { requestStartedAt: at(3) }, quota: { requestStartedAt: at(2) } };
    const merged = mergeStatus(held, incoming);
    expect(merged.usage).toBe("new");
    expect(merged.config).toBe(incoming.config);
    expect(merged.quota).toBe(held.quota);
    expect(mergeStatus(null, incoming)).toBe(incoming);
    expect(mergeStatus(held, null)).toBe(held);
    // Equal or invalid times: the incoming one wins.
    expect(mergeStatus({ checkedAt: "bad", usage: 1 }, { usage: 2 }).usage).toBe(2);
    const onlyHeld = mergeStatus({ requestStartedAt: at(1), config: { requestStartedAt: at(1) } }, { requestStartedAt: at(2) });
    expect(onlyHeld.config).toEqual({ requestStartedAt: at(1) });
  });

  test.each([
    ["both failed", { config: { lastError: "c", path: "direct", attempts: 2, elapsedMs: 1530 }, quota: { lastError: "q" } }, "配置和用量更新未完成", "error",
      ["订阅配置更新未完成 · c|直连 · 已请求 2 次 · 耗时 1.5 秒", "用量信息暂未更新 · 保留上次记录。q"]],
    ["quota only", { config: {}, quota: { lastError: "q" } }, "用量信息暂未更新", "warning", ["用量信息暂未更新 · 保留上次记录。q"]],
    ["a legacy error", { legacyLastError: "old" }, "上次订阅检查未完成", "warning", ["上次订阅检查未完成 · old（旧版记录，未区分配置与用量）"]],
    ["nothing failed", { config: {}, quota: {} }, null, null, []],
  ])("%s", (_, status, heading, tone, texts) => {
    const alerts = observationAlerts(status, true);
    expect([alerts.heading, alerts.tone]).toEqual([heading, tone]);
    expect(alerts.alerts.map((a) => [a.text, ...a.detail.length ? [a.detail.join(" · ")] : []].join("|"))).toEqual(texts);
  });
});

describe("the recommendation ranks", () => {
  const candidate = (id, score, extra = {}) => ({
    profile: { id, routingMode: "rule", openaiPolicy: { enabled: true, benchmarkVersion: 2, selectedNodes: [{ qualityScore: score }, { qualityScore: "x" }], ...extra } },
  });
  test("tiers of 3 points with independent backups first: 80, 78, 76.5 give 2, 1, 3", () => {
    const ranks = recommendationRanks([candidate("a", 80), candidate("b", 78, { independentBackup: true }), candidate("c", 76.5)], NOW);
    expect(["a", "b", "c"].map((id) => ranks.get(id))).toEqual([2, 1, 3]);
  });
  test("only comparable, usable profiles take part; equal scores go by id", () => {
    const exhausted = { ...candidate("x", 99), status: { usage: { uploadBytes: 10, downloadBytes: 0, totalBytes: 10 } } };
    const ranks = recommendationRanks([
      candidate("z", 50), candidate("y", 50), exhausted, candidate("v1", 90, { benchmarkVersion: 1 }),
      { profile: { ...candidate("g", 90).profile, routingMode: "global" } }, candidate("n", Number.NaN),
    ], NOW);
    expect([...ranks]).toEqual([["y", 1], ["z", 2]]);
  });
});

const entry = (id, extra = {}) => ({
  profile: { id, displayName: `订阅 ${id}`, source: { type: "remote_subscription", host: "sub.example.test" }, routingMode: "rule", activeRevisionId: "r1" },
  summary: { nodeCount: 3, proxyProviderCount: 1 },
  revisionCount: 2,
  latestFetchedAt: "2026-06-01T00:00:00Z",
  latestMetadata: { bytes: 2048, usage: { uploadBytes: GIB / 2, downloadBytes: GIB, totalBytes: 10 * GIB, expiresAt: 0 } },
  latestValidation: { valid: true },
  status: null,
  ...extra,
});

async function openSubscriptions(handlers) {
  const views = await startWithViews(nativeSide({ get_active_profile: null, ...handlers }));
  views.shell.navigateTo("subscriptions");
  await vi.advanceTimersByTimeAsync(0);
  return views;
}

describe("the subscriptions view", () => {
  test("the summary, a row with its usage, the details with the host only, and a markup name as text", async () => {
    await openSubscriptions({ list_subscriptions: [entry("s1"), entry(HOSTILE, { profile: { ...entry("x").profile, id: "s/2", displayName: HOSTILE } })] });
    expect($("#subscription-summary-nodes").textContent).toBe("6 节点 · 2 提供器");
    expect($("#subscription-list-caption").textContent).toBe("2 个订阅 · 0 个自动维护");
    expect($("#subscription-summary-safety").textContent).toBe("内核未运行");
    const row = $('[data-subscription-id="s1"]');
    expect(row.querySelector(".subscription-allowance").textContent).toBe("1.5 / 10 GiB");
    expect(row.querySelector('[role="progressbar"]').getAttribute("aria-valuenow")).toBe("15.00");
    const more = $('[data-subscription-id="s/2"] [data-subscription-action="more"]');
    expect(more.getAttribute("aria-controls")).toBe("sub-details-s%2F2");
    expect(document.querySelector("#subscription-manager-list img")).toBeNull();
    expect($('[data-subscription-id="s/2"] .subscription-name').textContent).toBe(HOSTILE);
    more.click();
    const details = document.getElementById("sub-details-s%2F2");
    expect(details.hidden).toBe(false);
    expect(details.textContent).toContain("sub.example.test · 凭据已隐藏");
    // An open row stays open through a repaint.
    views_repaint();
    expect(document.getElementById("sub-details-s%2F2").hidden).toBe(false);
  });

  test("the dates and the usage percent are formatted again at a language switch", async () => {
    const expiring = { ...entry("s1").latestMetadata, usage: { ...entry("s1").latestMetadata.usage, expiresAt: Date.parse("2026-07-15T12:00:00Z") / 1000 } };
    const row = (id) => $(`[data-subscription-id="${id}"]`);
    const dates = (first, then) => readAfterSwitch(first, then,
      (locale) => openSubscriptions({ app_locale: locale, list_subscriptions: [entry("s1", { latestMetadata: expiring }), entry("s2", { latestFetchedAt: null })] }),
      () => [
        ...["s1", "s2"].map((id) => row(id).querySelector("td[data-fetched-at]").textContent),
        row("s1").querySelector(".subscription-usage").textContent,
        row("s1").querySelector('[role="progressbar"]').getAttribute("aria-valuetext"),
        row("s1").children[3].textContent,
        $("#subscription-summary-updated").textContent,
        document.getElementById("sub-details-s1").textContent,
      ]);
    const german = await dates("de", "de");
    expect(german[1]).toBe("Noch nicht erfasst");
    expect(german[3]).toBe("15\u00a0%");
    expect(german[4]).toBe("15.07.2026");
    expect(await dates("en", "de")).toEqual(german);
  });

  // Each part of an alert's detail is a text of its own: drawn in English and switched to German,
  // the alerts read as drawn in German, with no Chinese left.
  test.each(["brimvale", "direct", "local_proxy"])("a failed update's alert by the %s path at a language switch", async (path) => {
    const status = { config: { lastError: "HTTP 503", path, attempts: 2, elapsedMs: 1530 }, quota: { lastError: "HTTP 429" } };
    const alertsIn = (first, then) => readAfterSwitch(first, then,
      (locale) => openSubscriptions({ app_locale: locale, list_subscriptions: [entry("s1", { status })] }),
      () => [...document.querySelectorAll("#sub-details-s1 .subscription-alert")].map((alert) => alert.textContent));
    const german = await alertsIn("de", "de");
    expect(german).toHaveLength(2);
    expect(german.join("\n")).not.toMatch(/\p{Script=Han}/u);
    expect(await alertsIn("en", "de")).toEqual(german);
  });

  test("a usage event merges and repaints; one for an unknown profile changes nothing", async () => {
    const views = await openSubscriptions({ list_subscriptions: [entry("s1")] });
    views.fake.emit("subscription-usage-updated", { profileId: "s1", status: { usage: { uploadBytes: 0, downloadBytes: 9 * GIB, totalBytes: 10 * GIB } } });
    const row = $('[data-subscription-id="s1"]');
    expect(row.classList.contains("has-warning")).toBe(true);
    expect(row.querySelector(".subscription-allowance").textContent).toBe("9 / 10 GiB");
    const before = JSON.stringify(views.state.pageState.subscriptions);
    views.fake.emit("subscription-usage-updated", { profileId: "nope", status: {} });
    expect(JSON.stringify(views.state.pageState.subscriptions)).toBe(before);
  });

  test("refresh all runs one after another and counts; a second start meanwhile is refused; a row is inert while it refreshes", async () => {
    const views = await openSubscriptions({ list_subscriptions: [entry("s1"), entry("s2")], refresh_profile: "hold", subscription_task_status: null });
    $("#subscriptions-refresh-all").click();
    await vi.advanceTimersByTimeAsync(0);
    const held = () => views.fake.held.filter((call) => call.name === "refresh_profile");
    expect(held().map((call) => call.args.profileId)).toEqual(["s1"]);
    expect(held()[0].args.download).toEqual({ path: "follow_core" });
    $('[data-subscription-id="s2"] [data-subscription-action="refresh"]').click();
    $("#subscriptions-refresh-all").disabled = false;
    $("#subscriptions-refresh-all").click();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#toast").textContent).toBe("已有订阅正在刷新，请稍后再试");
    expect(held()).toHaveLength(1);
    held()[0].resolve({ updated: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(held().map((call) => call.args.profileId)).toEqual(["s1", "s2"]);
    held()[1].reject({ code: "NETWORK", message: "x" });
    await vi.advanceTimersByTimeAsync(0);
    expect($("#toast").textContent).toBe("刷新完成：1 个失败，请查看对应订阅；1 个配置有更新");
    expect($("#subscriptions-refresh-all").textContent).toBe("刷新全部");
  });

  test("the add dialog: the activation hint, the request it sends, and the outcome for an existing subscription", async () => {
    const views = await openSubscriptions({
      list_subscriptions: [entry("s1")],
      get_active_profile: { profile: entry("s1").profile },
      create_subscription_profile: { profile: entry("s1").profile, created: false, activated: false, openAiGeneration: "not_requested" },
      subscription_task_status: null,
    });
    $("#subscriptions-add").click();
    expect($("#add-subscription-modal").classList.contains("is-hidden")).toBe(false);
    expect($("#managed-subscription-activate").checked).toBe(false);
    expect($("#managed-subscription-activate-hint").textContent).toBe("仅保存，不替换当前配置；需要时再点击卡片上的「选用」。");
    $("#managed-subscription-url").value = " https://sub.example.test/s?token=secret ";
    $("#managed-subscription-form").requestSubmit();
    await vi.advanceTimersByTimeAsync(0);
    const args = views.fake.callsOf("create_subscription_profile")[0].args;
    expect(args).toMatchObject({ displayName: "我的订阅", url: "https://sub.example.test/s?token=secret", userAgent: "clash.meta", generateOpenAi: false, activateAfterImport: false });
    expect(typeof args.taskId).toBe("string");
    expect($("#subscriptions-feedback").textContent).toBe("该订阅已存在，未重复添加，也未更改当前配置。");
    expect($("#add-subscription-modal").classList.contains("is-hidden")).toBe(true);
  });

  test("the first add with no active profile ticks the box; a failure with the dialog closed keeps the draft", async () => {
    const views = await openSubscriptions({ create_subscription_profile: "hold", subscription_task_status: null });
    $("#subscriptions-add").click();
    expect($("#managed-subscription-activate").checked).toBe(true);
    expect($("#managed-subscription-activate-hint").textContent).toBe("校验成功后设为当前配置，不会自动启动核心或开启系统代理。");
    $("#managed-subscription-url").value = "https://sub.example.test/x";
    $("#managed-subscription-form").requestSubmit();
    await vi.advanceTimersByTimeAsync(0);
    $("#managed-subscription-cancel").click();
    expect($("#subscriptions-add").textContent).toBe("正在添加 · 查看进度");
    expect($("#subscription-import-background").classList.contains("is-hidden")).toBe(false);
    views.fake.held.find((call) => call.name === "create_subscription_profile").reject("订阅地址无法访问");
    await vi.advanceTimersByTimeAsync(0);
    expect($("#subscriptions-feedback").textContent).toBe("订阅地址无法访问 已保留草稿，打开「添加订阅」可重试。");
    expect($("#subscriptions-add").textContent).toBe("＋ 添加订阅");
    $("#subscriptions-add").click();
    expect($("#managed-subscription-url").value).toBe("https://sub.example.test/x");
  });
});

describe("the import's outcome and the safety check at a language switch", () => {
  const submitImport = async () => {
    $("#subscriptions-add").click();
    $("#managed-subscription-url").value = "https://sub.example.test/x";
    $("#managed-subscription-form").requestSubmit();
    await vi.advanceTimersByTimeAsync(0);
  };
  const RUNNING = { phase: "running", pid: 7, startedAt: "2026-06-01T00:00:00Z", message: "" };
  const safety = (report) => ({ runtime_status: RUNNING, run_network_safety_check: report });
  const runSafety = async () => {
    $("#subscriptions-run-safety").click();
    await vi.advanceTimersByTimeAsync(0);
  };

  // Drawn in English and switched to German, the feedback and the toast read as drawn in German,
  // with no Chinese left.
  test.each([
    ["an import whose failover did not start, with an observation error, and a list that did not refresh", {
      create_subscription_profile: { profile: entry("s2").profile, created: true, activated: false, openAiGeneration: "failed", openAiError: "", observationError: "用量信息暂未更新" },
      subscription_task_status: null,
    }, submitImport],
    ["an import whose failover task was started", {
      create_subscription_profile: { profile: entry("s2").profile, created: true, activated: true, openAiGeneration: "started" },
      list_subscriptions: () => [entry("s2")], subscription_task_status: null,
    }, submitImport],
    ["a failed import with the dialog closed", { create_subscription_profile: "hold", subscription_task_status: null }, async (views) => {
      await submitImport();
      $("#managed-subscription-cancel").click();
      views.fake.held.find((call) => call.name === "create_subscription_profile").reject({ code: "NETWORK", message: "x" });
      await vi.advanceTimersByTimeAsync(0);
    }],
    ["a passed safety check with a check that has no status", safety({ success: true, warnings: [], checks: [{ target: "a.test", actualStatus: null }, { target: "b.test", actualStatus: "204" }] }), runSafety],
    ["a safety check with two warnings", safety({ success: true, checks: [], warnings: ["OpenAI 专项检测未通过: timeout；不影响基础连通性判定", "基础连通性检测目标 a.test 未通过: 503"] }), runSafety],
  ])("%s", async (_, handlers, act) => {
    const drawn = (first, then) => readAfterSwitch(first, then,
      async (locale) => act(await openSubscriptions({ app_locale: locale, ...handlers })),
      () => [$("#subscriptions-feedback").textContent, $("#toast").textContent]);
    const german = await drawn("de", "de");
    expect(german.join("\n")).not.toMatch(/\p{Script=Han}/u);
    expect(await drawn("en", "de")).toEqual(german);
  });
});

function views_repaint() {
  document.querySelector('.nav-item[data-view="subscriptions"]').click();
}

describe("subscription downloads", () => {
  test.each([
    ["follow_core", "", { path: "follow_core" }],
    ["local_proxy", " 08080 ", { path: "local_proxy", proxyPort: 8080 }],
    ["local_proxy", "65535", { path: "local_proxy", proxyPort: 65535 }],
    ["local_proxy", "80.5", PORT_TEXT], ["local_proxy", "0", PORT_TEXT], ["local_proxy", "65536", PORT_TEXT], ["local_proxy", "", PORT_TEXT],
    ["elsewhere", "", PATH_TEXT],
  ])("%s with %j", (path, port, expected) => {
    if (typeof expected === "string") expect(() => downloadOptions(path, port)).toThrow(expected);
    else expect(downloadOptions(path, port)).toEqual(expected);
  });

  test("the task line", () => {
    expect(taskLine({ message: "下载中", path: "local_proxy", elapsedMs: 2999, attempt: 1 })).toBe("下载中 · 经指定本地代理 · 2 秒");
    expect(taskLine({ message: "重试", path: "pending", elapsedMs: 0, attempt: 3 })).toBe("重试 · 正在确定下载路径 · 0 秒 · 第 3 次请求");
  });

  test("a refresh sends the chosen route, shows its task and a refused port sends nothing", async () => {
    let polls = 0;
    const views = await openSubscriptions({
      list_subscriptions: [entry("s1")],
      refresh_profile: "hold",
      subscription_task_status: ({ taskId }) => ({ id: taskId, operation: "refresh", profileId: "s1", phase: "running", path: "local_proxy", sequence: ++polls, elapsedMs: 1200, attempt: 1, message: "正在下载" }),
    });
    $("#subscription-download-path").value = "local_proxy";
    $("#subscription-download-path").dispatchEvent(new Event("change"));
    expect($("#subscription-proxy-port-label").classList.contains("is-hidden")).toBe(false);
    $("#subscription-proxy-port").value = "70000";
    $('[data-subscription-id="s1"] [data-subscription-action="refresh"]').click();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#toast").textContent).toBe(PORT_TEXT);
    expect(views.fake.callsOf("refresh_profile")).toHaveLength(0);
    $("#subscription-proxy-port").value = "7899";
    $('[data-subscription-id="s1"] [data-subscription-action="refresh"]').click();
    await vi.advanceTimersByTimeAsync(900);
    expect(views.fake.callsOf("refresh_profile")[0].args.download).toEqual({ path: "local_proxy", proxyPort: 7899 });
    expect(polls).toBe(3);
    expect(withoutIsolates($("#subscription-task-list [data-task-id] span").textContent)).toBe("订阅 s1：正在下载 · 经指定本地代理 · 1 秒");
  });
});

describe("the subscription edit dialog", () => {
  test("one read for two openings, the record's keys kept on save, and the address only in its own field", async () => {
    const record = { profileId: "s1", expectedRevision: "e7", displayName: "订阅 s1", url: "https://sub.example.test/s?token=secret-9", userAgent: "clash.meta" };
    const views = await openSubscriptions({
      list_subscriptions: [entry("s1")],
      read_subscription_edit: record,
      save_subscription_edit: ({ input }) => input,
    });
    $('[data-subscription-action="more"]').click();
    const button = $('[data-subscription-action="edit"]');
    button.click();
    button.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("read_subscription_edit")).toEqual([{ name: "read_subscription_edit", args: { profileId: "s1" } }]);
    const fields = $("#subscription-edit-form").elements;
    expect(fields.url.value).toBe(record.url);
    expect(document.body.innerHTML.includes("secret-9")).toBe(false);
    fields.displayName.value = "  新名字 ";
    $("#subscription-edit-form").requestSubmit();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("save_subscription_edit")[0].args).toEqual({ input: { ...record, displayName: "新名字" }, confirmed: true });
    expect($("#subscription-edit-status").textContent).toBe("已保存；选用状态与版本未改变。新地址请手动刷新。");
    $("#subscription-edit-close").click();
    expect($("#subscription-edit-modal").classList.contains("is-hidden")).toBe(true);
    expect(document.activeElement).toBe(button);
  });
});

describe("cancelling downloads", () => {
  const importSnapshot = (taskId, sequence, canCancel = true) => ({
    id: taskId, operation: "import", profileId: null, phase: "downloading", path: "direct", sequence, elapsedMs: 2100, attempt: 1, canCancel, message: "正在下载订阅",
  });

  async function importRunning(handlers) {
    let sequence = 0;
    const snapshots = { canCancel: true };
    const views = await openSubscriptions({
      create_subscription_profile: "hold",
      subscription_task_status: ({ taskId }) => importSnapshot(taskId, ++sequence, snapshots.canCancel),
      ...handlers,
    });
    $("#subscriptions-add").click();
    $("#managed-subscription-url").value = "https://sub.example.test/x";
    $("#managed-subscription-form").requestSubmit();
    await vi.advanceTimersByTimeAsync(0);
    return { views, snapshots, importCall: () => views.fake.held.find((call) => call.name === "create_subscription_profile") };
  }

  const abort = () => $("#managed-subscription-abort");

  test.each([
    ["answered true", true, "正在取消…", null],
    ["answered false: the download is being saved", false, "正在完成保存…", null],
  ])("the import's cancel, %s", async (_, answer, label) => {
    const { views, importCall } = await importRunning({ cancel_subscription_task: answer });
    expect(abort().classList.contains("is-hidden")).toBe(false);
    expect([abort().textContent, abort().disabled]).toEqual(["取消添加", false]);
    expect($("#managed-subscription-import-status").textContent).toBe("正在下载订阅 · 直连 · 2 秒");
    abort().click();
    abort().click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("cancel_subscription_task")).toEqual([{ name: "cancel_subscription_task", args: { taskId: importCall().args.taskId } }]);
    expect([abort().textContent, abort().disabled]).toEqual([label, true]);
    // Later snapshots keep the cancel pending.
    await vi.advanceTimersByTimeAsync(900);
    expect(abort().disabled).toBe(true);
    importCall().reject("任务已取消");
    await vi.advanceTimersByTimeAsync(0);
    expect([abort().classList.contains("is-hidden"), abort().disabled, abort().textContent]).toEqual([true, true, "取消添加"]);
  });

  test("a cancel that never arrived gives the button back and says so; a task that can no longer stop is finishing", async () => {
    const { views, snapshots } = await importRunning({ cancel_subscription_task: () => { throw "bridge closed"; } });
    abort().click();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#toast").textContent).toBe("取消请求未送达，请重试；任务仍在后台处理");
    expect([abort().textContent, abort().disabled]).toEqual(["取消添加", false]);
    snapshots.canCancel = false;
    await vi.advanceTimersByTimeAsync(500);
    expect([abort().textContent, abort().disabled]).toEqual(["正在完成…", true]);
    // With the dialog closed the add button and the paragraph follow the import.
    $("#managed-subscription-cancel").click();
    expect($("#subscription-import-background").textContent).toBe("正在下载订阅 · 直连 · 2 秒");
    expect(views.fake.callsOf("cancel_subscription_task")).toHaveLength(1);
  });

  test("a refresh's row: cancelled once, its label while pending, hidden once finished", async () => {
    let sequence = 0;
    const phase = { now: "downloading" };
    const views = await openSubscriptions({
      list_subscriptions: [entry("s1")],
      refresh_profile: "hold",
      cancel_subscription_task: "hold",
      subscription_task_status: ({ taskId }) => ({ id: taskId, operation: "refresh", profileId: "s1", phase: phase.now, path: "direct", sequence: ++sequence, elapsedMs: 0, attempt: 1, canCancel: true, message: "下载" }),
    });
    $('[data-subscription-id="s1"] [data-subscription-action="refresh"]').click();
    await vi.advanceTimersByTimeAsync(0);
    const button = () => $("#subscription-task-list [data-task-cancel]");
    expect([button().textContent, button().disabled, button().classList.contains("is-hidden")]).toEqual(["取消更新", false, false]);
    button().click();
    await vi.advanceTimersByTimeAsync(500);
    expect([button().textContent, button().disabled]).toEqual(["正在结束…", true]);
    const cancel = views.fake.held.find((call) => call.name === "cancel_subscription_task");
    expect(cancel.args.taskId).toBe($("#subscription-task-list [data-task-id]").dataset.taskId);
    cancel.resolve(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(button().textContent).toBe("正在取消…");
    phase.now = "cancelled";
    await vi.advanceTimersByTimeAsync(500);
    expect(button().classList.contains("is-hidden")).toBe(true);
    views.fake.held.find((call) => call.name === "refresh_profile").reject("任务已取消");
    await vi.advanceTimersByTimeAsync(0);
    // The finished refresh stays listed with its last line.
    expect(withoutIsolates($("#subscription-task-list [data-task-id] span").textContent)).toBe("订阅 s1：下载 · 直连 · 0 秒");
    expect(views.fake.callsOf("cancel_subscription_task")).toHaveLength(1);
  });
});

describe("the add dialog's route summary and its focus after an import", () => {
  const created = (id) => ({ profile: entry(id).profile, created: true, activated: false, openAiGeneration: "not_requested" });

  test("the route shown is the import's own while it runs, and the chosen one again afterwards", async () => {
    const views = await openSubscriptions({ create_subscription_profile: "hold", subscription_task_status: null });
    const summary = () => $("#managed-subscription-download-summary").textContent;
    const choose = (path) => {
      $("#subscription-download-path").value = path;
      $("#subscription-download-path").dispatchEvent(new Event("change"));
    };
    choose("direct");
    $("#subscriptions-add").click();
    expect(summary()).toBe("下载路径：直连订阅服务。如需更改，请先收起窗口。");
    $("#managed-subscription-url").value = "https://sub.example.test/x";
    $("#managed-subscription-form").requestSubmit();
    await vi.advanceTimersByTimeAsync(0);
    $("#managed-subscription-cancel").click();
    choose("follow_core");
    $("#subscriptions-add").click();
    expect(summary()).toBe("下载路径：直连订阅服务。如需更改，请先收起窗口。");
    expect(document.activeElement).toBe($("#managed-subscription-cancel"));
    views.fake.held.find((call) => call.name === "create_subscription_profile").reject("x");
    await vi.advanceTimersByTimeAsync(0);
    $("#managed-subscription-cancel").click();
    $("#subscriptions-add").click();
    expect(summary()).toBe("下载路径：跟随 Brimvale（核心未运行时直连）。如需更改，请先收起窗口。");
  });

  test.each([
    ["the dialog stayed open", () => {}, () => {}, true],
    ["the dialog was closed and opened again meanwhile", () => { $("#managed-subscription-cancel").click(); $("#subscriptions-add").click(); }, () => {}, false],
    ["the user moved the focus while the list was read", () => {}, () => $("#subscriptions-refresh-list").focus(), false],
  ])("the new row takes the focus only when %s", async (_, duringImport, duringRefresh, focused) => {
    let listed = [entry("s1")];
    const list = () => {
      if (listed.length > 1) duringRefresh();
      return listed;
    };
    const views = await openSubscriptions({ list_subscriptions: list, create_subscription_profile: "hold", subscription_task_status: null });
    $("#subscriptions-add").click();
    $("#managed-subscription-url").value = "https://sub.example.test/two";
    $("#managed-subscription-form").requestSubmit();
    await vi.advanceTimersByTimeAsync(0);
    duringImport();
    listed = [entry("s1"), entry("s2")];
    views.fake.held.find((call) => call.name === "create_subscription_profile").resolve(created("s2"));
    await vi.advanceTimersByTimeAsync(0);
    expect($("#subscriptions-feedback").textContent).toBe("订阅已添加，未切换当前配置。");
    expect(document.activeElement === $('[data-subscription-id="s2"]')).toBe(focused);
  });
});

describe("the subscription rows' context menu", () => {
  const menu = () => $("#subscription-context-menu");
  const row = () => $('[data-subscription-id="s1"]');

  test("a secondary click opens it at the pointer, inside the window; its item opens the editor for that row", async () => {
    const views = await openSubscriptions({ list_subscriptions: [entry("s1")], read_subscription_edit: { profileId: "s1", expectedRevision: "e1", displayName: "订阅 s1", url: "https://sub.example.test/s", userAgent: "" } });
    row().dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 100_000, clientY: 3 }));
    expect(menu().classList.contains("is-hidden")).toBe(false);
    expect(menu().style.left).toBe(`${window.innerWidth - menu().getBoundingClientRect().width - 8}px`);
    expect(menu().style.top).toBe("8px");
    expect(document.activeElement).toBe($("#subscription-context-edit"));
    expect($("#subscription-context-edit").textContent).toBe("编辑订阅信息");
    $("#subscription-context-edit").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(menu().classList.contains("is-hidden")).toBe(true);
    expect(views.fake.callsOf("read_subscription_edit")).toEqual([{ name: "read_subscription_edit", args: { profileId: "s1" } }]);
    $("#subscription-edit-close").click();
    expect(document.activeElement).toBe(row());
  });

  test.each([
    ["Escape, which gives the focus back to the row", () => document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })), true],
    ["a press outside it", () => $("#subscriptions-heading").dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })), false],
    ["a scroll", () => $("#subscription-manager-list").dispatchEvent(new Event("scroll")), false],
  ])("opened with Shift+F10 beside the row's corner, it closes on %s", async (_, close, focusesRow) => {
    const views = await openSubscriptions({ list_subscriptions: [entry("s1")] });
    row().focus();
    row().dispatchEvent(new KeyboardEvent("keydown", { key: "F10", shiftKey: true, bubbles: true, cancelable: true }));
    const corner = row().getBoundingClientRect();
    expect([menu().classList.contains("is-hidden"), menu().style.left, menu().style.top]).toEqual([false, `${Math.max(8, corner.left + 20)}px`, `${Math.max(8, corner.top + 20)}px`]);
    close();
    expect(menu().classList.contains("is-hidden")).toBe(true);
    if (focusesRow) expect(document.activeElement).toBe(row());
    expect(views.fake.callsOf("read_subscription_edit")).toHaveLength(0);
  });
});

describe("the finished refreshes kept", () => {
  test("thirteen subscriptions refreshed keep the twelve newest; a new refresh of one replaces its finished row", async () => {
    const owners = new Map();
    const ids = Array.from({ length: 13 }, (_, index) => `s${index}`);
    const views = await openSubscriptions({
      list_subscriptions: ids.map((id) => entry(id)),
      refresh_profile: ({ profileId, taskId }) => {
        owners.set(taskId, profileId);
        return { updated: false };
      },
      subscription_task_status: ({ taskId }) => ({ id: taskId, operation: "refresh", profileId: owners.get(taskId) ?? null, phase: "completed", path: "direct", sequence: 1, elapsedMs: 0, attempt: 1, canCancel: false, message: "完成" }),
    });
    const refresh = async (id) => {
      $(`[data-subscription-id="${id}"] [data-subscription-action="refresh"]`).click();
      await vi.advanceTimersByTimeAsync(0);
    };
    for (const id of ids) await refresh(id);
    const listed = () => [...document.querySelectorAll("#subscription-task-list [data-task-id]")].map((row) => owners.get(row.dataset.taskId));
    expect(listed()).toEqual(ids.slice(1));
    expect([...document.querySelectorAll("#subscription-task-list [data-task-cancel]")].every((button) => button.classList.contains("is-hidden"))).toBe(true);
    await refresh("s5");
    expect(listed()).toEqual([...ids.slice(1).filter((id) => id !== "s5"), "s5"]);
    expect(views.fake.callsOf("refresh_profile")).toHaveLength(14);
  });
});
