// The tray launcher: with a kestrova: link as its first argument it opens the map and ends;
// otherwise it registers itself on Linux as the handler of such links, writes the user's
// autostart entry at its first start there (tray/autostart.hpp) and runs the tray.
// --help and --version answer and end without touching the data directory. A failed
// registration is logged and the tray starts; any other failure ends it with status 1 and
// its message on standard error.
#include <clocale>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "kestrova/build_settings.hpp"
#include "kestrova/cli/output.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/base/interrupt.hpp"
#include "kestrova/core/client.hpp"
#include "kestrova/core/transfer/http.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/ascii.hpp"
#include "kestrova/text/utf8.hpp"
#include "kestrova/tray/autostart.hpp"
#include "kestrova/tray/tray_app.hpp"

namespace {

constexpr const char* HELP =
    "usage: kestrova-tray [-h] [--version] [LINK]\n"
    "\n"
    "Runs Kestrova in the notification area: takes part in the measuring network in the\n"
    "background and offers the status, the map, the report history and support in its menu.\n"
    "One tray runs per user. With a kestrova://map link as its first argument it opens the\n"
    "public map and ends.\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n"
    "  --version   show program's version number and exit\n";

bool is_link(std::string_view text) {
  return kestrova::starts_with_ignoring_ascii_case(text, "kestrova:");
}

int run(const std::vector<std::string>& args) {
  const kestrova::http::GlobalInit http;
  try {
    kestrova::Client client;
    if (!args.empty() && is_link(args[0])) {
      client.handle_protocol_url(args[0]);
      return 0;
    }
    kestrova::tray::register_link_handler(client);
    // Starting the launcher is the user's consent to its start with every session.
    kestrova::tray::offer_autostart(client);
    kestrova::tray::run_tray(client);
    return 0;
  } catch (const kestrova::Interrupted&) {
    return kestrova::interrupted_exit_status();
  } catch (const std::exception& e) {
    // The message may carry a server's text (a link's map request): shown as printable text.
    std::cerr << "kestrova-tray: " << kestrova::printable_text(e.what(), kestrova::SHOWN_TEXT_LIMIT)
              << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::guard_standard_streams();
  // A link comes as Unicode text, whatever the system's code page.
  const std::vector<std::string> args = kestrova::platform::program_arguments(argc, argv);
  const kestrova::cli::ConsoleRedirect out_console(std::cout, 1);
  const kestrova::cli::ConsoleRedirect err_console(std::cerr, 2);
  if (!args.empty()) {
    const std::string& first = args[0];
    if (first == "-h" || first == "--help") {
      std::cout << HELP << std::flush;
      return std::cout ? 0 : 1;
    }
    if (first == "--version") {
      std::cout << kestrova::build::VERSION << "\n" << std::flush;
      return std::cout ? 0 : 1;
    }
  }
  std::setlocale(LC_CTYPE, "");  // NOLINT(concurrency-mt-unsafe): before any thread starts
  kestrova::install_interrupt_handler();
  return kestrova::finish_program(run(args));
}
