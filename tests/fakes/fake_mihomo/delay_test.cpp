/*
 * Plays out a scripted delay test: it sleeps as the control file says, at most up to the time-out,
 * then records the result and returns it. run_delay_test resolves the tested name to a chain, and
 * script_for layers the control's defaults, the first scripted name's entry and that entry's
 * per-URL part into one script. The script, not a network request, decides between measured, timed
 * out and failed. The ranges from parse_expected affect just the recorded status flag, not the
 * returned outcome.
 */
#include "delay_test.h"

#include "control.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

namespace fake_mihomo {
namespace {

constexpr long kDefaultNodeDelay = 10;

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// What the control file scripts for one node and URL.
struct NodeScript {
  std::string result = "ok";  // ok | timeout | error
  long delay = kDefaultNodeDelay;
  std::optional<long> wait;
  std::optional<int> status;
  bool url_record = true;  // false: the test leaves no per-URL record
};

// Overwrites a field only when its key is present with the right type, so a missing or mistyped
// value keeps what an earlier layer set.
void merge_script(const nlohmann::json& spec, NodeScript& script) {
  if (!spec.is_object()) return;
  if (auto it = spec.find("result"); it != spec.end() && it->is_string()) script.result = it->get<std::string>();
  if (auto it = spec.find("delay"); it != spec.end() && it->is_number_integer()) script.delay = it->get<long>();
  if (auto it = spec.find("waitMs"); it != spec.end() && it->is_number_integer()) script.wait = it->get<long>();
  if (auto it = spec.find("status"); it != spec.end() && it->is_number_integer()) script.status = it->get<int>();
  if (auto it = spec.find("urlRecord"); it != spec.end() && it->is_boolean()) script.url_record = it->get<bool>();
}

NodeScript script_for(const nlohmann::json& control, const std::vector<std::string>& chain, const std::string& url) {
  NodeScript script;
  merge_script(control.value("defaultNode", nlohmann::json::object()), script);
  const nlohmann::json nodes = control.value("nodes", nlohmann::json::object());
  if (!nodes.is_object()) return script;
  // The tested name's own script wins; a group without one is measured through its current member.
  for (const auto& name : chain) {
    auto it = nodes.find(name);
    if (it == nodes.end()) continue;
    merge_script(*it, script);
    if (auto urls = it->find("urls"); urls != it->end() && urls->is_object())
      if (auto by_url = urls->find(url); by_url != urls->end()) merge_script(*by_url, script);
    // The first scripted name ends the search: for the chain group, node, an entry for the group
    // hides the node's.
    break;
  }
  return script;
}

}  // namespace

bool StatusRanges::accepts(int status) const {
  if (ranges.empty()) return true;
  for (const auto& [low, high] : ranges)
    if (status >= low && status <= high) return true;
  return false;
}

std::optional<StatusRanges> parse_expected(const std::string& text) {
  StatusRanges out;
  if (text.empty() || text == "*") return out;
  std::string range_text;
  std::string normalized = text;
  for (auto& c : normalized)
    if (c == ',') c = '/';
  std::stringstream in(normalized);
  while (std::getline(in, range_text, '/')) {
    const auto dash = range_text.find('-');
    // Without a dash the whole piece is both ends: "204/200-299" gives {204,204} and {200,299}. An
    // empty piece or a reversed range such as "299-200" refuses the whole text.
    auto low = parse_int<int>(range_text.substr(0, dash));
    auto high = dash == std::string::npos ? low : parse_int<int>(range_text.substr(dash + 1));
    if (!low || !high || *low > *high) return std::nullopt;
    out.ranges.emplace_back(*low, *high);
  }
  return out;
}

DelayOutcome run_delay_test(CoreState& state, const std::string& name, const std::string& url, long timeout_ms,
                            const StatusRanges& expected) {
  const std::vector<std::string> chain = state.resolve(name);
  const bool web_url = url.starts_with("http://") || url.starts_with("https://");
  const NodeScript script = script_for(current_control(), chain, url);
  DelayOutcome outcome;
  const bool rejecting = chain.back() == "REJECT" || chain.back() == "REJECT-DROP";
  if (!web_url || timeout_ms <= 0 || (rejecting && script.result == "ok")) {
    // A time-out of zero or less counts as timed out only for a web URL; any other URL fails, and
    // so does a rejecting chain with time left.
    outcome.kind = timeout_ms <= 0 && web_url ? DelayKind::TimedOut : DelayKind::Failed;
  } else if (script.result == "ok") {
    // waitMs is the real pause, delay the reported number: waitMs 50, delay 200 and time-out 100
    // sleep 50 ms and report 200. Without waitMs the same test times out after 100 ms.
    const long wait = script.wait.value_or(script.delay);
    if (wait >= timeout_ms) {
      sleep_ms(timeout_ms);
      outcome.kind = DelayKind::TimedOut;
    } else {
      sleep_ms(wait);
      outcome = {DelayKind::Measured, script.delay};
    }
  } else if (script.result == "timeout") {
    sleep_ms(timeout_ms);
    outcome.kind = DelayKind::TimedOut;
  } else {
    const long wait = script.wait.value_or(0);
    sleep_ms(std::min(wait, timeout_ms));
    outcome.kind = wait >= timeout_ms ? DelayKind::TimedOut : DelayKind::Failed;
  }
  if (outcome.kind == DelayKind::Measured && outcome.delay <= 0) outcome = {DelayKind::Failed, 0};  // never {"delay":0}
  const bool status_ok = !script.status || expected.accepts(*script.status);
  // Failures and time-outs are recorded too, as 0; with no scripted status the flag is true.
  state.record_delay(name, url, outcome.kind == DelayKind::Measured ? outcome.delay : 0, status_ok, script.url_record);
  return outcome;
}

}  // namespace fake_mihomo
