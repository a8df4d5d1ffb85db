#pragma once
// The message dialog of a start that failed, shown before the window build exits.

#include "app/start_failure.h"

namespace brimvale::shell {

// Shows `notice` in a modal error dialog and returns once it is closed. Opens the display itself when
// the start had not yet; without one, shows nothing and returns at once.
void show_start_failure_dialog(const app::StartFailureNotice& notice);

}  // namespace brimvale::shell
