// Failure values as the people reading the page meet them: a line of text, a user message with an
// action word, or an error toast.

import { SOURCE_LANGUAGE } from "../i18n/languages.js";
import { formatMessage, setLiveText, setMessage, setText, translateText, translation } from "../i18n/runtime.js";
import { showLiveToast, showMessageToast, showToast } from "./toast.js";

export const ACTION_LABELS = {
  retry: "重试",
  refresh: "刷新状态",
  settings: "打开设置",
  profiles: "查看配置",
  subscriptions: "查看订阅",
  diagnostics: "查看诊断",
  recheck: "重新检查",
  details: "查看详情",
};

export function actionLabel(action) {
  return Object.hasOwn(ACTION_LABELS, action) ? ACTION_LABELS[action] : ACTION_LABELS.details;
}

const CODE_MESSAGES = {
  CONFIG_ERROR: ["代理配置需要检查", "请检查当前选用的配置，再重新开启代理。", "profiles"],
  NETWORK_CHECK_FAILED: ["连接检查暂未通过", "检测请求未收到预期响应，请查看诊断结果。", "diagnostics"],
  TUN_START_FAILED: ["TUN 启动验收未完成", "请查看详情中的网卡、路由、DNS 或外网检测结果。", "diagnostics"],
  STATE_CONFLICT: ["当前操作暂未完成", "配置或运行状态可能正在变化，请刷新后重试。", "refresh"],
  CORE_ERROR: ["代理服务操作未完成", "请重试或查看应用日志。", "retry"],
  PLATFORM_ERROR: ["系统设置操作未完成", "请检查系统权限和当前网络设置。", "settings"],
};
const DEFAULT_MESSAGE = ["操作暂未完成", "请重试，或在应用日志中查看具体原因。", "diagnostics"];

const isObject = (value) => typeof value === "object" && value !== null;

export function describeError(value) {
  if (typeof value === "string") return value;
  if (!isObject(value)) return String(value);
  const userMessage = value.userMessage;
  if (isObject(userMessage) && typeof userMessage.title === "string" && userMessage.title !== "") {
    const description = typeof userMessage.description === "string" ? userMessage.description : "";
    return `${userMessage.title}。${description}`;
  }
  const message = typeof value.message === "string" ? value.message : jsonText(value);
  return typeof value.code === "string" ? `${value.code}: ${message}` : message;
}

export function toUserMessage(value) {
  const userMessage = isObject(value) ? value.userMessage : null;
  if (isObject(userMessage) && typeof userMessage.title === "string" && typeof userMessage.description === "string") {
    return userMessage;
  }
  const code = isObject(value) && typeof value.code === "string" ? value.code : "";
  const [title, description, action] = Object.hasOwn(CODE_MESSAGES, code) ? CODE_MESSAGES[code] : DEFAULT_MESSAGE;
  return { title, description, action, details: code };
}

// Refusals of the input, of a moved state or of a configuration carry their reason in the user
// message's details (with its prefix, "输入错误: ", "状态冲突: " or "配置处理失败: "): a toast shows the
// kind's title and that reason, since the generic description would hide what the user must change.
const REASONED_CODES = new Set(["INVALID_INPUT", "STATE_CONFLICT", "CONFIG_ERROR"]);

// `anyKind`: the caller's action is one whose every failure has its reason there (a core's test).
export function refusalReason(value, { anyKind = false } = {}) {
  if (!isObject(value) || (!anyKind && !REASONED_CODES.has(value.code))) return null;
  const userMessage = value.userMessage;
  if (!isObject(userMessage) || typeof userMessage.title !== "string" || userMessage.title === "") return null;
  if (typeof userMessage.details !== "string" || userMessage.details.trim() === "") return null;
  return { title: userMessage.title, details: userMessage.details };
}

// The text of a failure as a toast or a dialog's status line shows it.
export function failureText(value, options) {
  const reason = refusalReason(value, options);
  return reason ? `${reason.title}。${reason.details}` : describeError(value);
}

// A refusal's reason is its kind's prefix and a native text ("配置处理失败: …"); the translation
// takes the two apart, so a native text with values of its own reads in the page's language too.
export const translatedReason = (details) => translateText(details);

const reasonArgs = (reason) => () => ({ title: translateText(reason.title), details: translatedReason(reason.details) });

// A failure's title and description are native texts of their own (a description may wrap another,
// as a task's summary wraps its message): each is translated apart, so the joined text reads in the
// page's language even where no message holds the two together.
function describedArgs(value) {
  const userMessage = isObject(value) ? value.userMessage : null;
  if (!isObject(userMessage) || typeof userMessage.title !== "string" || userMessage.title === "") return null;
  const description = typeof userMessage.description === "string" ? userMessage.description : "";
  return () => ({ title: translateText(userMessage.title), description: translateText(description) });
}

// `describeError`'s text in the page's language (as it stands in zh-Hans).
export function translatedDescription(value) {
  const args = describedArgs(value);
  const text = describeError(value);
  if (!args || translation.language === SOURCE_LANGUAGE) return translateText(text);
  return formatMessage("error-described", args()) ?? translateText(text);
}

// The failure's text in the page's language, for a line that puts it inside a text of its own: a
// refusal's title and reason each translated, as its toast shows them.
export function translatedFailure(value, options) {
  const reason = refusalReason(value, options);
  if (!reason) return translatedDescription(value);
  return formatMessage("error-refusal", reasonArgs(reason)()) ?? failureText(value, options);
}

export function showDescribedToast(error, kind = "error") {
  if (describedArgs(error)) showLiveToast(() => translatedDescription(error), kind);
  else showToast(describeError(error), kind);
}

export function showErrorToast(error, options) {
  const reason = refusalReason(error, options);
  if (reason) showMessageToast("error-refusal", failureText(error, options), reasonArgs(reason), "error");
  else showDescribedToast(error);
}

export function setDescribedText(element, error) {
  if (describedArgs(error)) setLiveText(element, () => translatedDescription(error));
  else setText(element, describeError(error));
}

// A dialog's status line with a failure, in the words of its toast.
export function setFailureText(element, error) {
  const reason = refusalReason(error);
  if (reason) setMessage(element, "error-refusal", failureText(error), reasonArgs(reason));
  else setDescribedText(element, error);
}

export async function runAction(successText, operation) {
  try {
    const result = await operation();
    if (successText) showToast(successText, "success");
    return result;
  } catch (error) {
    showErrorToast(error);
    return null;
  }
}

function jsonText(value) {
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}
