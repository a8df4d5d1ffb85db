#include "text/redaction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <memory>

#include "text/hidden_secrets.h"
#include "util/utf8.h"

namespace brimvale {
namespace {

constexpr std::int64_t kFutureToleranceMs = 60'000;

// A core that finds no certificate in a file named as a certificate authority prints the whole file
// after this phrase: any file it can read, keys and the process's environment included.
constexpr std::string_view kQuotedFileLead = "failed to parse certificate:";

// An authorization value may be a scheme word followed by the credential itself; both belong to what
// is hidden, or the credential would survive right after the mark.
constexpr std::string_view kAppLogRulePatterns[] = {
    R"((?i)(?:https?|socks5h?)://\S+)",
    R"((?i)bearer\s+\S+)"
    R"(|(?:authorization|api[_-]?key|token|secret|password|passwd)["']?\s*[:=]\s*["']?)"
    R"((?:(?:bearer|basic)\s+\S+|[^\s"',}]+))"
    R"(|sk-[A-Za-z0-9_-]+)",
    R"((?:[A-Za-z]:\\|/(?:Users|home)/)[^\r\n"<>]+)",
};
constexpr std::string_view kAppLogReplacements[] = {kAddressMark, kCredentialMark, kLocalPathMark};

// The value rule also takes a quoted key ("password":"...") and a scheme word before the credential
// ("Authorization: Bearer ..."); the bare bearer rule catches a token printed without its header name.
constexpr std::string_view kCoreRulePatterns[] = {
    R"((https?://[^\s?]+)\?[^\s]+)",
    R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)",
    R"((?i)\b(token|secret|password|passwd|uuid|authorization)(["']?\s*[:=]\s*["']?(?:(?:bearer|basic)\s+)?))"
    R"([^\s"',}]+)",
    R"((?i)\b(bearer\s+)[^\s"',}]+)",
};
constexpr std::string_view kCoreReplacements[] = {"$1?[REDACTED]", "[UUID]", "$1$2[REDACTED]", "$1[REDACTED]"};
constexpr std::string_view kCoreFailClosedMark = "[REDACTED]";

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// One compiled pattern and its replacement. The compiled code is immutable after construction and
// shared by all threads; each substitution brings its own match data.
class Rule {
 public:
  Rule(std::string_view pattern, std::string_view replacement) : replacement_(replacement) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                              &error_code, &error_offset, nullptr));
    // JIT is only a speed-up: a machine without it runs the interpreter.
    if (code_) pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
  }

  // False when the pattern could not be applied; the caller then hides the whole text.
  [[nodiscard]] bool apply(std::string& text) const {
    if (!code_) return false;
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    if (!match) return false;
    constexpr std::uint32_t kOptions =
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
    std::string out(text.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE out_length = out.size();
      const int rc = pcre2_substitute(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, kOptions,
                                      match.get(), nullptr, reinterpret_cast<PCRE2_SPTR>(replacement_.data()),
                                      replacement_.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_length);
      if (rc >= 0) {
        out.resize(out_length);
        text = std::move(out);
        return true;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) return false;
      out.assign(out_length, '\0');  // out_length now holds the size needed
    }
    return false;
  }

 private:
  std::unique_ptr<pcre2_code, CodeDeleter> code_;
  std::string_view replacement_;
};

template <std::size_t N>
class RuleSet {
 public:
  RuleSet(const std::string_view (&patterns)[N], const std::string_view (&replacements)[N],
          std::string_view fail_closed_mark)
      : fail_closed_mark_(fail_closed_mark) {
    for (std::size_t i = 0; i < N; ++i) rules_[i] = std::make_unique<Rule>(patterns[i], replacements[i]);
  }

  // Each rule runs on the output of the one before. A rule that cannot run (the engine ran out of
  // memory or limits) must not let the text through unredacted, so the whole text becomes the mark.
  [[nodiscard]] std::string apply(std::string text) const {
    for (const auto& rule : rules_) {
      if (!rule->apply(text)) return std::string(fail_closed_mark_);
    }
    return text;
  }

 private:
  std::array<std::unique_ptr<Rule>, N> rules_;
  std::string_view fail_closed_mark_;
};

const auto& app_log_rules() {
  static const RuleSet set(kAppLogRulePatterns, kAppLogReplacements, kCredentialMark);
  return set;
}

const auto& core_rules() {
  static const RuleSet set(kCoreRulePatterns, kCoreReplacements, kCoreFailClosedMark);
  return set;
}

// Drops U+0000-U+001F and U+007F-U+009F from well-formed UTF-8.
std::string without_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const auto control = utf8::control_character_size(text, i); control != 0) {
      i += control;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

// `text` up to the end of the phrase that leads a quoted file, which is dropped.
std::string without_quoted_file(std::string text) {
  if (const std::size_t at = text.find(kQuotedFileLead); at != std::string::npos) text.resize(at + kQuotedFileLead.size());
  return text;
}

}  // namespace

std::string redact_app_log_text(std::string_view text) {
  const std::string valid = without_quoted_file(hide_secret_values(utf8::make_valid(text)));
  std::string redacted = app_log_rules().apply(std::string(utf8::take_code_points(valid, kRedactionInputLimit)));
  redacted = without_control_characters(redacted);
  redacted.resize(utf8::take_code_points(redacted, kRedactedTextLimit).size());
  return redacted;
}

std::string redact_core_log_text(std::string_view text) {
  return core_rules().apply(without_quoted_file(hide_secret_values(utf8::make_valid(text))));
}

bool is_within_app_log_retention(std::int64_t timestamp_ms, std::int64_t now_ms, std::int64_t window_ms) {
  const std::int64_t lower = saturating_sub(now_ms, window_ms);
  const std::int64_t upper = saturating_add(now_ms, kFutureToleranceMs);
  return lower <= timestamp_ms && timestamp_ms <= upper;
}

}  // namespace brimvale
