#pragma once
// The commands the page can call by name.

#include <span>

#include "app/command.h"

namespace brimvale::app {

[[nodiscard]] std::span<const CommandEntry> command_table();

}  // namespace brimvale::app
