#pragma once
// Read-modify-write of `state.json`: every writer changes its own fields on the state as stored now
// and stamps the write, so two writers of different fields do not undo each other's change.

#include <filesystem>
#include <functional>

#include "platform/file_system.h"
#include "records/state.h"
#include "util/clock.h"
#include "util/result.h"

namespace brimvale::storage {

// Loads the state, lets `change` edit it, sets `updatedAt` to the clock's now and stores it. The
// failure of the load or the store, and then nothing is written.
[[nodiscard]] Result<PersistentAppState> update_persistent_state(platform::FileSystem& fs,
                                                                 const std::filesystem::path& data_dir,
                                                                 const std::function<void(PersistentAppState&)>& change,
                                                                 const Clock& clock = system_clock());

}  // namespace brimvale::storage
