#pragma once
// The staged change to the running core, wired to the application's own objects: its task runtime,
// file system, profile store, core runtime and data folder.

#include "app/application.h"
#include "routing/staged_change.h"

namespace brimvale::app {

// Refers to `app`, which must outlive it.
[[nodiscard]] routing::StagedChangeServices staged_change_services(Application& app);

}  // namespace brimvale::app
