// The argument parser, against a program shaped like the real one: a value option at the top,
// sub-commands with choices, integer and decimal options and flags.
#include <gtest/gtest.h>

#include "kestrova/cli/args.hpp"
#include "kestrova/cli/commands.hpp"

namespace kestrova::cli {
namespace {

// Sends argument lists through parse_args and checks both outcomes: a ParsedArgs holding the
// values, or a ParseExit holding a status and the text for standard output or standard error. The
// tables of accepted lists, usage errors and help requests run against this small syntax, which is
// built afresh for each call. The expected values lean on its details: the default limit 20, the
// version 0.1.7, the order of the mode choices and the two options that share the prefix --l. The
// last test takes program_syntax() instead and compares its help in two languages.
ProgramSyntax sample_program() {
  ProgramSyntax program;
  program.prog = "kestrova";
  program.description = {.en = "Description", .de = "Beschreibung"};
  program.version = "0.1.7";
  program.options.push_back({.name = "--server",
                             .dest = "server",
                             .help = {.en = "API base address", .de = "API-Basisadresse"}});
  program.commands.push_back({.name = "history",
                              .help = {.en = "History", .de = "Historie"},
                              .options = {{.name = "--limit",
                                           .dest = "limit",
                                           .type = ValueType::integer,
                                           .default_value = "20"}}});
  program.commands.push_back(
      {.name = "location",
       .help = {.en = "Location", .de = "Standort"},
       .positionals = {{.dest = "mode", .choices = {"manual", "browser", "ip"}}},
       .options = {{.name = "--latitude", .dest = "latitude", .type = ValueType::decimal},
                   {.name = "--longitude", .dest = "longitude", .type = ValueType::decimal}}});
  program.commands.push_back({.name = "run",
                              .help = {.en = "Continuous", .de = "Dauerbetrieb"},
                              .options = {{.name = "--once", .dest = "once", .flag = true}}});
  return program;
}

// Unwraps a parse that should succeed. An unexpected ParseExit is recorded as a non-fatal failure
// with its status and error text, and an empty ParsedArgs is returned, so the caller's loop still
// reaches the remaining cases.
ParsedArgs parse_ok(const std::vector<std::string>& args) {
  ParseResult result = parse_args(sample_program(), "en", args);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << "parse ended with " << exit->status << ": " << exit->err;
    return {};
  }
  return std::get<ParsedArgs>(result);
}

// Fields a row leaves out stay nullopt or false, and every field is compared for every row. Each
// case therefore also proves that options not given, or belonging to another command, are reported
// as absent.
TEST(ArgsTest, AcceptedArgumentLists) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::optional<std::string> server;
    std::optional<std::int64_t> limit;
    std::optional<double> latitude;
    std::optional<double> longitude;
    bool once = false;
  };
  // Unique prefixes stand for the full name: --lim is --limit, and --lo can only be --longitude. A
  // value such as -3 or -33.9 is read as a negative number, not as an option. " 1_000 " gives
  // 1000, since outer blanks and the underscore are accepted, and a number too large for 64 bits
  // stops at the maximum. An empty --server value counts as given, which differs from absent.
  // After "--", browser is still taken as the mode.
  const Case cases[] = {
      {{"history"}, "history", {}, 20},
      {{"history", "--limit", "5"}, "history", {}, 5},
      {{"history", "--limit=0"}, "history", {}, 0},
      {{"history", "--lim", "-3"}, "history", {}, -3},
      {{"history", "--limit", " 1_000 "}, "history", {}, 1000},
      {{"history", "--limit", "99999999999999999999999"},
       "history",
       {},
       std::numeric_limits<std::int64_t>::max()},
      {{"--server", "http://x", "history"}, "history", "http://x", 20},
      {{"--serv=http://y/", "history"}, "history", "http://y/", 20},
      {{"--s", "", "history"}, "history", "", 20},
      {{"location", "manual", "--latitude", "-33.9", "--longitude", "151.2"},
       "location",
       {},
       {},
       -33.9,
       151.2},
      {{"location", "--lat=-.5", "--lo", "-5", "ip"}, "location", {}, {}, -0.5, -5.0},
      {{"location", "ip", "--latitude", "1e1"}, "location", {}, {}, 10.0},
      {{"location", "--", "browser"}, "location"},
      {{"run", "--once"}, "run", {}, {}, {}, {}, true},
      {{"run", "--o"}, "run", {}, {}, {}, {}, true},
      {{"run"}, "run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParsedArgs parsed = parse_ok(c.args);
    EXPECT_EQ(parsed.command, c.command);
    EXPECT_EQ(parsed.text("server"), c.server);
    EXPECT_EQ(parsed.integer("limit"), c.limit);
    // The comparison is exact, without a tolerance: "-33.9" must yield the same double as the
    // literal -33.9 in the table.
    EXPECT_EQ(parsed.decimal("latitude"), c.latitude);
    EXPECT_EQ(parsed.decimal("longitude"), c.longitude);
    EXPECT_EQ(parsed.flag("once"), c.once);
  }
}

// The expected message is searched for within the error text and need not end it, so a row may
// give only its beginning, as the one for 'nosuch' can.
TEST(ArgsTest, UsageErrorsEndWithStatusTwoAndAUsageLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usage_of;  // "kestrova" or "kestrova <command>"
  };
  // An option name is not swallowed as a value, so --server followed by --version lacks its
  // argument. Options of the top level are unknown after the command, hence the error for history
  // --server. The value -1e5 is refused although -33.9 and 1e1 are accepted elsewhere: with a
  // leading minus, the exponent form is not recognised as a negative number. --l fits both
  // --latitude and --longitude, so it is reported as ambiguous instead of being resolved to one of
  // them.
  const Case cases[] = {
      {{}, "the following arguments are required: command", "kestrova"},
      {{"nosuch"}, "argument command: invalid choice: 'nosuch'", "kestrova"},
      {{"--bogus", "run"}, "unrecognized arguments: --bogus", "kestrova"},
      {{"--server"}, "argument --server: expected one argument", "kestrova"},
      {{"--server", "--version"}, "argument --server: expected one argument", "kestrova"},
      {{"history", "--server", "x"}, "unrecognized arguments: --server", "kestrova history"},
      {{"history", "--limit", "x"}, "argument --limit: invalid int value: 'x'", "kestrova history"},
      {{"history", "--limit", "1.5"},
       "argument --limit: invalid int value: '1.5'",
       "kestrova history"},
      {{"history", "--limit"}, "argument --limit: expected one argument", "kestrova history"},
      {{"history", "extra"}, "unrecognized arguments: extra", "kestrova history"},
      {{"location"}, "the following arguments are required: mode", "kestrova location"},
      {{"location", "gps"},
       "argument mode: invalid choice: 'gps' (choose from 'manual', "
       "'browser', 'ip')",
       "kestrova location"},
      {{"location", "ip", "--l", "1"},
       "ambiguous option: --l could match --latitude, --longitude",
       "kestrova location"},
      {{"location", "ip", "--latitude", "nan"},
       "argument --latitude: invalid float value: 'nan'",
       "kestrova location"},
      {{"location", "ip", "--latitude", "0x10"},
       "argument --latitude: invalid float value: '0x10'",
       "kestrova location"},
      {{"location", "ip", "--latitude", "-1e5"},
       "argument --latitude: expected one argument",
       "kestrova location"},
      {{"run", "--once=yes"}, "argument --once: ignored explicit argument 'yes'", "kestrova run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParseResult result = parse_args(sample_program(), "en", c.args);
    // This has to be fatal, because std::get below would throw on the other alternative.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
    const ParseExit& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    // The " [-h]" after the name tells the two usage lines apart: "usage: kestrova history [-h]"
    // does not start with "usage: kestrova [-h]", so an error attributed to the wrong level fails
    // here.
    EXPECT_TRUE(exit.err.starts_with("usage: " + c.usage_of + " [-h]")) << exit.err;
    EXPECT_NE(exit.err.find(c.usage_of + ": error: " + c.message), std::string::npos) << exit.err;
    EXPECT_EQ(exit.err.back(), '\n');
  }
}

// Help and version end the parse before the missing command is reported: --version alone has
// status 0, while an empty list has status 2.
TEST(ArgsTest, HelpAndVersionEndWithStatusZeroOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string language;
    std::vector<std::string> expected;
  };
  // --vers and --he show that prefixes work for the built-in options too. In the --server x --he
  // row the value is consumed first, then help takes effect. The version text is the same in both
  // languages.
  const Case cases[] = {
      {{"--version"}, "en", {"0.1.7\n"}},
      {{"--vers"}, "de", {"0.1.7\n"}},
      {{"-h"},
       "en",
       {"usage: kestrova [-h] [--server SERVER] [--version]", "Description", "API base address",
        "history ", "History"}},
      {{"--help"}, "de", {"Beschreibung", "API-Basisadresse", "Historie"}},
      {{"--server", "x", "--he"}, "en", {"Description"}},
      {{"location", "-h"},
       "en",
       {"usage: kestrova location [-h] [--latitude LATITUDE] [--longitude LONGITUDE]",
        "{manual,browser,ip}", "Location"}},
      {{"history", "--help"}, "de", {"usage: kestrova history [-h] [--limit LIMIT]", "Historie"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParseResult result = parse_args(sample_program(), c.language, c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
    const ParseExit& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    // Each piece is searched for on its own, so their order and the layout between them are not
    // checked here.
    for (const std::string& text : c.expected) {
      EXPECT_NE(exit.out.find(text), std::string::npos) << text << "\n" << exit.out;
    }
  }
}

// Descriptions that come from the program's syntax change with the language, while the parser's
// own sentence about -h stays English in both.
TEST(ArgsTest, RealProgramHelpIsLocalisedWhileTheParsersOwnTextsAreNot) {
  const ProgramSyntax program = program_syntax();
  const std::string en = program_help(program, "en");
  const std::string de = program_help(program, "de");
  EXPECT_NE(en.find("Distributed MPC NEOCP availability monitor"), std::string::npos);
  EXPECT_NE(de.find("Verteilter MPC-NEOCP-Erreichbarkeitstest"), std::string::npos);
  // The blanks are part of the check: "--server SERVER" has 15 characters and 7 blanks follow, so
  // the description starts 22 columns after the option in either language.
  EXPECT_NE(en.find("--server SERVER       API base address"), std::string::npos);
  EXPECT_NE(de.find("--server SERVER       API-Basisadresse"), std::string::npos);
  for (const std::string* help : {&en, &de}) {
    EXPECT_NE(help->find("show this help message and exit"), std::string::npos);
    EXPECT_NE(help->find("Save language / Sprache speichern"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrova::cli
