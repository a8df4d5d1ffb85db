#pragma once
// Internet Settings that pass every call on to real ones, journal it, and fail the one call a test
// names: any single value write, either notice, or the reads.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/internet_settings.h"

namespace brimvale::test_support {

inline constexpr std::string_view kInjectedFailureText = "injected failure";

class FaultyInternetSettings final : public platform::InternetSettings {
 public:
  explicit FaultyInternetSettings(platform::InternetSettings& inner) : inner_(inner) {}

  // Fails one change (a value write, the enable write or a notice): the one `later` changes from now
  // (0: the next one); the calls before and after it go through.
  void fail_change(int later) {
    const std::lock_guard hold(mutex_);
    fail_change_ = changes_seen_ + later;
  }
  void pass_changes() {
    const std::lock_guard hold(mutex_);
    fail_change_.reset();
  }
  void fail_reads(bool fail) { fail_reads_ = fail; }
  // Runs before each change reaches the inner settings, with its journal entry (a crash point).
  void before_change(std::function<void(const std::string&)> hook) { before_change_ = std::move(hook); }
  // Runs after each change went through, with its journal entry (another program acting).
  void after_change(std::function<void(const std::string&)> hook) { after_change_ = std::move(hook); }

  // "read", "ProxyServer=…", "ProxyOverride deleted", "ProxyEnable=1", "notify 39" …, in call order;
  // a failed change is journaled too.
  [[nodiscard]] std::vector<std::string> journal() const;
  // The journal without the reads.
  [[nodiscard]] std::vector<std::string> changes() const;
  void clear_journal();

  [[nodiscard]] Result<platform::InternetProxyValues> read() override;
  [[nodiscard]] Result<void> write_value(platform::InternetTextValue value,
                                         const std::optional<std::string>& text) override;
  [[nodiscard]] Result<void> write_enable(std::uint32_t enable) override;
  [[nodiscard]] Result<void> notify(std::uint32_t option) override;

 private:
  // Journals the change; false when it is the one to fail.
  bool enter_change(const std::string& entry);

  platform::InternetSettings& inner_;
  mutable std::mutex mutex_;  // guards the journal and the counters
  std::vector<std::string> journal_;
  int changes_seen_ = 0;
  std::optional<int> fail_change_;
  bool fail_reads_ = false;
  std::function<void(const std::string&)> before_change_;
  std::function<void(const std::string&)> after_change_;
};

}  // namespace brimvale::test_support
