#pragma once
// The environment the application hands its children. A core reads a set of variables as the
// defaults of its flags: its configuration, its controller's address, socket and pipe, its secret
// and its UI folder. Inherited from the application they would override what the client sets
// through the command line and the file it writes (a controller on every interface, a socket with
// no secret, another configuration tested in place of the candidate), so no core is given them.

#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform {

// Keeps `name`, a variable the application set in its own environment for itself, from every child:
// the cores and the programs it starts for the user.
void keep_from_children(std::string name);

// Whether `name` was given to keep_from_children; names compared without regard to case.
[[nodiscard]] bool kept_from_children(std::string_view name);

// Every name given to keep_from_children, in the order given.
[[nodiscard]] std::vector<std::string> names_kept_from_children();

// Whether a core is given the application's variable `name`: not one of the core's own overrides
// (every name beginning with "CLASH_"), not the switch that turns the core's path checks off, and not
// one kept from children. The user's other switches of the core reach it. Names are compared without
// regard to case.
[[nodiscard]] bool given_to_cores(std::string_view name);

// The application's environment as "NAME=value" entries, less every variable no core is given.
[[nodiscard]] std::vector<std::string> core_environment();

// The application's environment as "NAME=value" entries, less every variable kept from children.
[[nodiscard]] std::vector<std::string> children_environment();

// The name of an environment entry "NAME=value".
[[nodiscard]] std::string_view environment_entry_name(std::string_view entry);

}  // namespace brimvale::platform
