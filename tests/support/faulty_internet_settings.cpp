/*
 * Forwards calls to the inner settings while keeping a journal and failing the change or the reads
 * a test has chosen. The three changing calls share one path: build the journal entry, pass it to
 * enter_change, call the inner settings, then run the after hook. Reads are journaled too but do
 * not count as changes. mutex_ is released before hooks and inner calls run.
 */
#include "support/faulty_internet_settings.h"

#include <fmt/format.h>

namespace brimvale::test_support {

namespace {

Unexpected injected() { return fail(AppError::platform(std::string(kInjectedFailureText))); }

}  // namespace

std::vector<std::string> FaultyInternetSettings::journal() const {
  const std::lock_guard hold(mutex_);
  return journal_;
}

std::vector<std::string> FaultyInternetSettings::changes() const {
  std::vector<std::string> kept;
  // journal() takes the lock and returns a copy, so this method must not hold the lock itself.
  // Change entries contain "=", " deleted" or "notify ", so none can equal "read".
  for (const std::string& entry : journal())
    if (entry != "read") kept.push_back(entry);
  return kept;
}

// Leaves changes_seen_ and a pending failure alone, so clearing does not shift which change fails.
void FaultyInternetSettings::clear_journal() {
  const std::lock_guard hold(mutex_);
  journal_.clear();
}

bool FaultyInternetSettings::enter_change(const std::string& entry) {
  bool fails = false;
  {
    const std::lock_guard hold(mutex_);
    journal_.push_back(entry);
    // Counts each change, failing or not. After 3 changes, fail_change(1) stores 4: the next
    // change compares 3 and passes, the one after compares 4 and fails. An empty optional equals
    // no number, so nothing fails then.
    fails = fail_change_ == changes_seen_++;
  }
  // Runs for a change about to fail as well, and outside the lock so that the hook may read the
  // journal.
  if (before_change_) before_change_(entry);
  return !fails;
}

Result<platform::InternetProxyValues> FaultyInternetSettings::read() {
  {
    const std::lock_guard hold(mutex_);
    journal_.emplace_back("read");
  }
  if (fail_reads_) return injected();
  return inner_.read();
}

Result<void> FaultyInternetSettings::write_value(platform::InternetTextValue value,
                                                 const std::optional<std::string>& text) {
  const std::string name(platform::value_name(value));
  const std::string entry = text ? fmt::format("{}={}", name, *text) : name + " deleted";
  if (!enter_change(entry)) return injected();
  TRY(inner_.write_value(value, text));
  // Reached only when the inner write succeeded; an injected or real failure returns earlier.
  if (after_change_) after_change_(entry);
  return {};
}

Result<void> FaultyInternetSettings::write_enable(std::uint32_t enable) {
  const std::string entry = fmt::format("{}={}", platform::kProxyEnableName, enable);
  if (!enter_change(entry)) return injected();
  TRY(inner_.write_enable(enable));
  if (after_change_) after_change_(entry);
  return {};
}

Result<void> FaultyInternetSettings::notify(std::uint32_t option) {
  const std::string entry = fmt::format("notify {}", option);
  if (!enter_change(entry)) return injected();
  TRY(inner_.notify(option));
  if (after_change_) after_change_(entry);
  return {};
}

}  // namespace brimvale::test_support
