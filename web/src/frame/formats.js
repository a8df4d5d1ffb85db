// Value formats shared by several views.

import { currentFormatLocale } from "../i18n/runtime.js";

const BYTE_UNITS = ["B", "KiB", "MiB", "GiB"];
const RATE_UNITS = ["B/s", "KB/s", "MB/s", "GB/s"];

export function formatBytes(count) {
  if (typeof count !== "number" || !Number.isFinite(count) || count <= 0) return "0 B";
  let value = count;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? Math.round(value) : value.toFixed(1)} ${BYTE_UNITS[unit]}`;
}

export function formatRate(bytesPerSecond) {
  let value = typeof bytesPerSecond === "number" && Number.isFinite(bytesPerSecond) ? Math.max(0, bytesPerSecond) : 0;
  let unit = 0;
  while (value >= 1024 && unit < RATE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const text = unit === 0 || value >= 100 ? Math.round(value).toString() : value.toFixed(1);
  return `${text} ${RATE_UNITS[unit]}`;
}

const parseTime = (text) => {
  if (!text) return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
};

export function formatTimeShort(text, now = new Date()) {
  const date = parseTime(text);
  if (!date) return "—";
  const locale = currentFormatLocale();
  const time = new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit" }).format(date);
  const sameDay =
    date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() && date.getDate() === now.getDate();
  if (sameDay) return `今天 ${time}`;
  return new Intl.DateTimeFormat(locale, {
    month: "numeric",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  }).format(date);
}

export function formatDateTime(text) {
  const date = parseTime(text);
  return date ? date.toLocaleString(currentFormatLocale()) : "—";
}

export function networkModeLabel(mode) {
  if (mode === "system_proxy") return "系统代理";
  if (mode === "tun") return "TUN";
  return "本地端口";
}

const CORE_STATE_LABELS = {
  uninitialized: "未初始化",
  stopped: "已停止",
  validating: "校验中",
  starting: "启动中",
  running: "运行中",
  stopping: "停止中",
  crashed: "异常退出",
  recovering: "恢复中",
};

export function coreStateLabel(state) {
  const word = state ?? "stopped";
  return Object.hasOwn(CORE_STATE_LABELS, word) ? CORE_STATE_LABELS[word] : String(word);
}
