/*
 * Chains load, edit and store of the state and stops at the first step that fails.
 */
#include "storage/state_update.h"

#include "storage/settings_store.h"
#include "util/rfc3339.h"

namespace brimvale::storage {

Result<PersistentAppState> update_persistent_state(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                   const std::function<void(PersistentAppState&)>& change,
                                                   const Clock& clock) {
  PersistentAppState state = TRY(load_persistent_state(fs, data_dir));
  change(state);
  // Stamped after `change` has run, so a time the callback sets itself is overwritten.
  state.updated_at = Timestamp::from_sys_time(clock.now());
  TRY(store_persistent_state(fs, data_dir, state));
  return state;
}

}  // namespace brimvale::storage
