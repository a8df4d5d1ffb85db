#pragma once
// What the connection the feedback reports on rests on, read from the application's documents and
// its core: the active profile's record (as a digest), the stored active profile and revision, the
// user rules' revision, the ports and network mode of the settings, and which core run serves it.

#include "core/connection_feedback.h"
#include "util/result.h"

namespace brimvale::app {

class Application;

// The context as it is now; any read's failure unchanged, and no running core the `Runtime` error
// core::kCoreNotRunningText. Reads files: blocking.
[[nodiscard]] Result<core::ConnectionContext> current_connection_context(Application& app);

}  // namespace brimvale::app
