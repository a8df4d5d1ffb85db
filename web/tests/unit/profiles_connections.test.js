import { describe, expect, test, vi } from "vitest";
import { $, HOSTILE, fakeTimersForEachTest, nativeSide, openView, startWithViews } from "./views_support.js";

fakeTimersForEachTest();

const settle = () => vi.advanceTimersByTimeAsync(0);
const confirm = () => document.querySelector('[data-confirmation-action="confirm"]').click();
const cancel = () => document.querySelector('[data-confirmation-action="cancel"]').click();

const remote = {
  id: "s1", displayName: "机场", source: { type: "remote_subscription", host: "sub.example.test" },
  activeRevisionId: "r1", lastKnownGoodRevisionId: "r0", updatedAt: "2026-01-02T03:04:05Z",
};
const inline = { id: "p1", displayName: HOSTILE, source: { type: "inline" }, activeRevisionId: "r1", lastKnownGoodRevisionId: null };
const details = (profile) => ({
  profile,
  summary: { nodeCount: 3, proxyProviderCount: 1, proxyGroupCount: 2, ruleCount: 5, ruleProviderCount: 0, warnings: ["w1", "<b>w2</b>"] },
  revisions: [
    { id: "r1", fetchedAt: "2026-01-02T03:04:05Z", effectiveSha256: "0123456789abcdef", validation: { nativeCoreValidated: true } },
    { id: "r0", fetchedAt: "2026-01-01T03:04:05Z", effectiveSha256: "fedcba9876543210", validation: { nativeCoreValidated: false } },
  ],
});

describe("the profiles", () => {
  test("without profiles: the empty list and the placeholder detail", async () => {
    const views = await startWithViews(nativeSide({ get_active_profile: null }));
    await openView(views, "profiles");
    expect($("#profile-list").className).toBe("profile-list empty-state");
    expect($("#profile-list").textContent).toBe("还没有配置档案");
    expect($("#profile-detail-title").textContent).toBe("选择一个配置");
    expect($("#profile-detail").textContent).toBe("在左侧选择配置后查看版本和校验结果。");
  });

  test("two groups, the active row, a markup name as text, and the active profile's detail with its actions", async () => {
    const views = await startWithViews(nativeSide({
      list_profiles: [inline],
      get_active_profile: details(inline),
    }));
    await openView(views, "profiles");
    const list = $("#profile-list");
    expect([...list.querySelectorAll("h3")].map((h) => h.textContent)).toEqual(["订阅配置 · 与订阅同步", "本地 YAML"]);
    expect(list.textContent).toContain("尚未添加订阅");
    const row = list.querySelector('[data-profile-id="p1"]');
    expect(row.classList.contains("is-active")).toBe(true);
    expect(row.querySelector(".profile-row-name").textContent).toBe(HOSTILE);
    expect(row.textContent).toContain("内联配置");
    expect(document.querySelector("#profiles-view img, #profiles-view b")).toBeNull();
    expect($("#profile-detail-title").textContent).toBe(HOSTILE);
    const detail = $("#profile-detail");
    expect([...detail.querySelectorAll("dd")].map((dd) => dd.textContent)).toEqual(["内联配置", "规则", "4", "2", "5", "未启用"]);
    const button = (name) => detail.querySelector(`[data-profile-action="${name}"]`);
    expect(button("refresh").disabled).toBe(true);
    expect(button("rollback").disabled).toBe(true);
    expect(button("activate").disabled).toBe(false);
    const revisions = [...detail.querySelectorAll('[data-profile-action="revision"]')];
    expect(revisions.map((r) => r.classList.contains("is-active"))).toEqual([true, false]);
    expect(revisions[0].querySelector("small").textContent).toBe("core validated · 0123456789ab");
    expect(revisions[1].querySelector("small").textContent).toBe("not validated · fedcba987654");
    // One warning a line, each as text.
    const warnings = detail.querySelector(".warning-box");
    expect([warnings.textContent, warnings.querySelectorAll("br").length, warnings.querySelector("b")]).toEqual(["w1<b>w2</b>", 1, null]);
  });

  test("opening a subscription profile, rolling it back and reading it again", async () => {
    const opened = details({ ...remote, openaiPolicy: { enabled: true, autoMaintain: false, selectedNodes: ["a", "b"] } });
    const views = await startWithViews(nativeSide({
      list_subscriptions: [{ profile: remote, status: null }],
      list_profiles: [remote],
      get_profile_details: opened,
      rollback_profile: { ok: true },
    }));
    await openView(views, "profiles");
    $('#profile-list [data-profile-id="s1"]').click();
    await settle();
    expect($("#profile-detail-title").textContent).toBe("机场");
    expect($('#profile-list [data-profile-id="s1"]').classList.contains("is-selected")).toBe(true);
    const dd = [...$("#profile-detail").querySelectorAll("dd")].map((d) => d.textContent);
    expect(dd[0]).toBe("sub.example.test");
    expect(dd[5]).toBe("2 个节点 · 自动维护关闭");
    expect($('[data-profile-action="refresh"]').disabled).toBe(false);
    const reads = views.fake.callsOf("get_profile_details").length;
    $('[data-profile-action="rollback"]').click();
    await settle();
    expect(views.fake.callsOf("rollback_profile")[0].args).toEqual({ profileId: "s1" });
    expect(views.fake.callsOf("get_profile_details").length).toBeGreaterThan(reads);
    expect($("#profile-detail-title").textContent).toBe("机场");
  });

  test("deleting: the active profile's wording, a cancel sends nothing, a confirmed one deletes and clears the detail", async () => {
    const views = await startWithViews(nativeSide({
      list_profiles: [inline, { ...inline, id: "p2", displayName: "其他" }],
      get_active_profile: details(inline),
      get_profile_details: details({ ...inline, id: "p2", displayName: "其他" }),
      delete_profile: null,
    }));
    await openView(views, "profiles");
    $('[data-profile-action="delete"]').click();
    await settle();
    expect($("#confirmation-title").textContent).toBe("停止并删除当前配置？");
    expect($("#confirmation-message").textContent).toBe(
      `删除“${HOSTILE}”及其本地版本记录。会停止当前代理并恢复由 Brimvale 接管的系统代理设置；不会自动选用其他订阅。本地原始 YAML 文件及 Codex 路由接入设置保持不变。`,
    );
    expect(document.querySelector('[data-confirmation-action="confirm"]').textContent).toBe("停止并删除");
    const revision = views.state.counters.controlRevision;
    cancel();
    await settle();
    expect(views.fake.callsOf("delete_profile")).toHaveLength(0);
    expect(views.state.counters.controlRevision).toBe(revision);

    $('#profile-list [data-profile-id="p2"]').click();
    await settle();
    $('[data-profile-action="delete"]').click();
    await settle();
    expect($("#confirmation-title").textContent).toBe("删除配置？");
    expect($("#confirmation-message").textContent).toContain("不影响当前正在使用的其他配置。");
    confirm();
    await settle();
    expect(views.fake.callsOf("delete_profile")[0].args).toEqual({ profileId: "p2", confirmed: true });
    expect(views.state.busy.outboundWriting).toBe(false);
    expect(views.state.pageState.selectedProfile).toBeNull();
  });

  test("the editor: spaces send nothing, inspect shows counts and the first warning, create activates and opens", async () => {
    const created = { ...inline, id: "p9", displayName: "新配置" };
    const views = await startWithViews(nativeSide({
      inspect_mihomo_yaml: { nodeCount: 1, proxyGroupCount: 1, ruleCount: 2, warnings: ["第一条", "第二条"] },
      create_inline_profile: details(created),
      get_profile_details: details(created),
    }));
    await openView(views, "profiles");
    expect($("#inline-name").value).toBe("本地配置");
    $("#yaml-source").value = "   ";
    $("#create-inline").click();
    await settle();
    expect($("#toast").textContent).toBe("请填写名称和 YAML 配置");
    expect(views.fake.callsOf("create_inline_profile")).toHaveLength(0);

    $("#load-sample").click();
    expect($("#yaml-summary").textContent).toBe("已载入示例");
    expect($("#yaml-source").value).toContain("本地 SOCKS5 示例");
    $("#yaml-source").value = " a: 1\n";
    $("#inspect-yaml").click();
    await settle();
    expect(views.fake.callsOf("inspect_mihomo_yaml")[0].args).toEqual({ source: " a: 1\n" });
    expect($("#yaml-summary").textContent).toBe("1 节点 · 1 组 · 2 规则");
    expect($("#toast").textContent).toBe("第一条");

    $("#inline-name").value = " 新配置 ";
    $("#create-inline").click();
    await settle();
    expect(views.fake.callsOf("create_inline_profile")[0].args).toEqual({ displayName: "新配置", source: "a: 1" });
    expect($("#toast").textContent).toBe("配置已创建、校验并激活");
    expect($("#profile-detail-title").textContent).toBe("新配置");
  });
});

const connection = (index, extra = {}) => ({
  id: `c${index}`, metadata: { host: `h${index}.test`, destinationIP: "10.0.0.1", destinationPort: "443", network: "tcp" },
  chains: ["DIRECT"], rule: "MATCH", rulePayload: "", upload: 10, download: 2048, ...extra,
});
const running = { phase: "running", pid: 42, message: "" };

describe("the connections", () => {
  test("450 connections in pages of 200, the limit kept when the list shrinks and grows", async () => {
    let count = 450;
    const views = await startWithViews(nativeSide({
      runtime_status: running,
      get_connections: () => ({ uploadTotal: 1024, downloadTotal: 0, connections: Array.from({ length: count }, (_, i) => connection(i)) }),
    }));
    await openView(views, "connections");
    const rows = () => document.querySelectorAll("#connections-body tr").length;
    expect(rows()).toBe(200);
    expect($("#connections-more").textContent).toBe("显示更多（200/450）");
    expect($("#connection-totals").textContent).toBe("上传 1.0 KiB · 下载 0 B · 连接 450");
    $("#connections-more").click();
    expect($("#connections-more").textContent).toBe("显示更多（400/450）");
    $("#connections-more").click();
    expect(rows()).toBe(450);
    expect($("#connections-more").classList.contains("is-hidden")).toBe(true);
    count = 100;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(rows()).toBe(100);
    count = 650;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(rows()).toBe(600);
    expect($("#connections-more").textContent).toBe("显示更多（600/650）");
  });

  test("cells: the fallbacks of target and chain, markup as text; two quick closes send one; a vanished one is not closed", async () => {
    const list = [
      connection(1, { metadata: { destinationIP: "10.1.1.1", destinationPort: "80", type: "HTTP" }, chains: null }),
      connection(2, { metadata: { destinationPort: "53" }, rule: HOSTILE }),
      connection(3),
    ];
    const views = await startWithViews(nativeSide({
      runtime_status: running,
      get_connections: { uploadTotal: 0, downloadTotal: 0, connections: list },
      close_connection: "hold",
    }));
    await openView(views, "connections");
    const cells = (index) => [...document.querySelectorAll("#connections-body tr")[index].children].map((td) => td.textContent);
    expect(cells(0).slice(0, 4)).toEqual(["10.1.1.1:80", "HTTP", "MATCH ", "—"]);
    expect(cells(1)[0]).toBe("—:53");
    expect(cells(1)[2]).toBe(`${HOSTILE} `);
    expect(document.querySelector("#connections-body img")).toBeNull();
    const button = $('[data-connection-id="c3"]');
    button.click();
    button.click();
    await settle();
    expect(views.fake.callsOf("close_connection")).toEqual([{ name: "close_connection", args: { connectionId: "c3" } }]);
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe("正在关闭…");
    views.fake.held.find((call) => call.name === "close_connection").resolve(null);
    await settle();
    expect($("#toast").textContent).toBe("连接已关闭");
    expect($('[data-connection-id="c3"]').textContent).toBe("关闭");

    views.state.pageState.connections = { connections: [list[0]] };
    $('[data-connection-id="c2"]').click();
    await settle();
    expect(views.fake.callsOf("close_connection")).toHaveLength(1);
  });
});
