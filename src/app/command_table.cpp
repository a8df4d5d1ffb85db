#include "app/command_table.h"

#include "app/commands_app.h"

namespace brimvale::app {

namespace {

// One row per command. Only commands whose body exists are listed: a missing name is answered
// "not found" rather than by something that pretends.
constexpr CommandEntry kCommands[] = {
    {"app_info", SyncCommand{&commands::app_info}},
    {"app_lifecycle_status", SyncCommand{&commands::app_lifecycle_status}},
    {"app_locale", SyncCommand{&commands::app_locale}},
    {"clear_application_logs", SyncCommand{&commands::clear_application_logs}},
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace brimvale::app
