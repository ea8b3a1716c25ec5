// The sub-commands of the command line: one row each of a constant table, with the command
// as the parser and the help see it (name, help, arguments) and the handler that carries it
// out. The parser, the help, the manual page and the completions are all made from it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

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

// One option of a sub-command as the table writes it; the fields mean what those of
// OptionSyntax mean.
struct OptionRow {
  std::string_view name;
  std::string_view dest;
  bool flag = false;
  ValueType type = ValueType::text;
  std::string_view metavar;
  i18n::Bilingual<std::string_view> help;
  std::optional<std::string_view> default_value;
  std::optional<std::int64_t> minimum;
};

struct PositionalRow {
  std::string_view dest;
  std::initializer_list<std::string_view> choices;
};

// One row of the table: the command as the parser and the help see it, and its handler.
struct Command {
  std::string_view name;
  i18n::Bilingual<std::string_view> help;
  std::initializer_list<PositionalRow> positionals;
  std::initializer_list<OptionRow> options;
  void (*run)(CommandContext&);
};

// Writes the Client's progress steps to `err` as one line each, in the Client's language.
ProgressListener progress_printer(const Client& client, std::ostream& err);

// Every sub-command, in the order in which the help lists them. The lists inside the rows may
// be filled in at start-up: read the table from main on, never from a static initializer.
std::span<const Command> command_table();

// The syntax of the program for the parser: its own option and the commands of the table.
ProgramSyntax program_syntax();

}  // namespace kestrova::cli
