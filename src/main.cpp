// The desktop application's entry point.

#include <cstdio>

#include "app/entry.h"

int main(int argc, char** argv) {
  const auto command_line = brimvale::app::command_line_of(argc, argv);
  if (const auto answered = brimvale::app::triage_command_line(command_line)) return *answered;
  std::fputs("brimvale: the desktop shell is not built yet; only --brimvale-update-probe and --installer-remove-login are answered\n", stderr);
  return brimvale::app::kExitFatal;
}
