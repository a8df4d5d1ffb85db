/*
 * Tells whether a launch record still counts as running, and creates the installed-application
 * reader on first use, so constructing the manager starts no reader.
 */
#include "program_proxy/program_manager.h"

namespace brimvale::program_proxy {

bool launch_record_active(const LaunchRecord& record) {
  const auto* started = std::get_if<StartedLaunch>(&record);
  if (started == nullptr) return true;
  const auto exited = (*started)->has_exited();
  return exited && !*exited;
}

InstalledApplicationReader& ProgramProxyManager::reader() {
  // If the constructor throws, the flag stays unset and the next call tries again.
  std::call_once(reader_once_, [this] { reader_ = std::make_unique<InstalledApplicationReader>(catalog_, reader_options_); });
  return *reader_;
}

}  // namespace brimvale::program_proxy
