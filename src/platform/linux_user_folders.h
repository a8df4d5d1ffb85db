#pragma once
// The XDG base folders: $XDG_DATA_HOME (or $XDG_CONFIG_HOME) when it is an absolute path, else
// ~/.local/share (or ~/.config).

#include "platform/user_folders.h"

namespace brimvale::platform {

inline constexpr std::string_view kUnknownHomeText = "无法确定用户主目录";

class LinuxUserFolders final : public UserFolders {
 public:
  Result<std::filesystem::path> data_home() override;
  Result<std::filesystem::path> config_home() override;
  // $HOME when it is an absolute path, else the password database's entry.
  Result<std::filesystem::path> home() override;
};

}  // namespace brimvale::platform
