// What the subscriptions list computes from the stored usage and status: the usage record, the
// merge of a held and an incoming status, the observation alerts and the recommendation ranks.

import { currentFormatLocale } from "../i18n/runtime.js";

const valid = (value) => typeof value === "number" && Number.isSafeInteger(value) && value >= 0;

export function usageRecord(usage, now = Date.now()) {
  const upload = valid(usage?.uploadBytes) ? usage.uploadBytes : null;
  const download = valid(usage?.downloadBytes) ? usage.downloadBytes : null;
  const total = valid(usage?.totalBytes) ? usage.totalBytes : null;
  const sum = upload !== null && download !== null ? upload + download : null;
  const used = sum !== null && Number.isSafeInteger(sum) ? sum : null;
  const quota = total !== null && total > 0 ? total : null;
  const percent = used !== null && quota !== null ? (used / quota) * 100 : null;
  const progress = percent === null ? null : Math.min(100, Math.max(0, percent));
  const remaining = used !== null && quota !== null ? Math.max(0, quota - used) : null;
  let expiryDate = null;
  if (valid(usage?.expiresAt) && usage.expiresAt > 0) {
    const date = new Date(usage.expiresAt * 1000);
    if (!Number.isNaN(date.getTime())) expiryDate = date;
  }
  const expired = expiryDate !== null && expiryDate.getTime() <= now;
  const exhausted = used !== null && quota !== null && used >= quota;
  const expires = expiryDate
    ? new Intl.DateTimeFormat(currentFormatLocale(), {
        year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hourCycle: "h23",
      }).format(expiryDate)
    : "服务商未提供有效时间";
  let state = "剩余流量";
  if (exhausted) state = "额度已用尽";
  else if (percent !== null && percent >= 90) state = "额度即将用尽";
  else if (used === null || quota === null) state = "用量信息不完整";
  return { upload, download, total, used, quota, percent, progress, remaining, expiryDate, expired, exhausted, expires, state };
}

const BYTE_UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];

export function subscriptionBytes(count) {
  if (count === null || count === undefined) return "—";
  if (count === 0) return "0 B";
  const index = Math.max(0, Math.min(Math.floor(Math.log(count) / Math.log(1024)), 5));
  const value = count / 1024 ** index;
  const digits = index === 0 ? 0 : 1;
  const text = new Intl.NumberFormat(currentFormatLocale(), { maximumFractionDigits: digits }).format(value);
  return `${text} ${BYTE_UNITS[index]}`;
}

// "{used} / {quota}", the unit dropped from the first figure when both end in the same one.
export function allowanceText(record) {
  if (record.used === null && record.quota === null) return "未提供";
  const used = record.used === null ? "—" : subscriptionBytes(record.used);
  const quota = record.quota === null ? "额度未提供" : subscriptionBytes(record.quota);
  const unit = (text) => text.match(/ ([A-Za-z]+)$/)?.[1] ?? null;
  if (unit(used) && unit(used) === unit(quota)) return `${used.slice(0, -unit(used).length - 1)} / ${quota}`;
  return `${used} / ${quota}`;
}

const timeOf = (record) => {
  const text = record?.requestStartedAt ?? record?.checkedAt;
  const time = text ? new Date(text).getTime() : Number.NaN;
  return Number.isNaN(time) ? Number.NEGATIVE_INFINITY : time;
};

const newer = (held, incoming) => {
  if (!held) return incoming;
  if (!incoming) return held;
  return timeOf(held) > timeOf(incoming) ? held : incoming;
};

export function mergeStatus(held, incoming) {
  if (!held) return incoming ?? null;
  if (!incoming) return held;
  const base = timeOf(held) > timeOf(incoming) ? held : incoming;
  if (!held.config && !held.quota && !incoming.config && !incoming.quota) return base;
  return { ...base, config: newer(held.config, incoming.config) ?? null, quota: newer(held.quota, incoming.quota) ?? null };
}

const ROUTE_WORDS = { brimvale: "经 Brimvale 当前核心", direct: "直连", local_proxy: "经指定本地代理" };

// Heading, tone and the alert paragraphs (as { className, text, detail }) of a status.
export function observationAlerts(status, usageKnown) {
  const configError = status?.config?.lastError || null;
  const quotaError = status?.quota?.lastError || null;
  let legacy = null;
  if (!status?.config) legacy = status?.legacyLastError || (!status?.quota ? status?.lastError || null : null);
  let heading = null;
  if (configError && quotaError) heading = "配置和用量更新未完成";
  else if (configError) heading = "订阅配置更新未完成";
  else if (legacy) heading = "上次订阅检查未完成";
  else if (quotaError) heading = "用量信息暂未更新";
  const tone = configError ? "error" : heading ? "warning" : null;
  const alerts = [];
  if (configError) {
    const config = status.config;
    const detail = [
      ROUTE_WORDS[config.path],
      config.attempts ? `已请求 ${config.attempts} 次` : null,
      config.elapsedMs ? `耗时 ${(config.elapsedMs / 1000).toFixed(1)} 秒` : null,
    ].filter(Boolean);
    alerts.push({ className: "subscription-alert is-error", text: `订阅配置更新未完成 · ${configError}`, detail });
  }
  if (quotaError) {
    alerts.push({
      className: "subscription-alert",
      text: usageKnown ? `用量信息暂未更新 · 保留上次记录。${quotaError}` : `用量信息暂未更新。${quotaError}`,
      detail: [],
    });
  }
  if (legacy) alerts.push({ className: "subscription-alert", text: `上次订阅检查未完成 · ${legacy}（旧版记录，未区分配置与用量）`, detail: [] });
  return { heading, tone, alerts };
}

export const entryUsage = (entry) => entry?.status?.usage ?? entry?.latestMetadata?.usage ?? null;

// Profile id → rank, for the entries whose AI policy screening can be compared.
export function recommendationRanks(entries, now = Date.now()) {
  const candidates = [];
  for (const entry of entries ?? []) {
    const profile = entry?.profile;
    const policy = profile?.openaiPolicy;
    if (!policy?.enabled || !(policy.benchmarkVersion >= 2) || profile.routingMode !== "rule") continue;
    const record = usageRecord(entryUsage(entry), now);
    if (record.expired || record.exhausted) continue;
    const scores = (Array.isArray(policy.selectedNodes) ? policy.selectedNodes : [])
      .map((node) => node?.qualityScore)
      .filter((score) => typeof score === "number" && Number.isFinite(score));
    if (scores.length === 0) continue;
    candidates.push({ id: String(profile.id), best: Math.max(...scores), backup: policy.independentBackup === true });
  }
  candidates.sort((a, b) => b.best - a.best || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const ranks = new Map();
  let rank = 0;
  for (let start = 0; start < candidates.length; ) {
    let end = start + 1;
    while (end < candidates.length && candidates[end].best >= candidates[start].best - 3) end += 1;
    const tier = candidates.slice(start, end);
    for (const candidate of [...tier.filter((c) => c.backup), ...tier.filter((c) => !c.backup)]) ranks.set(candidate.id, ++rank);
    start = end;
  }
  return ranks;
}
