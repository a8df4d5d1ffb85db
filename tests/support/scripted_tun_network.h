#pragma once
// A network for the TUN checks that a test scripts while the application reads it from other
// threads: whether the adapter is there and running, where the routes lead, and a gate that holds
// chosen calls until the test lets them go.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/tun_network.h"

namespace brimvale::test {

class ScriptedTunNetwork final : public platform::TunNetwork {
 public:
  enum class Call : std::uint8_t { Alias, Entry, Route };

  struct Script {
    bool present = true;
    bool up = true;
    // The loopback interface, so a DNS socket pinned to the adapter can reach a loopback resolver.
    std::uint32_t index = 1;
    bool routes_into = true;
    std::uint32_t route_status = 0;
  };

  [[nodiscard]] Script script() const {
    const std::lock_guard hold(mutex_);
    return script_;
  }
  void set(const Script& script) {
    const std::lock_guard hold(mutex_);
    script_ = script;
  }
  // Calls of `kind` wait, from the next one on, until release(); each held call counts as held.
  void hold(Call kind) {
    const std::lock_guard hold(mutex_);
    held_kind_ = kind;
    holding_ = true;
  }
  void release() {
    {
      const std::lock_guard hold(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }
  [[nodiscard]] unsigned held_calls() const {
    const std::lock_guard hold(mutex_);
    return held_calls_;
  }

  std::uint32_t alias_to_luid(std::string_view, std::uint64_t& luid) const override {
    const Script now = wait(Call::Alias);
    if (!now.present) return 19;
    luid = platform::make_interface_luid(platform::kInterfaceTypeProprietaryVirtual, now.index);
    return 0;
  }
  std::uint32_t interface_entry(platform::InterfaceRow& row) const override {
    const Script now = wait(Call::Entry);
    if (!now.present) return 19;
    row.index = now.index;
    row.type = platform::kInterfaceTypeProprietaryVirtual;
    row.oper_status = now.up ? platform::kOperStatusUp : platform::kOperStatusDown;
    return 0;
  }
  std::uint32_t best_route(const platform::RouteDestination&, platform::BestRoute& route) const override {
    const Script now = wait(Call::Route);
    if (now.route_status != 0) return now.route_status;
    const std::uint32_t index = now.routes_into ? now.index : now.index + 1;
    route = {platform::make_interface_luid(platform::kInterfaceTypeProprietaryVirtual, index), index, false};
    return 0;
  }

 private:
  Script wait(Call kind) const {
    std::unique_lock hold(mutex_);
    if (holding_ && held_kind_ == kind) {
      ++held_calls_;
      changed_.wait(hold, [this] { return !holding_; });
    }
    return script_;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Script script_;
  Call held_kind_ = Call::Alias;
  bool holding_ = false;
  mutable unsigned held_calls_ = 0;
};

}  // namespace brimvale::test
