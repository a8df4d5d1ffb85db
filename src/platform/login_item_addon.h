#pragma once
// The desktop's login item: the program started when the user logs in.
//
// The item is a text value in the current user's Run key; Windows keeps a companion value of the
// same name under StartupApproved that records whether the user allowed or disabled it. On Linux
// both live in the registry store, with the same contents.

#include <expected>
#include <string>
#include <string_view>

#include "platform/executable_path.h"
#include "platform/registry_store.h"

namespace brimvale::platform {

inline constexpr std::string_view kRunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kStartupApprovedKeyPath =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// Turns the login item on or off; a failure is the text to show.
class LoginItemAddOn {
 public:
  virtual ~LoginItemAddOn() = default;
  [[nodiscard]] virtual std::expected<void, std::string> enable() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> disable() = 0;
};

// The item as the desktop shell keeps it: enabling writes "{executable} {argument}" (unquoted) under
// the value name and, when the StartupApproved key exists, marks it allowed there; disabling deletes
// the Run value only, and a value that is already gone is no failure.
class RegistryLoginItemAddOn final : public LoginItemAddOn {
 public:
  RegistryLoginItemAddOn(RegistryStore& registry, const ExecutableLocator& executable, std::string value_name,
                         std::string launch_argument);

  [[nodiscard]] std::expected<void, std::string> enable() override;
  [[nodiscard]] std::expected<void, std::string> disable() override;

 private:
  RegistryStore& registry_;
  const ExecutableLocator& executable_;
  std::string value_name_;
  std::string launch_argument_;
};

// The StartupApproved content of an allowed item: 2 and eleven zero bytes.
[[nodiscard]] RegistryValue startup_approved_allowed_value();

}  // namespace brimvale::platform
