#include "kestrova/cli/args.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <sstream>

#include "kestrova/core/state/config_store.hpp"
#include "kestrova/text/ascii.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova::cli {
namespace {

constexpr std::size_t kWidth = 80;
constexpr std::size_t kHelpColumn = 24;

// The parser's own options. Their help is English in every language: it is read from `en`
// alone.
const OptionSyntax kHelpOption{.name = "--help",
                               .dest = "help",
                               .flag = true,
                               .help = {.en = "show this help message and exit"}};
const OptionSyntax kVersionOption{.name = "--version",
                                  .dest = "version",
                                  .flag = true,
                                  .help = {.en = "show program's version number and exit"}};

// Thrown inside the parser for a usage error; turned into a ParseExit with status 2.
struct UsageError {
  std::string message;
};

bool is_negative_number(const std::string& arg) {
  static const std::regex pattern(R"(^-\d+$|^-\d*\.\d+$)");
  return std::regex_match(arg, pattern);
}

bool looks_like_option(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' && !is_negative_number(arg);
}

std::string metavar_of(const OptionSyntax& o) {
  if (!o.metavar.empty()) return o.metavar;
  std::string m = o.dest;
  for (char& c : m) c = c == '-' ? '_' : ascii_upper(c);
  return m;
}

std::string choices_text(const std::vector<std::string>& choices) {
  std::string out = "{";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i) out += ",";
    out += choices[i];
  }
  return out + "}";
}

std::string positional_metavar(const PositionalSyntax& p) {
  return p.choices.empty() ? p.dest : choices_text(p.choices);
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out;
}

// Lays out `tokens` after `prefix`, wrapping lines at kWidth with continuation lines indented
// to the width of the prefix.
std::string wrap_usage(const std::string& prefix, const std::vector<std::string>& tokens) {
  std::string out = prefix;
  const std::string indent(prefix.size(), ' ');
  std::size_t column = prefix.size();
  bool first = true;
  for (const std::string& token : tokens) {
    if (!first && column + 1 + token.size() > kWidth) {
      out += "\n" + indent;
      column = indent.size();
      first = true;
    }
    if (!first) {
      out += " ";
      ++column;
    }
    out += token;
    column += token.size();
    first = false;
  }
  return out + "\n";
}

std::vector<std::string> wrap_words(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::istringstream words(text);
  std::string word;
  std::string line;
  while (words >> word) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += " ";
    line += word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// One entry of a help section: the invocation, then the help text at kHelpColumn.
void help_entry(std::string& out, const std::string& invocation, const std::string& help,
                std::size_t indent = 2) {
  std::string line(indent, ' ');
  line += invocation;
  const std::vector<std::string> lines = wrap_words(help, kWidth - kHelpColumn);
  if (lines.empty()) {
    out += line + "\n";
    return;
  }
  if (line.size() + 2 <= kHelpColumn) {
    line.resize(kHelpColumn, ' ');
    out += line + lines[0] + "\n";
  } else {
    out += line + "\n" + std::string(kHelpColumn, ' ') + lines[0] + "\n";
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    out += std::string(kHelpColumn, ' ') + lines[i] + "\n";
  }
}

std::string option_usage(const OptionSyntax& o) {
  return o.flag ? "[" + o.name + "]" : "[" + o.name + " " + metavar_of(o) + "]";
}

std::string option_invocation(const OptionSyntax& o) {
  std::string s = o.name == "--help" ? "-h, --help" : o.name;
  if (!o.flag) s += " " + metavar_of(o);
  return s;
}

std::vector<std::string> command_names(const ProgramSyntax& program) {
  std::vector<std::string> names;
  for (const auto& c : program.commands) names.push_back(c.name);
  return names;
}

std::string program_usage(const ProgramSyntax& program) {
  std::vector<std::string> tokens{"[-h]"};
  for (const auto& o : program.options) tokens.push_back(option_usage(o));
  tokens.push_back(option_usage(kVersionOption));
  tokens.push_back(choices_text(command_names(program)));
  tokens.push_back("...");
  return wrap_usage("usage: " + program.prog + " ", tokens);
}

std::string command_usage(const ProgramSyntax& program, const CommandSyntax& command) {
  std::vector<std::string> tokens{"[-h]"};
  for (const auto& o : command.options) tokens.push_back(option_usage(o));
  for (const auto& p : command.positionals) tokens.push_back(positional_metavar(p));
  return wrap_usage("usage: " + program.prog + " " + command.name + " ", tokens);
}

// Finds the option that `name` (with its dashes, without "=value") names: the exact name, or
// the one long option that begins with it.
const OptionSyntax* match_option(const std::vector<const OptionSyntax*>& options,
                                 const std::string& name) {
  if (name == "-h") return &kHelpOption;
  for (const OptionSyntax* o : options) {
    if (o->name == name) return o;
  }
  if (name.rfind("--", 0) != 0 || name.size() < 3) return nullptr;
  std::vector<const OptionSyntax*> found;
  for (const OptionSyntax* o : options) {
    if (o->name.rfind(name, 0) == 0) found.push_back(o);
  }
  if (found.size() > 1) {
    std::string names;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (i) names += ", ";
      names += found[i]->name;
    }
    throw UsageError{"ambiguous option: " + name + " could match " + names};
  }
  return found.empty() ? nullptr : found.front();
}

const char* type_name(ValueType type) {
  switch (type) {
    case ValueType::integer:
      return "int";
    case ValueType::decimal:
      return "float";
    case ValueType::text:
    case ValueType::address:
      break;
  }
  return "str";
}

Value convert_or_fail(ValueType type, const std::string& text, const std::string& argument) {
  auto value = convert_value(type, text);
  if (!value && type == ValueType::address) {
    throw UsageError{"argument " + argument + ": invalid address: '" + printable_text(text) +
                     "' (an http:// or https:// address that names a host, in UTF-8, without "
                     "blanks or control characters)"};
  }
  if (!value) {
    throw UsageError{"argument " + argument + ": invalid " + type_name(type) + " value: '" + text +
                     "'"};
  }
  return *value;
}

// Where the parse stands: the options known at this level, the values parsed so far, and
// whether a version option ends the parse here (at the program's level; a command's level
// has none and drops one).
struct Level {
  std::vector<const OptionSyntax*> options;
  std::map<std::string, Value>* values;
  bool version_ends = false;
};

// Reads the option at args[i] (which looks like an option); returns the index of the next
// argument. Help and version are returned through `special`.
std::size_t read_option(const Level& level, const std::vector<std::string>& args, std::size_t i,
                        std::string& special) {
  const std::string& arg = args[i];
  const std::size_t eq = arg.find('=');
  const std::string name =
      arg.rfind("--", 0) == 0 && eq != std::string::npos ? arg.substr(0, eq) : arg;
  const OptionSyntax* option = match_option(level.options, name);
  if (option == nullptr) throw UsageError{"unrecognized arguments: " + arg};
  if (option->flag) {
    if (name != arg) {
      throw UsageError{"argument " + option->name + ": ignored explicit argument '" +
                       arg.substr(eq + 1) + "'"};
    }
    if (option == &kHelpOption || option->dest == "help") {
      special = "help";
    } else if (option->dest == "version") {
      special = "version";
    } else {
      (*level.values)[option->dest] = true;
    }
    return i + 1;
  }
  std::string text;
  std::size_t next = i + 1;
  if (name != arg) {
    text = arg.substr(eq + 1);
  } else {
    if (next >= args.size() || looks_like_option(args[next])) {
      throw UsageError{"argument " + option->name + ": expected one argument"};
    }
    text = args[next++];
  }
  const Value value = convert_or_fail(option->type, text, option->name);
  if (const auto* number = std::get_if<std::int64_t>(&value);
      number != nullptr && option->minimum && *number < *option->minimum) {
    throw UsageError{"argument " + option->name + ": invalid value: '" + text + "' (at least " +
                     std::to_string(*option->minimum) + ")"};
  }
  (*level.values)[option->dest] = value;
  return next;
}

// Reads the arguments of one level from args[i] on: "--" ends its options, each option goes
// through read_option, and every other argument to `operand`, which takes it and returns true,
// or returns false to end the level at it. `i` is left at that argument or at the end. Returns
// "help" or "version" as soon as one of them is given, else "".
template <typename Operand>
std::string read_level(const Level& level, const std::vector<std::string>& args, std::size_t& i,
                       const Operand& operand) {
  bool options_ended = false;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
      ++i;
      continue;
    }
    if (!options_ended && looks_like_option(arg)) {
      std::string special;
      i = read_option(level, args, i, special);
      if (special == "help" || (special == "version" && level.version_ends)) return special;
      continue;
    }
    if (!operand(arg)) break;
    ++i;
  }
  return "";
}

void apply_defaults(const std::vector<OptionSyntax>& options,
                    std::map<std::string, Value>& values) {
  for (const auto& o : options) {
    if (values.count(o.dest)) continue;
    if (o.flag) {
      values[o.dest] = false;
    } else if (o.default_value) {
      values[o.dest] = convert_or_fail(o.type, *o.default_value, o.name);
    }
  }
}

void take_positional(const PositionalSyntax& p, const std::string& text,
                     std::map<std::string, Value>& values) {
  if (!p.choices.empty()) {
    bool known = false;
    for (const auto& c : p.choices) known = known || c == text;
    if (!known) {
      throw UsageError{"argument " + p.dest + ": invalid choice: '" + text + "' (choose from " +
                       quoted_list(p.choices) + ")"};
    }
  }
  values[p.dest] = convert_or_fail(p.type, text, p.dest);
}

ParseExit usage_exit(const std::string& usage, const std::string& prog, const UsageError& e) {
  return ParseExit{2, "", usage + prog + ": error: " + e.message + "\n"};
}

ParseResult parse_command(const ProgramSyntax& program, const CommandSyntax& command,
                          const std::string& language, const std::vector<std::string>& args,
                          std::size_t i, ParsedArgs parsed) {
  Level level{{}, &parsed.values};
  level.options.push_back(&kHelpOption);
  for (const auto& o : command.options) level.options.push_back(&o);
  std::size_t next_positional = 0;
  try {
    const std::string special = read_level(level, args, i, [&](const std::string& arg) {
      if (next_positional >= command.positionals.size()) {
        throw UsageError{"unrecognized arguments: " + arg};
      }
      take_positional(command.positionals[next_positional++], arg, parsed.values);
      return true;
    });
    if (special == "help") return ParseExit{0, command_help(program, command, language), ""};
    if (next_positional < command.positionals.size()) {
      std::string missing;
      for (std::size_t k = next_positional; k < command.positionals.size(); ++k) {
        if (!missing.empty()) missing += ", ";
        missing += command.positionals[k].dest;
      }
      throw UsageError{"the following arguments are required: " + missing};
    }
    apply_defaults(command.options, parsed.values);
  } catch (const UsageError& e) {
    return usage_exit(command_usage(program, command), program.prog + " " + command.name, e);
  }
  return parsed;
}

}  // namespace

bool ParsedArgs::has(const std::string& dest) const {
  auto it = values.find(dest);
  return it != values.end() && !std::holds_alternative<std::monostate>(it->second);
}

std::optional<std::string> ParsedArgs::text(const std::string& dest) const {
  auto it = values.find(dest);
  if (it == values.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::optional<std::int64_t> ParsedArgs::integer(const std::string& dest) const {
  auto it = values.find(dest);
  if (it == values.end()) return std::nullopt;
  if (const auto* v = std::get_if<std::int64_t>(&it->second)) return *v;
  return std::nullopt;
}

std::optional<double> ParsedArgs::decimal(const std::string& dest) const {
  auto it = values.find(dest);
  if (it == values.end()) return std::nullopt;
  if (const auto* v = std::get_if<double>(&it->second)) return *v;
  return std::nullopt;
}

bool ParsedArgs::flag(const std::string& dest) const {
  auto it = values.find(dest);
  if (it == values.end()) return false;
  const auto* v = std::get_if<bool>(&it->second);
  return v != nullptr && *v;
}

std::optional<Value> convert_value(ValueType type, const std::string& text) {
  if (type == ValueType::text) return Value{text};
  if (type == ValueType::address) {
    // An empty address is taken and then ignored, as the option has always been.
    if (text.empty() || is_server_address(text)) return Value{text};
    return std::nullopt;
  }

  // Blanks around the number and single underscores between digits are allowed, as the
  // usual number syntax of command lines has them.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string body;
  for (std::size_t k = begin; k < end; ++k) {
    const char c = text[k];
    if (c == '_') {
      const bool between_digits = k > begin && k + 1 < end &&
                                  std::isdigit(static_cast<unsigned char>(text[k - 1])) &&
                                  std::isdigit(static_cast<unsigned char>(text[k + 1]));
      if (!between_digits) return std::nullopt;
      continue;
    }
    body += c;
  }
  if (body.empty()) return std::nullopt;

  if (type == ValueType::integer) {
    std::size_t k = 0;
    bool negative = false;
    if (body[k] == '+' || body[k] == '-') negative = body[k++] == '-';
    if (k == body.size()) return std::nullopt;
    std::int64_t value = 0;
    bool overflow = false;
    for (; k < body.size(); ++k) {
      if (!std::isdigit(static_cast<unsigned char>(body[k]))) return std::nullopt;
      const int digit = body[k] - '0';
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) value = value * 10 + digit;
    }
    // Whole numbers beyond the 64-bit range are clamped: every use of an integer option is
    // a bound, for which the clamped value means the same.
    if (overflow) {
      return Value{negative ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max()};
    }
    return Value{negative ? -value : value};
  }

  // Decimal: sign, digits with an optional point, an optional exponent. Hexadecimal forms,
  // "nan" and "inf" are no decimal numbers.
  static const std::regex decimal(R"(^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$)");
  if (!std::regex_match(body, decimal)) return std::nullopt;
  errno = 0;
  char* stop = nullptr;
  const double value = std::strtod(body.c_str(), &stop);
  if (stop != body.c_str() + body.size() || !std::isfinite(value)) return std::nullopt;
  return Value{value};
}

std::string program_help(const ProgramSyntax& program, const std::string& language) {
  std::string out = program_usage(program) + "\n" + program.description.pick(language) + "\n\n";
  out += "positional arguments:\n";
  out += "  " + choices_text(command_names(program)) + "\n";
  for (const auto& c : program.commands) help_entry(out, c.name, c.help.pick(language), 4);
  out += "\noptions:\n";
  help_entry(out, option_invocation(kHelpOption), kHelpOption.help.en);
  for (const auto& o : program.options)
    help_entry(out, option_invocation(o), o.help.pick(language));
  help_entry(out, option_invocation(kVersionOption), kVersionOption.help.en);
  return out;
}

std::string command_help(const ProgramSyntax& program, const CommandSyntax& command,
                         const std::string& language) {
  std::string out = command_usage(program, command) + "\n" + command.help.pick(language) + "\n";
  if (!command.positionals.empty()) {
    out += "\npositional arguments:\n";
    for (const auto& p : command.positionals) {
      help_entry(out, positional_metavar(p), p.help.pick(language));
    }
  }
  out += "\noptions:\n";
  help_entry(out, option_invocation(kHelpOption), kHelpOption.help.en);
  for (const auto& o : command.options) {
    help_entry(out, option_invocation(o), o.help.pick(language));
  }
  return out;
}

ParseResult parse_args(const ProgramSyntax& program, const std::string& language,
                       const std::vector<std::string>& args) {
  ParsedArgs parsed;
  Level level{.options = {}, .values = &parsed.values, .version_ends = true};
  level.options.push_back(&kHelpOption);
  for (const auto& o : program.options) level.options.push_back(&o);
  level.options.push_back(&kVersionOption);

  const std::string usage = program_usage(program);
  try {
    std::size_t i = 0;
    const std::string special =
        read_level(level, args, i, [](const std::string&) { return false; });
    if (special == "help") return ParseExit{0, program_help(program, language), ""};
    if (special == "version") return ParseExit{0, program.version + "\n", ""};
    if (i == args.size()) throw UsageError{"the following arguments are required: command"};
    const std::string& arg = args[i];
    for (const auto& command : program.commands) {
      if (command.name == arg) {
        parsed.command = arg;
        apply_defaults(program.options, parsed.values);
        return parse_command(program, command, language, args, i + 1, std::move(parsed));
      }
    }
    throw UsageError{"argument command: invalid choice: '" + arg + "' (choose from " +
                     quoted_list(command_names(program)) + ")"};
  } catch (const UsageError& e) {
    return usage_exit(usage, program.prog, e);
  }
}

}  // namespace kestrova::cli
