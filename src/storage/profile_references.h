#pragma once
// The settings and state documents as the profile store and deletion touch them: the real steps
// behind ActiveStateWriter and ProfileReferenceDocuments, over the settings store. The application
// passes these; tests of the profile side may pass their own.
//
// The returned functions keep references to `fs` and `clock` (and a copy of the normaliser): both
// must outlive them.

#include "platform/file_system.h"
#include "storage/profile_deletion.h"
#include "storage/profile_store.h"
#include "storage/user_rules_store.h"
#include "util/clock.h"

namespace brimvale::storage {

// Loads "state.json" (its defaults when missing), names the profile and revision as active, stamps
// `updatedAt` now and the current schema, keeps every other key, and stores it.
[[nodiscard]] ActiveStateWriter persistent_state_writer(platform::FileSystem& fs, const Clock& clock = system_clock());

// The references of a profile in "state.json" and "settings.json": the active profile read from the
// state, its clearing (both ids null, the core not wanted, `updatedAt` now), the manual outbound
// choice forgotten when it names the profile, and whole copies of both documents for a rollback. The
// settings load with their attached documents, so a damaged user-rules or domain-routing document
// stops a deletion before it changes anything.
[[nodiscard]] ProfileReferenceDocuments settings_reference_documents(platform::FileSystem& fs,
                                                                     UserRulesNormalizer normalize_rules,
                                                                     const Clock& clock = system_clock());

}  // namespace brimvale::storage
