// The sub-commands of the command line: one table row each, with the parser's view of the
// command (name, help, arguments) and the handler that carries it out.
#pragma once

#include <functional>
#include <ostream>
#include <vector>

#include "kestrova/cli/args.hpp"
#include "kestrova/core/client.hpp"

namespace kestrova::cli {

// What a handler works with.
struct CommandContext {
  Client& client;
  const ParsedArgs& args;
  std::ostream& out;
};

struct Command {
  CommandSpec spec;
  std::function<void(CommandContext&)> run;
};

// Every sub-command, in the order in which the help lists them.
const std::vector<Command>& command_table();

// The parser's description of the program for `language`-independent parsing.
ProgramSpec program_spec();

}  // namespace kestrova::cli
