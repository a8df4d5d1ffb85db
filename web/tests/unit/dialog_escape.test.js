// Escape closes the open dialog wherever the focus is inside the page, and only the top one.
import { describe, expect, test, vi } from "vitest";
import { $, fakeTimersForEachTest, nativeSide, startWithViews } from "./views_support.js";

fakeTimersForEachTest();

const SUBSCRIPTION = {
  profile: { id: "s1", displayName: "订阅 s1", source: { type: "remote_subscription", host: "sub.example.test" }, routingMode: "rule", activeRevisionId: "r1" },
  summary: { nodeCount: 1, proxyProviderCount: 0 }, revisionCount: 1, latestMetadata: { bytes: 1 }, latestValidation: { valid: true }, status: null,
};

async function subscriptionsView() {
  const views = await startWithViews(nativeSide({
    list_subscriptions: [SUBSCRIPTION],
    read_subscription_edit: { profileId: "s1", displayName: "订阅 s1", url: "https://sub.example.test/s", userAgent: "clash.meta", revision: 1 },
  }));
  views.shell.navigateTo("subscriptions");
  await vi.advanceTimersByTimeAsync(0);
  return views;
}

const escapeOnBody = () => {
  document.activeElement?.blur?.();
  document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
};
const hidden = (id) => $(`#${id}`).classList.contains("is-hidden");

describe("Escape with the focus on the page's body", () => {
  test.each([
    ["the add dialog", "add-subscription-modal", () => $("#subscriptions-add").click()],
    ["the edit dialog", "subscription-edit-modal", async (views) => {
      const { openSubscriptionEdit } = await import("../../src/views/subscription_edit.js");
      await openSubscriptionEdit("s1", null);
      expect(views.fake.callsOf("read_subscription_edit")).toHaveLength(1);
    }],
  ])("closes %s", async (_, id, open) => {
    const views = await subscriptionsView();
    await open(views);
    await vi.advanceTimersByTimeAsync(0);
    expect(hidden(id)).toBe(false);
    escapeOnBody();
    expect(hidden(id)).toBe(true);
  });

  test("closes a confirmation above the add dialog and leaves the dialog open", async () => {
    await subscriptionsView();
    $("#subscriptions-add").click();
    const { confirmAction } = await import("../../src/frame/dialogs.js");
    const answer = confirmAction({ title: "删除配置？", message: "m", confirmLabel: "确认删除" });
    await vi.advanceTimersByTimeAsync(0);
    escapeOnBody();
    expect(await answer).toBe(false);
    expect(hidden("add-subscription-modal")).toBe(false);
    escapeOnBody();
    expect(hidden("add-subscription-modal")).toBe(true);
  });
});
