// The desktop application's entry point.

#include <span>

#include "app/entry.h"
#include "platform/heap_arenas.h"
#include "shell/desktop_app.h"

// Gives the command line to triage first, whose answer becomes the exit code; otherwise the
// desktop application runs with all but the first argument.
int main(int argc, char** argv) {
  brimvale::platform::limit_heap_arenas();
  const auto command_line = brimvale::app::command_line_of(argc, argv);
  if (const auto answered = brimvale::app::triage_command_line(command_line)) return *answered;
  return brimvale::shell::run_desktop_application(std::span(command_line).subspan(1));
}
