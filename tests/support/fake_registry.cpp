/*
 * Keeps registry keys and values in memory behind one mutex. Calls through the store interface
 * first pass `enter`, which journals them and may answer with an armed fault before any data is
 * touched; the fixture functions skip it, so preparing and checking a test leaves no trace in the
 * journal. Keys are kept apart from values, so a key can exist without any value.
 */
#include "support/fake_registry.h"

#include <algorithm>
#include <iterator>

#include "util/os_error.h"

namespace brimvale::test_support {

using platform::RegistryValue;

void FakeRegistryStore::create_key(std::string_view key) {
  const std::scoped_lock lock(mutex_);
  keys_.emplace(key);
}

void FakeRegistryStore::set(std::string_view key, std::string_view name, RegistryValue value) {
  const std::scoped_lock lock(mutex_);
  keys_.emplace(key);
  values_[{std::string(key), std::string(name)}] = std::move(value);
}

// Takes no lock itself: `set` does, and the mutex is not recursive.
void FakeRegistryStore::set_text(std::string_view key, std::string_view name, std::string_view text) {
  set(key, name, platform::registry_text(text));
}

std::optional<RegistryValue> FakeRegistryStore::value(std::string_view key, std::string_view name) const {
  const std::scoped_lock lock(mutex_);
  const auto found = values_.find({std::string(key), std::string(name)});
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> FakeRegistryStore::text(std::string_view key, std::string_view name) const {
  const auto found = value(key, name);
  if (!found) return std::nullopt;
  return platform::text_of_registry_value(*found);
}

void FakeRegistryStore::add_fault(RegistryFault fault) {
  const std::scoped_lock lock(mutex_);
  faults_.push_back({std::move(fault)});
}

std::vector<RegistryCall> FakeRegistryStore::calls() const {
  const std::scoped_lock lock(mutex_);
  return calls_;
}

// Refused writes and deletes are listed too, because the journal entry is made before the faults
// are checked. `calls` returns a copy, so the filtering runs without the lock.
std::vector<RegistryCall> FakeRegistryStore::changes() const {
  std::vector<RegistryCall> out;
  std::ranges::copy_if(calls(), std::back_inserter(out), [](const RegistryCall& call) {
    return call.operation == RegistryOperation::Write || call.operation == RegistryOperation::Delete;
  });
  return out;
}

// The caller must hold the mutex. Faults are tried in the order they were added, and the first
// that fires ends the search, so later ones don't count that call.
std::optional<AppError> FakeRegistryStore::enter(RegistryOperation operation, std::string_view key,
                                                 std::string_view name) {
  calls_.push_back({operation, std::string(key), std::string(name)});
  for (ArmedFault& armed : faults_) {
    const RegistryFault& fault = armed.fault;
    if (fault.operation != operation || (!fault.key.empty() && fault.key != key) ||
        (!fault.name.empty() && fault.name != name)) {
      continue;
    }
    // With `pass_first` 1, the first matching call sees 0 < 1 and passes, the second sees 1 < 1
    // and fails, as does each one after it. A passed call can still be failed by a later fault.
    if (armed.seen++ < fault.pass_first) continue;
    return AppError::io(os_error_text(fault.error_code));
  }
  return std::nullopt;
}

Result<bool> FakeRegistryStore::key_exists(std::string_view key) {
  const std::scoped_lock lock(mutex_);
  if (auto failure = enter(RegistryOperation::OpenKey, key, {})) return fail(std::move(*failure));
  // A key also exists when only something below it was created: `A\B` makes `A` exist. The added
  // backslash keeps `AB` from counting as a child of `A`.
  const std::string below = std::string(key) + "\\";
  return std::ranges::any_of(keys_, [&](const std::string& k) { return k == key || k.starts_with(below); });
}

Result<std::optional<RegistryValue>> FakeRegistryStore::read_value(std::string_view key, std::string_view name) {
  const std::scoped_lock lock(mutex_);
  if (auto failure = enter(RegistryOperation::Read, key, name)) return fail(std::move(*failure));
  const auto found = values_.find({std::string(key), std::string(name)});
  // A missing value is a success holding nothing, distinct from the error a fault gives.
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

Result<void> FakeRegistryStore::write_value(std::string_view key, std::string_view name,
                                            const RegistryValue& value) {
  const std::scoped_lock lock(mutex_);
  // A fault returns before the maps change, so a failed write leaves the old value and creates no
  // key.
  if (auto failure = enter(RegistryOperation::Write, key, name)) return fail(std::move(*failure));
  keys_.emplace(key);
  values_[{std::string(key), std::string(name)}] = value;
  return {};
}

Result<void> FakeRegistryStore::delete_value(std::string_view key, std::string_view name) {
  const std::scoped_lock lock(mutex_);
  if (auto failure = enter(RegistryOperation::Delete, key, name)) return fail(std::move(*failure));
  // Deleting an absent value succeeds as well, and the key stays even when its last value goes.
  values_.erase({std::string(key), std::string(name)});
  return {};
}

}  // namespace brimvale::test_support
