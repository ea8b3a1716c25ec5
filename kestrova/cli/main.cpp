#include "kestrova/cli/main.hpp"

#include <exception>
#include <memory>

#include "kestrova/cli/commands.hpp"
#include "kestrova/core/client.hpp"
#include "kestrova/core/errors.hpp"
#include "kestrova/core/interrupt.hpp"

namespace kestrova::cli {

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         Environment env, bool err_is_terminal) {
  // Creating the client, parsing and storing --server come before the sub-command; their
  // failures are reported plainly, without the catalogue's error text.
  std::unique_ptr<Client> client;
  try {
    client = std::make_unique<Client>(std::nullopt, std::move(env));
  } catch (const std::exception& e) {
    err << "kestrova: " << e.what() << "\n";
    return EXIT_FAILURE_STATUS;
  }

  const ProgramSpec spec = program_spec();
  ParseResult result = parse_args(spec, client->language(), args);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    out << exit->out;
    err << exit->err;
    return exit->status;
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
    if (command.spec.name != parsed.command) continue;
    CommandContext ctx{*client, parsed, out, err_is_terminal ? &err : nullptr};
    if (ctx.progress != nullptr) client->set_progress_listener(progress_printer(*client, err));
    try {
      command.run(ctx);
    } catch (const Interrupted&) {
      return EXIT_INTERRUPTED;
    } catch (const std::exception& e) {
      out.flush();
      err << client->text("error", {{"detail", e.what()}}) << "\n";
      return EXIT_FAILURE_STATUS;
    }
    out.flush();
    return interrupt_requested() ? EXIT_INTERRUPTED : EXIT_OK;
  }
  return EXIT_USAGE;  // the parser only hands back known commands
}

}  // namespace kestrova::cli
