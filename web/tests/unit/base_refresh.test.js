// The full refresh when the state moves on under it: a caller's refresh still ends written for the
// state as it now is, and a read that failed meanwhile is no error of that state.
import { describe, expect, test, vi } from "vitest";
import { $, fakeTimersForEachTest, nativeSide, startWithViews } from "./views_support.js";

fakeTimersForEachTest();

const NOT_FOUND = { code: "NOT_FOUND", message: "profile missing", userMessage: { title: "配置或所需文件未找到", description: "请刷新。", action: "refresh" } };

describe("the full refresh under a moving state", () => {
  test("a load voided by a control change while no action runs loads again, and its failed read shows no toast", async () => {
    const views = await startWithViews(nativeSide());
    const { counters, pageState } = views.state;
    views.fake.handlers.get_active_profile = "hold";
    const refreshing = views.refresh.refreshBase();
    await vi.advanceTimersByTimeAsync(0);
    // The profile is deleted meanwhile: the read fails and the page's state has moved.
    counters.controlRevision += 1;
    views.fake.handlers.get_active_profile = { profile: null };
    views.fake.handlers.list_profiles = [];
    views.fake.held.find((call) => call.name === "get_active_profile").reject(NOT_FOUND);
    expect(await refreshing).toBe(true);
    expect(pageState.activeProfile).toEqual({ profile: null });
    expect($("#toast").textContent).toBe("");
  });

  test("a refresh asked for one state that has moved on before it starts runs for the new one", async () => {
    const views = await startWithViews(nativeSide());
    const { counters } = views.state;
    views.fake.handlers.get_settings = "hold";
    const first = views.refresh.refreshBase();
    await vi.advanceTimersByTimeAsync(0);
    counters.controlRevision += 1;
    const second = views.refresh.refreshBase(); // waits for the first, another context
    counters.controlRevision += 1; // and its context is gone before it starts
    views.fake.handlers.get_settings = nativeSide().get_settings;
    views.fake.held.find((call) => call.name === "get_settings").resolve(nativeSide().get_settings);
    expect(await second).toBe(true);
    expect(await first).toBe(true);
  });

  test("a failed read of a load whose state held is shown", async () => {
    const views = await startWithViews(nativeSide());
    views.fake.handlers.get_active_profile = () => {
      throw NOT_FOUND;
    };
    expect(await views.refresh.refreshBase()).toBe(false);
    expect($("#toast").textContent).toBe("配置或所需文件未找到。请刷新。");
  });
});
