// The command line of `kestrova`: the arguments (the input cut at NUL bytes) through the
// program's own parser tables, then the values read as the commands read them.
#include "kestrova/cli/args.hpp"
#include "kestrova/cli/commands.hpp"
#include "kestrova/core/location/location.hpp"
#include "support.hpp"

using namespace kestrova;
using namespace kestrova::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ProgramSyntax program = program_syntax();
  const std::vector<std::string> args = fuzz::split_at_nul(fuzz::as_text(data, size));
  const std::string language = size % 2 == 0 ? "de" : "en";
  const ParseResult result = parse_args(program, language, args);
  if (const auto* exit = std::get_if<ParseExit>(&result)) {
    fuzz::require(exit->status == 0 || exit->status == 2, "the parser ends with another status");
    return 0;
  }
  const ParsedArgs& parsed = std::get<ParsedArgs>(result);
  const CommandSyntax* command = nullptr;
  for (const CommandSyntax& c : program.commands) {
    if (c.name == parsed.command) command = &c;
  }
  fuzz::require(command != nullptr, "the parser hands back an unknown command");
  for (const auto& [dest, value] : parsed.values) {
    parsed.has(dest);
    parsed.text(dest);
    parsed.integer(dest);
    parsed.decimal(dest);
    parsed.flag(dest);
  }
  if (const auto latitude = parsed.decimal("latitude"), longitude = parsed.decimal("longitude");
      latitude && longitude) {
    coarse_cell(*latitude, *longitude);
  }
  for (const std::string& arg : args) {
    for (const ValueType type : {ValueType::text, ValueType::integer, ValueType::decimal}) {
      convert_value(type, arg);
    }
  }
  return 0;
}
