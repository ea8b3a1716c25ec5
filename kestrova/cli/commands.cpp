#include "kestrova/cli/commands.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrova/build_settings.hpp"
#include "kestrova/cli/output.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/base/interrupt.hpp"
#include "kestrova/core/participation/poll.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/tray/tray_app.hpp"

namespace kestrova::cli {
namespace {

// Prints the list in the output form of print_json record by record, so that a large limit
// does not hold the whole list: each record's own lines, indented one level further.
void run_history(CommandContext& ctx) {
  bool first = true;
  ctx.client.each_history(*ctx.args.integer("limit"), [&](Json&& record) {
    // Texts hold no raw line feed (the form escapes it), so every one is a line break.
    std::string text = first ? "[\n  " : ",\n  ";
    first = false;
    for (const char c : to_config_json(safe_output(record))) {
      text += c;
      if (c == '\n') text += "  ";
    }
    ctx.out << text;
  });
  ctx.out << (first ? "[]\n" : "\n]\n");
}

void run_export_history(CommandContext& ctx) {
  std::optional<std::filesystem::path> target;
  if (auto output = ctx.args.text("output")) target = platform::path_from_utf8(*output);
  ctx.out << ctx.client.export_history(*ctx.args.text("format"), target).string() << "\n";
}

// The statistics as one JSON object in the output form of print_json, written as it is made,
// or with --open the statistics page's path. No secret filter: the object holds no member of a
// record, and the names of its error classes are values of records (a class may well read
// "client_secret").
void run_stats(CommandContext& ctx) {
  const std::optional<std::int64_t> days = ctx.args.integer("days");
  if (ctx.args.flag("open")) {
    ctx.out << ctx.client.open_statistics(days).string() << "\n";
    return;
  }
  ctx.client.write_statistics(days, [&](std::string_view piece) { ctx.out << piece; });
  ctx.out.flush();
}

void run_location(CommandContext& ctx) {
  const std::string mode = *ctx.args.text("mode");
  if (mode == "browser") {  // coordinates given with it are not used
    const std::string cell = ctx.client.capture_browser_location();
    ctx.out << ctx.client.text("location_cell_saved", {{"cell", cell}}) << "\n";
    return;
  }
  const std::optional<double> latitude = ctx.args.decimal("latitude");
  const std::optional<double> longitude = ctx.args.decimal("longitude");
  if (mode == "manual" && !(latitude && longitude)) {
    throw Error(ctx.client.text("manual_coordinates"));
  }
  ctx.client.set_location(mode, latitude, longitude);
  ctx.out << ctx.client.text("location_saved") << "\n";
}

void run_diagnostics(CommandContext& ctx) {
  std::optional<std::filesystem::path> target;
  if (auto output = ctx.args.text("output")) target = platform::path_from_utf8(*output);
  ctx.out << ctx.client.diagnostics(target).string() << "\n";
}

void run_email(CommandContext& ctx) { ctx.out << ctx.client.send_error_email().string() << "\n"; }
void run_register(CommandContext& ctx) { print_json(ctx.out, ctx.client.register_()); }

void run_poll(CommandContext& ctx) { print_json(ctx.out, ctx.client.poll()); }

// Polls, prints the reply and waits poll_wait(next_poll_at, now) seconds, until a poll fails
// or Ctrl+C ends the wait; with --once after the first poll.
void run_run(CommandContext& ctx) {
  for (;;) {
    print_json(ctx.out, ctx.client.poll());
    ctx.out.flush();
    if (ctx.args.flag("once")) return;
    const double wait =
        poll_wait(ctx.client.config().next_poll_at, ctx.client.clock().wall_seconds());
    if (ctx.progress != nullptr) {
      *ctx.progress << ctx.client.text("progress_next_poll",
                                       {{"seconds", static_cast<std::int64_t>(std::lround(wait))}})
                    << std::endl;
    }
    interruptible_sleep(std::chrono::duration<double>(wait));
  }
}

void run_status(CommandContext& ctx) { print_json(ctx.out, ctx.client.status()); }

void run_map(CommandContext& ctx) { ctx.out << ctx.client.open_map() << "\n"; }

void run_language(CommandContext& ctx) {
  ctx.client.set_language(*ctx.args.text("value"));
  ctx.out << ctx.client.text("language_changed") << "\n";
}

void run_help_page(CommandContext& ctx) { ctx.out << ctx.client.open_help().string() << "\n"; }

void run_tray_command(CommandContext& ctx) { tray::run_tray(ctx.client); }

// The sub-commands, in the order of the help; each one's options and choices in the order in
// which its help and usage list them. An option without a help text is listed bare.
const Command kCommands[] = {
    {.name = "register",
     .help = {.en = "Register and report presence",
              .de = "Client registrieren und Anwesenheit melden"},
     .run = run_register},
    {.name = "poll",
     .help = {.en = "Request one check assignment", .de = "Einmal nach einer Prüfzuweisung fragen"},
     .run = run_poll},
    {.name = "run",
     .help = {.en = "Run continuously in the foreground", .de = "Dauerbetrieb im Vordergrund"},
     .options = {{.name = "--once",
                  .dest = "once",
                  .flag = true,
                  .help = {.en = "Exit after one cycle", .de = "Nach einem Durchlauf beenden"}}},
     .run = run_run},
    {.name = "status",
     .help = {.en = "Show public MPC status", .de = "Öffentlichen MPC-Status anzeigen"},
     .run = run_status},
    {.name = "history",
     .help = {.en = "Show local report history", .de = "Eigene lokale Meldehistorie anzeigen"},
     .options =
         {{.name = "--limit", .dest = "limit", .type = ValueType::integer, .default_value = "20"}},
     .run = run_history},
    {.name = "export-history",
     .help = {.en = "Export the complete local report archive",
              .de = "Vollständiges lokales Meldearchiv exportieren"},
     .positionals = {{.dest = "format", .choices = {"csv", "txt"}}},
     .options = {{.name = "--output", .dest = "output"}},
     .run = run_export_history},
    {.name = "stats",
     .help = {.en = "Show statistics of the local report history",
              .de = "Statistik der eigenen Meldehistorie anzeigen"},
     .options = {{.name = "--days",
                  .dest = "days",
                  .type = ValueType::integer,
                  .metavar = "N",
                  .help = {.en = "Only the checks of the last N days",
                           .de = "Nur die Prüfungen der letzten N Tage"},
                  .minimum = 1},
                 {.name = "--open",
                  .dest = "open",
                  .flag = true,
                  .help = {.en = "Write and open the statistics page",
                           .de = "Statistikseite schreiben und öffnen"}}},
     .run = run_stats},
    {.name = "map",
     .help = {.en = "Open the public status map", .de = "Öffentliche Statuskarte öffnen"},
     .run = run_map},
    {.name = "location",
     .help = {.en = "Set location method", .de = "Standortverfahren einstellen"},
     .positionals = {{.dest = "mode", .choices = {"manual", "browser", "ip"}}},
     .options = {{.name = "--latitude", .dest = "latitude", .type = ValueType::decimal},
                 {.name = "--longitude", .dest = "longitude", .type = ValueType::decimal}},
     .run = run_location},
    {.name = "diagnostics",
     .help = {.en = "Create a privacy-conscious diagnostics package",
              .de = "Datensparsames Diagnosepaket erzeugen"},
     .options = {{.name = "--output", .dest = "output"}},
     .run = run_diagnostics},
    {.name = "email",
     .help = {.en = "Open a prepared error-report email",
              .de = "Vorbereitete Fehler-E-Mail öffnen"},
     .run = run_email},
    {.name = "language",
     .help = {.en = "Save language / Sprache speichern", .de = "Save language / Sprache speichern"},
     .positionals = {{.dest = "value", .choices = {"de", "en"}}},
     .run = run_language},
    {.name = "help-page",
     .help = {.en = "Open the local guide", .de = "Lokale Anleitung öffnen"},
     .run = run_help_page},
    {.name = "tray",
     .help = {.en = "Run in the notification area", .de = "Im System-Tray laufen"},
     .run = run_tray_command},
};

i18n::Bilingual<std::string> texts(const i18n::Bilingual<std::string_view>& text) {
  return {.en = std::string(text.en), .de = std::string(text.de)};
}

// A row of the table in the parser's form.
CommandSyntax command_syntax(const Command& command) {
  CommandSyntax syntax{.name = std::string(command.name), .help = texts(command.help)};
  for (const PositionalRow& row : command.positionals) {
    syntax.positionals.push_back(PositionalSyntax{
        .dest = std::string(row.dest), .choices = {row.choices.begin(), row.choices.end()}});
  }
  for (const OptionRow& row : command.options) {
    syntax.options.push_back(OptionSyntax{
        .name = std::string(row.name),
        .dest = std::string(row.dest),
        .flag = row.flag,
        .type = row.type,
        .metavar = std::string(row.metavar),
        .help = texts(row.help),
        .default_value =
            row.default_value ? std::optional<std::string>(*row.default_value) : std::nullopt,
        .minimum = row.minimum});
  }
  return syntax;
}

}  // namespace

ProgressListener progress_printer(const Client& client, std::ostream& err) {
  return [&client, &err](const ProgressStep& step) {
    const Json& f = step.fields;
    auto text_of = [&](const char* key) {
      const auto it = f.find(key);
      if (it == f.end() || it->is_null()) return std::string("\u2013");
      return it->is_string() ? it->get<std::string>() : it->dump();
    };
    std::string line;
    switch (step.kind) {
      case ProgressKind::registered:
        line = client.text("progress_registered");
        break;
      case ProgressKind::identity_replaced:
        line = client.text("progress_identity_replaced");
        break;
      case ProgressKind::assignment:
        line = client.text("progress_assignment", {{"due", text_of("due")}});
        break;
      case ProgressKind::checking:
        line = client.text("progress_checking");
        break;
      case ProgressKind::checked: {
        const bool up = f.value("status", "") == "up";
        // The HTTP status when one came, otherwise the kind of failure.
        const std::string detail = f.contains("http_status") && !f["http_status"].is_null()
                                       ? "HTTP " + text_of("http_status")
                                       : text_of("error_class");
        line = client.text(up ? "progress_checked_up" : "progress_checked_down",
                           {{"detail", detail}, {"ms", text_of("latency_ms")}});
        break;
      }
      case ProgressKind::location_page:
        line = client.text("progress_location_page",
                           {{"url", text_of("url")}, {"seconds", text_of("seconds")}});
        break;
    }
    err << line << std::endl;
  };
}

std::span<const Command> command_table() { return kCommands; }

ProgramSyntax program_syntax() {
  ProgramSyntax program;
  program.prog = "kestrova";
  program.description = {.en = "Distributed MPC NEOCP availability monitor",
                         .de = "Verteilter MPC-NEOCP-Erreichbarkeitstest"};
  program.version = build::VERSION;
  program.options.push_back(
      OptionSyntax{.name = "--server",
                   .dest = "server",
                   .type = ValueType::address,
                   .help = {.en = "API base address", .de = "API-Basisadresse"}});
  for (const Command& command : command_table())
    program.commands.push_back(command_syntax(command));
  return program;
}

}  // namespace kestrova::cli
