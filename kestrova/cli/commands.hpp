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
  // Standard error when it is a terminal, for lines that say what is happening; else null.
  std::ostream* progress = nullptr;
};

struct Command {
  CommandSyntax syntax;
  std::function<void(CommandContext&)> run;
};

// Writes the Client's progress steps to `err` as one line each, in the Client's language.
ProgressListener progress_printer(const Client& client, std::ostream& err);

// Every sub-command, in the order in which the help lists them.
const std::vector<Command>& command_table();

// The syntax of the program for the parser: its own option and the commands of the table.
ProgramSyntax program_syntax();

}  // namespace kestrova::cli
