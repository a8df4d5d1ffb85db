#pragma once
// A registry store in memory that journals every call and fails the calls a test names, and an
// executable locator that answers a fixed path.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/executable_path.h"
#include "platform/registry_store.h"

namespace brimvale::test_support {

enum class RegistryOperation : std::uint8_t { OpenKey, Read, Write, Delete };

struct RegistryCall {
  RegistryOperation operation;
  std::string key;
  std::string name;  // empty for OpenKey

  bool operator==(const RegistryCall&) const = default;
};

// Fails the matching calls after the first `pass_first` of them, with the system's text for `error_code`.
struct RegistryFault {
  RegistryOperation operation;
  std::string key = {};   // empty: any key
  std::string name = {};  // empty: any name
  int pass_first = 0;
  int error_code = EIO;
};

// Keys and names match exactly (the file store folds case; tests here use one spelling).
class FakeRegistryStore final : public platform::RegistryStore {
 public:
  // Direct access for fixtures and checks: neither journaled nor faulted.
  void create_key(std::string_view key);
  void set(std::string_view key, std::string_view name, platform::RegistryValue value);
  void set_text(std::string_view key, std::string_view name, std::string_view text);
  [[nodiscard]] std::optional<platform::RegistryValue> value(std::string_view key, std::string_view name) const;
  // The value's text when it is a text value, else none.
  [[nodiscard]] std::optional<std::string> text(std::string_view key, std::string_view name) const;

  void add_fault(RegistryFault fault);
  [[nodiscard]] std::vector<RegistryCall> calls() const;
  // Only the calls that change something (Write, Delete).
  [[nodiscard]] std::vector<RegistryCall> changes() const;

  [[nodiscard]] Result<bool> key_exists(std::string_view key) override;
  [[nodiscard]] Result<std::optional<platform::RegistryValue>> read_value(std::string_view key,
                                                                          std::string_view name) override;
  [[nodiscard]] Result<void> write_value(std::string_view key, std::string_view name,
                                         const platform::RegistryValue& value) override;
  [[nodiscard]] Result<void> delete_value(std::string_view key, std::string_view name) override;

 private:
  struct ArmedFault {
    RegistryFault fault;
    int seen = 0;
  };

  // Journals the call; the error of the first fault that hits it, if any.
  std::optional<AppError> enter(RegistryOperation operation, std::string_view key, std::string_view name);

  mutable std::mutex mutex_;
  std::set<std::string> keys_;
  std::map<std::pair<std::string, std::string>, platform::RegistryValue> values_;
  std::vector<ArmedFault> faults_;
  std::vector<RegistryCall> calls_;
};

class FixedExecutable final : public platform::ExecutableLocator {
 public:
  explicit FixedExecutable(std::filesystem::path path) : answer_(std::move(path)) {}
  explicit FixedExecutable(AppError failure) : answer_(std::unexpected(std::move(failure))) {}
  [[nodiscard]] Result<std::filesystem::path> running_executable() const override { return answer_; }

 private:
  Result<std::filesystem::path> answer_;
};

}  // namespace brimvale::test_support
