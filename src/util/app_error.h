#pragma once
// The internal error every fallible operation returns. It becomes a command error record only at the
// command boundary (records/command_error.h).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace brimvale {

// The step of the TUN acceptance that failed.
enum class TunStage : std::uint8_t { Interface, Route, Dns, Internet, Cancelled };

// Why a proxy start failed.
enum class StartupFailure : std::uint8_t { PortInUse, CoreNotReady, ProxyChanged, ProxyApply };

struct AppError {
  // The order is the variant's number wherever an error kind is stored as a small integer.
  enum class Kind : std::uint8_t {
    TunStartup,
    Startup,
    InvalidInput,
    NotFound,
    Conflict,
    Io,
    Subscription,
    Update,
    Config,
    Runtime,
    NetworkPreflight,
    Platform,
  };

  Kind kind = Kind::Io;
  // The variant's text: `detail` of TunStartup and Startup, `message` of NetworkPreflight, else the one text.
  std::string text;
  TunStage tun_stage = TunStage::Interface;        // TunStartup only
  StartupFailure startup_reason = StartupFailure::CoreNotReady;  // Startup only
  std::optional<bool> restored = std::nullopt;      // Startup only: absent, false or true
  bool retryable = false;                           // TunStartup and NetworkPreflight only
  // The file name of the stored document whose reading failed, when it is such a failure; a failed
  // start names it. Not part of what the error says: commands show the text alone.
  std::string document = {};

  static AppError tun_startup(TunStage stage, std::string detail, bool retryable) {
    AppError e = of(Kind::TunStartup, std::move(detail));
    e.tun_stage = stage;
    e.retryable = retryable;
    return e;
  }
  static AppError startup(StartupFailure reason, std::string detail, std::optional<bool> restored = std::nullopt) {
    AppError e = of(Kind::Startup, std::move(detail));
    e.startup_reason = reason;
    e.restored = restored;
    return e;
  }
  static AppError network_preflight(std::string message, bool retryable) {
    AppError e = of(Kind::NetworkPreflight, std::move(message));
    e.retryable = retryable;
    return e;
  }
  static AppError invalid_input(std::string text) { return of(Kind::InvalidInput, std::move(text)); }
  static AppError not_found(std::string text) { return of(Kind::NotFound, std::move(text)); }
  static AppError conflict(std::string text) { return of(Kind::Conflict, std::move(text)); }
  static AppError io(std::string text) { return of(Kind::Io, std::move(text)); }
  static AppError subscription(std::string text) { return of(Kind::Subscription, std::move(text)); }
  static AppError update(std::string text) { return of(Kind::Update, std::move(text)); }
  static AppError config(std::string text) { return of(Kind::Config, std::move(text)); }
  static AppError runtime(std::string text) { return of(Kind::Runtime, std::move(text)); }
  static AppError platform(std::string text) { return of(Kind::Platform, std::move(text)); }

  bool operator==(const AppError& other) const {
    return kind == other.kind && text == other.text && tun_stage == other.tun_stage &&
           startup_reason == other.startup_reason && restored == other.restored && retryable == other.retryable;
  }

 private:
  static AppError of(Kind kind, std::string text) {
    AppError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  }
};

}  // namespace brimvale
