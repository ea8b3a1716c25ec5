#include "kestrova/cli/commands.hpp"

#include "kestrova/cli/output.hpp"

namespace kestrova::cli {
namespace {

void run_register(CommandContext& ctx) { print_json(ctx.out, ctx.client.register_()); }

void run_status(CommandContext& ctx) { print_json(ctx.out, ctx.client.status()); }

void run_map(CommandContext& ctx) { ctx.out << ctx.client.open_map() << "\n"; }

void run_language(CommandContext& ctx) {
  ctx.client.set_language(*ctx.args.text("value"));
  ctx.out << ctx.client.text("language_changed") << "\n";
}

std::vector<Command> make_table() {
  std::vector<Command> table;
  table.push_back(Command{.spec = {.name = "register",
                                   .help = {.de = "Client registrieren und Anwesenheit melden",
                                            .en = "Register and report presence"}},
                          .run = run_register});
  table.push_back(Command{
      .spec = {.name = "status",
               .help = {.de = "Öffentlichen MPC-Status anzeigen", .en = "Show public MPC status"}},
      .run = run_status});
  table.push_back(Command{.spec = {.name = "map",
                                   .help = {.de = "Öffentliche Statuskarte öffnen",
                                            .en = "Open the public status map"}},
                          .run = run_map});
  table.push_back(Command{.spec = {.name = "language",
                                   .help = {.de = "Save language / Sprache speichern",
                                            .en = "Save language / Sprache speichern"},
                                   .positionals = {{.dest = "value", .choices = {"de", "en"}}},
                                   .options = {}},
                          .run = run_language});
  return table;
}

}  // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = make_table();
  return table;
}

ProgramSpec program_spec() {
  ProgramSpec spec;
  spec.prog = "kestrova";
  spec.description = {.de = "Verteilter MPC-NEOCP-Erreichbarkeitstest",
                      .en = "Distributed MPC NEOCP availability monitor"};
  spec.version = VERSION;
  spec.options.push_back(OptionSpec{.name = "--server",
                                    .dest = "server",
                                    .help = {.de = "API-Basisadresse", .en = "API base address"}});
  for (const auto& command : command_table()) spec.commands.push_back(command.spec);
  return spec;
}

}  // namespace kestrova::cli
