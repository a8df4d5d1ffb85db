// The domain route's rules as the page checks them before a save: the custom domain list grammar
// (the same entries the native side accepts), the context a read status belongs to, and the line
// and label the route's state is shown with.

export const MAX_DOMAINS = 100;
export const TOO_MANY_TEXT = "域名名单最多 100 条。";
export const ENTRY_TEXT = "请填域名或 *.子域通配符，不含端口、参数或具体路径；域名规则覆盖所有路径。";
export const DUPLICATE_TEXT = "域名重复，请合并后保存。";

const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
const IPV4 = /^(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?:\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

function normalizedEntry(line) {
  let text = line.toLowerCase();
  if (text.startsWith("https://")) text = text.slice("https://".length);
  if (text.endsWith("/*")) text = text.slice(0, -2);
  else if (text.endsWith("/")) text = text.slice(0, -1);
  return text;
}

// A host name of at least two labels; an IPv4 address is no name even where its labels would pass.
function isDomainName(name) {
  if (!name || name.length > 253 || !name.includes(".") || IPV4.test(name)) return false;
  return name.split(".").every((label) => LABEL.test(label));
}

// The entries in input order, or { error } with the first reason the list is refused.
export function parseDomainList(text) {
  const lines = String(text ?? "").split(/\r?\n/).map((line) => line.trim()).filter(Boolean);
  if (lines.length > MAX_DOMAINS) return { error: TOO_MANY_TEXT };
  const seen = new Set();
  const domains = [];
  for (const line of lines) {
    const entry = normalizedEntry(line);
    const name = entry.startsWith("*.") ? entry.slice(2) : entry;
    if (!isDomainName(name)) return { error: ENTRY_TEXT };
    if (seen.has(entry)) return { error: DUPLICATE_TEXT };
    seen.add(entry);
    domains.push(entry);
  }
  return { domains };
}

const part = (value) => (value === null || value === undefined ? "" : String(value));

// What a read route status depends on; a change means it must be read again.
export function routeContextKey({ controlRevision, activeProfile, runtime, settings, systemProxy, tunHelper, resumeBusy }) {
  const profile = activeProfile?.profile;
  return [
    controlRevision, profile?.id, profile?.activeRevisionId, profile?.routingMode, runtime?.phase, runtime?.pid,
    runtime?.startedAt, settings?.networkMode, systemProxy?.active === true, tunHelper?.state, tunHelper?.runtimeRunning === true,
    resumeBusy === true,
  ].map(part).join("/");
}

// Every label of the route's state, for the header button to hold the room of the widest.
export const ROUTE_LABELS = ["路由", "路由 · 待核对", "路由 · 核对中", "路由 · 未就绪", "路由 · 待启动", "路由 · 未接管", "路由 · 本地"];

const INGRESS_STATES = new Set(["stopped", "system_proxy", "tun", "local_only", "unavailable", "unknown"]);
const NOT_READY = new Set(["missing_target", "wrong_mode", "mismatch", "unavailable", "changed"]);

// The line, label, activity and tone of the route's state.
export function routeStatusView({ status, readError, verified }) {
  const state = verified && INGRESS_STATES.has(status?.ingress?.state) ? status.ingress.state : "unknown";
  const view = (text, label, tone, active = false) => ({ text, label, active, tone, ingress: state });
  if (readError) return view(`状态待核对，请刷新重试：${readError}`, "路由 · 待核对", "error");
  if (!verified) return view("正在核对路由与代理状态…", "路由 · 核对中", "info");
  if (!status?.document?.enabled) return view(status?.status || "已关闭", "路由", "normal");
  if (NOT_READY.has(status.verification)) return view(status.status ?? "", "路由 · 未就绪", "error");
  if (state === "stopped") return view("已启用 · 暂停，等待代理启动", "路由 · 待启动", "info");
  if (state === "unknown" || state === "unavailable") {
    const text = status.ingress?.message ? `已启用 · ${status.ingress.message}` : "已启用 · 代理入口状态待核对，请刷新重试";
    return view(text, state === "unavailable" ? "路由 · 未接管" : "路由 · 待核对", "error");
  }
  if (status.verification !== "verified") return view(status.status || "已启用 · 等待核对核心规则", "路由 · 核对中", "info");
  if (state === "local_only") return view("已启用 · 规则已加载，仅本地代理入口生效，系统未接管", "路由 · 本地", "info");
  const ingress = state === "tun" ? "TUN" : "系统代理";
  return view(`已启用 · 规则就绪（${ingress}），仅处理进入核心的新连接`, "路由", "normal", true);
}
