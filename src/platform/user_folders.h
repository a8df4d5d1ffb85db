#pragma once
// Where the operating system keeps the current user's application data.

#include <filesystem>

#include "util/result.h"

namespace brimvale::platform {

class UserFolders {
 public:
  virtual ~UserFolders() = default;

  // The per-user base folder for application data (each application adds its own identifier).
  // Fails with an I/O error whose text says why the folder cannot be named.
  [[nodiscard]] virtual Result<std::filesystem::path> data_home() = 0;

  // The per-user base folder for configuration, failing the same way.
  [[nodiscard]] virtual Result<std::filesystem::path> config_home() = 0;

  // The user's home folder, failing the same way.
  [[nodiscard]] virtual Result<std::filesystem::path> home() = 0;
};

}  // namespace brimvale::platform
