#pragma once
// Where the running program's executable file is.

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace brimvale::platform {

// What the platform appends to a program's name to make its executable file name (".exe" on Windows).
inline constexpr std::string_view kExecutableSuffix = "";

class ExecutableLocator {
 public:
  virtual ~ExecutableLocator() = default;
  // The absolute path of the running executable; an Io error when the system cannot tell.
  [[nodiscard]] virtual Result<std::filesystem::path> running_executable() const = 0;
};

// Reads /proc/self/exe.
class ProcSelfExecutable final : public ExecutableLocator {
 public:
  [[nodiscard]] Result<std::filesystem::path> running_executable() const override;
};

}  // namespace brimvale::platform
