#pragma once
// The per-program proxy's tasks on made-up surroundings: a scratch data folder, program files under
// drive paths of a tree of the test's own, the real spawner and process list (or the test's
// stand-ins), a settings port and core state the test sets, and the configuration-change lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/linux_file_system.h"
#include "platform/package_catalog.h"
#include "platform/process_list.h"
#include "platform/program_spawn.h"
#include "program_proxy/program_tasks.h"
#include "storage/config_mutation.h"
#include "support/scratch_folder.h"
#include "support/windows_like_program_fs.h"
#include "util/clock.h"

namespace brimvale::program_proxy {

class ProgramHostFixture {
 public:
  explicit ProgramHostFixture(std::shared_ptr<platform::PackageCatalog> catalog =
                                  std::make_shared<platform::LinuxPackageCatalog>(),
                              ReaderOptions reader_options = {})
      : manager(std::move(catalog), std::move(reader_options)) {
    std::filesystem::create_directories(data_dir());
  }

  [[nodiscard]] std::filesystem::path data_dir() const { return scratch / "data"; }
  [[nodiscard]] std::filesystem::path manifest_file() const { return data_dir() / "proxy-programs.json"; }

  [[nodiscard]] ProgramProxyHost host() {
    return ProgramProxyHost{
        .files = files,
        .program_fs = program_fs,
        .spawner = spawner != nullptr ? *spawner : linux_spawner,
        .processes = processes != nullptr ? *processes : linux_processes,
        .clock = clock != nullptr ? *clock : system_clock(),
        .manager = manager,
        .data_folder = [this]() -> Result<std::filesystem::path> { return data_dir(); },
        .mixed_port = [this]() -> Result<std::uint16_t> { return mixed_port.load(); },
        .core_running = [this] { return core_running.load(); },
        .try_configuration_change = [this] { return configuration.try_acquire(); },
        .port_wait = kProxyPortWait,
    };
  }

  test::ScratchFolder scratch;
  test::ScratchFolder tree;
  platform::LinuxFileSystem files;
  testing::WindowsLikeProgramFs program_fs{tree.path()};
  platform::LinuxProgramSpawner linux_spawner;
  platform::LinuxProcessList linux_processes;
  platform::ProgramSpawner* spawner = nullptr;
  const platform::ProcessList* processes = nullptr;
  const Clock* clock = nullptr;
  ProgramProxyManager manager;
  std::atomic<std::uint16_t> mixed_port{0};
  std::atomic<bool> core_running{true};
  ConfigurationMutationGuard configuration;
};

}  // namespace brimvale::program_proxy
