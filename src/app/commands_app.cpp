#include "app/commands_app.h"

#include "platform/platform_words.h"
#include "util/app_identity.h"

namespace brimvale::app::commands {

CommandReply app_info(const CommandCall&) {
  IpcValue info;
  info["productName"] = kProductName;
  info["version"] = kAppVersion;
  info["targetOs"] = platform::kTargetOs;
  info["targetArch"] = platform::kTargetArch;
  return info;
}

}  // namespace brimvale::app::commands
