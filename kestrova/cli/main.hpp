// The command line's main: creates the Client, parses, runs one sub-command and turns the
// outcome into an exit status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "kestrova/core/state/connections.hpp"

namespace kestrova::cli {

// Exit statuses.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_STATUS = 1;
inline constexpr int EXIT_USAGE = 2;
// Ctrl+C; a termination request ends with 143 (interrupted_exit_status, interrupt.hpp).
inline constexpr int EXIT_INTERRUPTED = 130;

// Runs the program with `args` (without the program name), writing to `out` and `err`.
// When `err_is_terminal`, `run` and `location browser` also tell on `err` what they are
// doing, one short line per step; standard output is the same either way.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         Connections connections = {}, bool err_is_terminal = false);

}  // namespace kestrova::cli
