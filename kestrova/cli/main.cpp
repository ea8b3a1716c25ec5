#include "kestrova/cli/main.hpp"

#include <exception>
#include <memory>

#include "kestrova/cli/commands.hpp"
#include "kestrova/cli/output.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/base/interrupt.hpp"
#include "kestrova/core/client.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova::cli {
namespace {

// Output that did not reach standard output (a full disk, a closed stream) fails the call:
// a script reading it would take what arrived for the whole.
int finish(int status, Client& client, std::ostream& out, std::ostream& err) {
  const std::string failure = output_failure(out);
  if (failure.empty()) return status;
  if (status == EXIT_OK || status == EXIT_FAILURE_STATUS || status == EXIT_USAGE)
    err << client.text("error", {{"detail", failure}}) << "\n";
  return status == EXIT_OK ? EXIT_FAILURE_STATUS : status;
}

}  // namespace

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         Connections connections, bool err_is_terminal) {
  // Creating the client, parsing and storing --server come before the sub-command; their
  // failures are reported plainly, without the catalogue's error text.
  std::unique_ptr<Client> client;
  try {
    client = std::make_unique<Client>(std::move(connections));
  } catch (const std::exception& e) {
    err << "kestrova: " << e.what() << "\n";
    return EXIT_FAILURE_STATUS;
  }

  const ProgramSyntax program = program_syntax();
  ParseResult result = parse_args(program, client->language(), args);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    out << exit->out;
    err << exit->err;
    return finish(exit->status, *client, out, err);
  }
  const ParsedArgs& parsed = std::get<ParsedArgs>(result);

  if (auto server = parsed.text("server"); server && !server->empty()) {
    try {
      client->set_server(*server);
    } catch (const std::exception& e) {
      err << "kestrova: " << e.what() << "\n";
      return EXIT_FAILURE_STATUS;
    }
  }

  for (const Command& command : command_table()) {
    if (command.name != parsed.command) continue;
    CommandContext ctx{*client, parsed, out, err_is_terminal ? &err : nullptr};
    if (ctx.progress != nullptr) client->set_progress_listener(progress_printer(*client, err));
    try {
      command.run(ctx);
    } catch (const Interrupted&) {
      return finish(interrupted_exit_status(), *client, out, err);
    } catch (const std::exception& e) {
      out.flush();
      // The message may carry a server's text: shown without its control characters, cut as
      // the event log cuts it.
      err << client->text("error", {{"detail", printable_text(e.what(), SHOWN_TEXT_LIMIT)}})
          << "\n";
      return EXIT_FAILURE_STATUS;
    }
    // A signal that came while the command finished its work still ends it as interrupted.
    return finish(stop_signalled() ? interrupted_exit_status() : EXIT_OK, *client, out, err);
  }
  return EXIT_USAGE;  // the parser only hands back known commands
}

}  // namespace kestrova::cli
