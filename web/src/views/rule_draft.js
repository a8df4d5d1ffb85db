// The user's rules as the page edits them: the simple grammar the form understands, the text form,
// and the draft kept against the saved version it started from.

export const SIMPLE_RULE_KINDS = [
  "DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "IP-CIDR", "IP-CIDR6", "PROCESS-NAME", "PROCESS-PATH", "NETWORK", "DST-PORT",
];
const CIDR_KINDS = new Set(["IP-CIDR", "IP-CIDR6"]);
export const isCidrKind = (kind) => CIDR_KINDS.has(kind);

export function parseSimpleRule(rule) {
  const parts = String(rule ?? "").split(",").map((part) => part.trim());
  const [kind, value, target] = parts;
  if (!SIMPLE_RULE_KINDS.includes(kind) || !value || !target) return null;
  const noResolve = parts.length === 4 && CIDR_KINDS.has(kind) && parts[3] === "no-resolve";
  if (parts.length !== 3 && !noResolve) return null;
  return { kind, value, target, noResolve };
}

export function composeSimpleRule({ kind, value, target, noResolve }) {
  const line = `${kind},${String(value).trim()},${String(target).trim()}`;
  return CIDR_KINDS.has(kind) && noResolve ? `${line},no-resolve` : line;
}

export const copyRule = (rule) => ({ id: rule?.id, enabled: rule?.enabled, rule: rule?.rule, note: rule?.note });
export const copyRules = (rules) => (Array.isArray(rules) ? rules.map(copyRule) : []);
export const signature = (rules) => JSON.stringify(copyRules(rules));

export function rulesToText(rules) {
  return copyRules(rules)
    .map((rule) => `# mihomo-codex-rule: ${JSON.stringify({ id: rule.id, enabled: rule.enabled, note: rule.note })}\n${rule.rule}`)
    .join("\n\n");
}

export class RuleDraft {
  constructor() {
    this.base = null;
    this.latest = null;
    this.rules = [];
    this.text = "";
    this.textPending = false;
    this.epoch = 0;
    this.validated = "";
  }

  get dirty() {
    return this.textPending || (this.base !== null && signature(this.rules) !== signature(this.base.rules));
  }

  get conflict() {
    return this.base !== null && this.latest !== null && this.base.revision !== this.latest.revision;
  }

  get canSave() {
    return this.base !== null && this.dirty && !this.conflict && !this.textPending && this.validated === signature(this.rules);
  }

  sync(view) {
    if (this.latest && view.revision < this.latest.revision) return;
    this.latest = { ...view, rules: copyRules(view.rules) };
    if (!this.dirty) this.accept(view);
  }

  accept(view) {
    this.base = { ...view, rules: copyRules(view.rules) };
    this.latest = this.base;
    this.rules = copyRules(view.rules);
    this.text = rulesToText(this.rules);
    this.textPending = false;
    this.validated = "";
    this.epoch += 1;
  }

  replace(rules) {
    this.rules = copyRules(rules);
    this.text = rulesToText(this.rules);
    this.textPending = false;
    this.validated = "";
    this.epoch += 1;
  }

  editText(text) {
    this.text = text;
    this.textPending = text !== rulesToText(this.rules);
    this.validated = "";
    this.epoch += 1;
  }

  move(id, step) {
    const index = this.rules.findIndex((rule) => rule.id === id);
    const other = index + step;
    if (index < 0 || other < 0 || other >= this.rules.length) return;
    const rules = [...this.rules];
    [rules[index], rules[other]] = [rules[other], rules[index]];
    this.replace(rules);
  }

  markValidated(result, epoch) {
    if (epoch !== this.epoch) return;
    if (result?.valid) {
      this.replace(result.normalizedRules ?? this.rules);
      this.validated = signature(this.rules);
    } else {
      this.validated = "";
    }
  }

  undo() {
    if (this.latest) this.accept(this.latest);
  }
}
