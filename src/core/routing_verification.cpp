/*
 * Checks a running core against the configuration text it was given. The text is parsed into an
 * expectation: the mode, the number of rules, and the unbroken run of domain rules at the head of
 * the list. The mode and rules are then read from the controller in parallel under one time limit
 * and compared with it. Scalars are classified by the YAML 1.2 core schema, so a mode or rule that
 * would be read as a number, boolean or null does not count as text. Failures inside the paired
 * reads travel as exceptions and become results again before they leave.
 */
#include "core/routing_verification.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>

#include "util/ascii_case.h"
#include "util/task_runtime.h"
#include "util/utf8.h"

namespace brimvale::core {

namespace {

// An empty text fails, so for the number readers below this means "one or more of these
// characters".
bool all_of_chars(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// A decimal float of the core schema: [-+]? ( . digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
bool is_core_float(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text == ".inf" || text == ".Inf" || text == ".INF") return true;
  // "1e-3" splits into mantissa "1" and power "-3". Without an exponent the position is npos and
  // the mantissa is the whole text. "1e" leaves an empty power and is refused.
  const auto exponent = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exponent);
  if (exponent != std::string_view::npos) {
    std::string_view power = text.substr(exponent + 1);
    if (!power.empty() && (power.front() == '-' || power.front() == '+')) power.remove_prefix(1);
    if (!all_of_chars(power, "0123456789")) return false;
  }
  const auto point = mantissa.find('.');
  if (point == std::string_view::npos) return all_of_chars(mantissa, "0123456789");
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = mantissa.substr(point + 1);
  // One side of the point may be empty but not both: ".5" and "5." are floats, "." is not.
  if (whole.empty()) return all_of_chars(fraction, "0123456789");
  return all_of_chars(whole, "0123456789") && (fraction.empty() || all_of_chars(fraction, "0123456789"));
}

// A plain scalar that the YAML 1.2 core schema reads as a null, a boolean, an integer or a float.
bool is_core_non_string(std::string_view text) {
  static constexpr std::string_view kWords[] = {"",     "~",     "null",  "Null", "NULL", "true",  "True",
                                                "TRUE", "false", "False", "FALSE", ".nan", ".NaN", ".NAN"};
  if (std::ranges::find(kWords, text) != std::end(kWords)) return true;
  // The prefixed forms take no sign: "0x1F" is an integer, while "-0x1F" falls through the tests
  // below and stays a string.
  if (text.starts_with("0o")) return all_of_chars(text.substr(2), "01234567");
  if (text.starts_with("0x")) return all_of_chars(text.substr(2), "0123456789abcdefABCDEF");
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  return all_of_chars(digits, "0123456789") || is_core_float(text);
}

// Whether a scalar is a string as the YAML 1.2 core schema reads it: quoted or tagged as one, or plain
// and not a null, a boolean, an integer or a float.
bool is_string_scalar(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  // yaml-cpp gives a quoted scalar the tag "!" and a plain untagged one "?". A scalar with another
  // explicit tag, such as an integer tag, passes neither test and is not a string.
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;
  return tag == "?" && !is_core_non_string(node.Scalar());
}

// The rule's fields as the core reads them: it trims each one, so a rule typed with spaces after its
// commas is listed without them.
std::vector<std::string_view> split_fields(std::string_view text) {
  // The views point into `text`, which must outlive them. Empty fields are kept: "A,,B" gives
  // three fields, and a text without a comma gives one.
  std::vector<std::string_view> fields;
  for (;;) {
    const auto comma = text.find(',');
    fields.push_back(utf8::trim_white_space(text.substr(0, comma)));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

// The rule as the core is expected to list it, when it is one of the application's leading rules.
std::optional<ExpectedRule> leading_rule(const YAML::Node& entry) {
  if (!is_string_scalar(entry)) return std::nullopt;
  const std::string& text = entry.Scalar();
  const auto fields = split_fields(text);
  // Exactly three fields, with the type in upper case. A fourth field, such as an option after the
  // target, makes the entry no leading rule.
  if (fields.size() != 3 || (fields[0] != "DOMAIN" && fields[0] != "DOMAIN-WILDCARD")) return std::nullopt;
  std::string type(fields[0]);
  std::erase(type, '-');
  return ExpectedRule{lower_ascii(type), std::string(fields[1]), std::string(fields[2])};
}

// The pointer borrows from `object`. A value that is not an object and an absent key both give
// null, which the comparisons below take as a mismatch.
const CoreJson* member(const CoreJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool is_string_equal(const CoreJson* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The core's own spelling of the type is lowered before comparing, so a listed "DomainWildcard"
// equals the expected "domainwildcard". Payload and target must match byte for byte.
bool rule_matches(const CoreJson& rule, const ExpectedRule& expected) {
  const CoreJson* type = member(rule, "type");
  if (type == nullptr || !type->is_string() || lower_ascii(type->get_ref<const std::string&>()) != expected.rule_type) {
    return false;
  }
  return is_string_equal(member(rule, "payload"), expected.payload) && is_string_equal(member(rule, "proxy"), expected.target);
}

// Carries a failed read out of the pair of reads, so the first failure cancels the other read.
struct ReadFailed : std::exception {
  explicit ReadFailed(AppError failure) : error(std::move(failure)) {}
  AppError error;
};

// The `&&` below cancels its other side on an exception, while a returned error would count as a
// finished read. Hence the throw.
asio::awaitable<CoreJson> read_or_throw(const ControllerClient& client, std::string_view word) {
  auto reading = controller_get_json(client, word);
  auto read = co_await std::move(reading);
  if (!read) throw ReadFailed(std::move(read).error());
  co_return std::move(*read);
}

}  // namespace

Result<ExpectedRouting> parse_expected_routing(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception&) {
    return fail(AppError::config(std::string(kRoutingConfigInvalidText)));
  }
  ExpectedRouting expected{.mode = "rule", .rule_count = 0, .leading_rules = {}};
  // A text that parses but holds no mapping, an empty one included, promises mode "rule" and no
  // rules.
  if (!root.IsMap()) return expected;
  if (const YAML::Node mode = root["mode"]; is_string_scalar(mode)) expected.mode = mode.Scalar();
  const YAML::Node rules = root["rules"];
  if (!rules.IsSequence()) return expected;
  // Counts the whole list, while the loop stops at the first entry that is not a leading rule.
  // With DOMAIN, MATCH, DOMAIN the count is 3 and one rule is compared by content.
  expected.rule_count = rules.size();
  for (const YAML::Node& entry : rules) {
    auto rule = leading_rule(entry);
    if (!rule) break;
    expected.leading_rules.push_back(std::move(*rule));
  }
  return expected;
}

asio::awaitable<Result<std::pair<CoreJson, CoreJson>>> get_core_configs(const ControllerClient& client) {
  using namespace asio::experimental::awaitable_operators;
  try {
    auto both = read_or_throw(client, "configs") && read_or_throw(client, "rules");
    auto [configs, rules] = co_await std::move(both);
    co_return std::pair<CoreJson, CoreJson>(std::move(configs), std::move(rules));
  } catch (const ReadFailed& failed) {
    co_return fail(failed.error);
  } catch (const asio::multiple_exceptions& both_failed) {
    // Both reads ended in failure, one of them perhaps only by the other's cancelling it.
    try {
      std::rethrow_exception(both_failed.first_exception());
    } catch (const ReadFailed& failed) {
      co_return fail(failed.error);
    } catch (...) {
      co_return fail(AppError::runtime("the core's configuration and rules could not be read"));
    }
  }
}

Result<void> verify_core_rules_match(const ExpectedRouting& expected, const CoreJson& configs, const CoreJson& rules) {
  const auto mismatch = [] { return fail(AppError::conflict(std::string(kRoutingMismatchText))); };
  if (!is_string_equal(member(configs, "mode"), expected.mode)) return mismatch();
  const CoreJson* listed = member(rules, "rules");
  if (listed == nullptr || !listed->is_array() || listed->size() != expected.rule_count) return mismatch();
  // The parser never yields more leading rules than the count checked above; the minimum keeps the
  // index in range for an expectation built by hand.
  const std::size_t compared = std::min(listed->size(), expected.leading_rules.size());
  for (std::size_t i = 0; i < compared; ++i) {
    if (!rule_matches((*listed)[i], expected.leading_rules[i])) return mismatch();
  }
  return {};
}

// `config_text` is held by value, so it lives as long as the coroutine; `client` is a reference
// and must outlive the wait.
asio::awaitable<Result<void>> verify_core_routing(const ControllerClient& client, bool verify, std::string config_text,
                                                  std::chrono::steady_clock::duration limit) {
  if (!verify) co_return Result<void>{};
  // Parsed before any request, so an unreadable configuration fails without troubling the core.
  auto expected = parse_expected_routing(config_text);
  if (!expected) co_return fail(std::move(expected).error());
  auto reading = with_timeout(get_core_configs(client), limit);
  auto read = co_await std::move(reading);
  // Two layers: the outer result fails when the limit passes, the inner one when a read fails.
  // Each gets its own display text, and the underlying error is not passed on.
  if (!read) co_return fail(AppError::runtime(std::string(kRoutingReadTimeoutText)));
  if (!*read) co_return fail(AppError::runtime(std::string(kRoutingReadFailedText)));
  co_return verify_core_rules_match(*expected, (*read)->first, (*read)->second);
}

}  // namespace brimvale::core
