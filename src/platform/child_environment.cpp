/*
 * Filters the process environment for child programs. Names registered through keep_from_children
 * go into one shared list, and core_environment and children_environment walk environ afresh on
 * each call, testing every entry's name against it. A name must therefore be registered before the
 * environment is built for a child that should not get it.
 */
#include "platform/child_environment.h"

#include <algorithm>
#include <mutex>

extern char** environ;

namespace brimvale::platform {
namespace {

constexpr std::string_view kCoreOverridePrefix = "CLASH_";
constexpr std::string_view kCorePathCheckSwitch = "SKIP_SAFE_PATH_CHECK";

// Guards the list behind kept_names(). It is not recursive, so code holding it must not call
// kept_from_children.
std::mutex kept_mutex;
std::vector<std::string>& kept_names() {
  static std::vector<std::string> names;
  return names;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

bool begins_with_name(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() && same_name(name.substr(0, prefix.size()), prefix);
}

}  // namespace

void keep_from_children(std::string name) {
  std::lock_guard lock(kept_mutex);
  // The search and the insert share one lock, so "Foo" followed by "FOO" leaves just "Foo".
  if (!std::ranges::any_of(kept_names(), [&](const std::string& kept) { return same_name(kept, name); }))
    kept_names().push_back(std::move(name));
}

bool kept_from_children(std::string_view name) {
  std::lock_guard lock(kept_mutex);
  return std::ranges::any_of(kept_names(), [&](const std::string& kept) { return same_name(kept, name); });
}

std::vector<std::string> names_kept_from_children() {
  std::lock_guard lock(kept_mutex);
  return kept_names();
}

bool given_to_cores(std::string_view name) {
  // The prefix also matches "clash_x", while the switch must match in full.
  if (begins_with_name(name, kCoreOverridePrefix) || same_name(name, kCorePathCheckSwitch)) return false;
  return !kept_from_children(name);
}

std::vector<std::string> core_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (given_to_cores(environment_entry_name(*entry))) entries.emplace_back(*entry);
  }
  return entries;
}

std::vector<std::string> children_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!kept_from_children(environment_entry_name(*entry))) entries.emplace_back(*entry);
  }
  return entries;
}

// Without '=', find gives npos and the whole entry is the name. The view points into the entry's
// text.
std::string_view environment_entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace brimvale::platform
