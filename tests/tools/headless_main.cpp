// The application driven over stdin/stdout instead of a window (see app/headless_session.h).

#include <iostream>

#include <unistd.h>

#include "app/command_table.h"
#include "app/entry.h"
#include "app/headless_session.h"
#include "app/line_output.h"

int main(int argc, char** argv) {
  const auto command_line = brimvale::app::command_line_of(argc, argv);
  if (const auto answered = brimvale::app::triage_command_line(command_line)) return *answered;
  brimvale::app::FdLineSink out(STDOUT_FILENO);
  return brimvale::app::run_headless_session(std::cin, out, brimvale::app::command_table());
}
