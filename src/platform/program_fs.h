#pragma once
// What the per-program proxy asks of the file system about a program the user names: whether a path
// exists and is a file or a folder, its canonical form, and the path the operating system opens for
// it. Paths arrive as the user's text (drive paths on the system the entries are written for); on
// Linux, which has no drive paths, such a text names nothing, so an entry can be kept but not saved.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/system_error.h"

namespace brimvale::platform {

class ProgramFs {
 public:
  virtual ~ProgramFs() = default;
  [[nodiscard]] virtual bool exists(std::string_view path) const = 0;
  [[nodiscard]] virtual bool is_file(std::string_view path) const = 0;
  [[nodiscard]] virtual bool is_folder(std::string_view path) const = 0;
  // The full path with every link resolved, in the text form the entry stores.
  [[nodiscard]] virtual SysResult<std::string> canonical_path(std::string_view path) const = 0;
  // Where the operating system finds `path`, for starting a program and matching running ones.
  [[nodiscard]] virtual std::filesystem::path host_path(std::string_view path) const = 0;
};

// The host's own files. A text that is not an absolute path of this system names nothing, rather
// than a file relative to the process's working folder.
class LinuxProgramFs final : public ProgramFs {
 public:
  [[nodiscard]] bool exists(std::string_view path) const override;
  [[nodiscard]] bool is_file(std::string_view path) const override;
  [[nodiscard]] bool is_folder(std::string_view path) const override;
  [[nodiscard]] SysResult<std::string> canonical_path(std::string_view path) const override;
  [[nodiscard]] std::filesystem::path host_path(std::string_view path) const override;
};

}  // namespace brimvale::platform
