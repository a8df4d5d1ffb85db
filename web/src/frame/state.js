// The one page-wide state record, with the counters, keys and busy flags every view shares.

export const pageState = {
  view: "overview",
  appInfo: null,
  settings: null,
  binary: null,
  runtime: null,
  systemProxy: null,
  tunHelper: null,
  profiles: [],
  subscriptions: [],
  activeProfile: null,
  selectedProfile: null,
  manualOutbound: null,
  openAiTask: null,
  globalTraffic: null,
  proxies: null,
  proxySnapshotRuntime: null,
  rules: null,
  connections: null,
  nodeDetails: null,
  networkSafety: null,
  appUpdate: null,
};

// Raised when a page action that changes what runs starts and again when it ends; a reply begun
// under an older value is dropped.
export const counters = { controlRevision: 0, viewEpoch: 0 };

export const busy = {
  proxyActionBusy: false,
  networkSwitchBusy: false,
  settingsSaving: false,
  outboundWriting: false,
  routeBusy: false,
  baseRefreshing: false,
};

// The newest proxy-control snapshot and what the overview's proxy control keeps beside it: the
// floor below which snapshots no longer decide the status, the page's own activity and why the
// last stop did not finish.
export const proxyControl = { snapshot: null, verifiedFloor: 0, activity: null, stopIssue: "" };

export const coreRuns = () => pageState.runtime?.phase === "running";

export function raiseControlRevision() {
  counters.controlRevision += 1;
}

// The page's own work on the proxy control, the native side's aside.
export const pageBusy = () =>
  busy.proxyActionBusy || busy.networkSwitchBusy || busy.settingsSaving || busy.outboundWriting || busy.routeBusy;

export function controlInProgress() {
  // `busy` is an activity word while the native side works, null when idle.
  return proxyControl.snapshot?.busy != null || pageBusy();
}

const part = (value) => (value === null || value === undefined ? "" : String(value));

export function stateContextKey() {
  const profile = pageState.activeProfile?.profile;
  return [
    counters.controlRevision,
    profile?.id,
    profile?.activeRevisionId,
    pageState.manualOutbound?.revision,
    pageState.runtime?.phase,
    pageState.runtime?.pid,
  ]
    .map(part)
    .join("/");
}

export function viewContextKey() {
  return `${counters.viewEpoch}/${stateContextKey()}`;
}
