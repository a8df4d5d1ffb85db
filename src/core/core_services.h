#pragma once
// What the core's operations need of the application around them: where the core may be found, the
// runner that starts it, the version cache, the data folder's "runtime" folder and the neighbours
// told about a start or a stop. The application wires one; tests wire their own.

#include <filesystem>
#include <functional>
#include <optional>

#include "core/core_binary.h"
#include "platform/file_system.h"
#include "platform/host_environment.h"
#include "platform/process.h"
#include "util/result.h"

namespace brimvale::core {

struct CoreServices {
  const platform::HostEnvironment& host;
  std::optional<std::filesystem::path> resource_folder;
  platform::ProcessRunner& runner;
  CoreVersionCache& versions;
  // The files of the "runtime" folder are written through it.
  platform::FileSystem& fs;
  // The "runtime" folder of the data folder, created when missing.
  std::function<Result<std::filesystem::path>()> runtime_folder;
  // Told once the configuration test of a start passed, before the core is spawned.
  std::function<void()> on_core_starting = {};
  // Told first thing when a stop begins (a running node test ends, the connection feedback restarts).
  std::function<void()> on_stop_requested = {};
};

}  // namespace brimvale::core
