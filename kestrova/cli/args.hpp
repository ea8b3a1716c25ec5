// A small argument parser for a program with sub-commands, built from tables.
//
// Rules: options of the program stand before the sub-command, the sub-command's own after
// it; a long option may be given by any unambiguous beginning of its name and its value
// as the next argument or joined with "="; an argument that is a negative number in plain
// decimal notation (-5, -33.9, -.5) is a value, never an option; "--" ends the options.
// Help and usage texts of the parser itself are English in every language; descriptions
// and help of commands and options come in English and German (i18n::Bilingual).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrova/i18n/bilingual.hpp"

namespace kestrova::cli {

// `address`: an empty text, or a server address (is_server_address): http:// or https://
// and host[:port][/path] once its trailing "/" are removed, UTF-8, no white space, control
// character, "?", "#", backslash or "user@".
enum class ValueType { text, integer, decimal, address };

struct OptionSyntax {
  std::string name;   // long form with its dashes, e.g. "--limit"
  std::string dest;   // key of the parsed value, e.g. "limit"
  bool flag = false;  // takes no value; parsed as true when given
  ValueType type = ValueType::text;
  std::string metavar;                       // shown in help; default: dest in upper case
  i18n::Bilingual<std::string> help;         // empty: listed without a help text
  std::optional<std::string> default_value;  // parsed like a given value
  std::optional<std::int64_t> minimum;       // of an integer value; a smaller one is a usage error
};

struct PositionalSyntax {
  std::string dest;
  std::vector<std::string> choices;  // empty: any value
  ValueType type = ValueType::text;
  i18n::Bilingual<std::string> help;
};

using Value = std::variant<std::monostate, std::string, std::int64_t, double, bool>;

// The result of a successful parse.
struct ParsedArgs {
  std::string command;
  std::map<std::string, Value> values;

  bool has(const std::string& dest) const;
  std::optional<std::string> text(const std::string& dest) const;
  std::optional<std::int64_t> integer(const std::string& dest) const;
  std::optional<double> decimal(const std::string& dest) const;
  bool flag(const std::string& dest) const;
};

struct CommandSyntax {
  std::string name;
  i18n::Bilingual<std::string> help;
  std::vector<PositionalSyntax> positionals;
  std::vector<OptionSyntax> options;
};

struct ProgramSyntax {
  std::string prog;  // name in the usage line
  i18n::Bilingual<std::string> description;
  std::string version;
  std::vector<OptionSyntax> options;  // besides -h/--help and --version
  std::vector<CommandSyntax> commands;
};

// What the parse step ends with when it does not hand back arguments: help or version on
// standard output with status 0, or a usage error on standard error with status 2.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseResult = std::variant<ParsedArgs, ParseExit>;

// Parses `args` (without the program name). `language` picks the help texts ("en" English,
// anything else German).
ParseResult parse_args(const ProgramSyntax& program, const std::string& language,
                       const std::vector<std::string>& args);

// The generated help of the program, and of one of its commands.
std::string program_help(const ProgramSyntax& program, const std::string& language);
std::string command_help(const ProgramSyntax& program, const CommandSyntax& command,
                         const std::string& language);

// Reads a value of `type` the way the command line does; absent when it is not one.
std::optional<Value> convert_value(ValueType type, const std::string& text);

}  // namespace kestrova::cli
