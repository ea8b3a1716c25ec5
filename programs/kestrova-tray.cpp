// The tray launcher: with a kestrova: link as its first argument it opens the map and ends;
// otherwise it registers itself on Linux as the handler of such links and runs the tray.
// A failure ends it with status 1 and its message on standard error.
#include <clocale>
#include <exception>
#include <iostream>
#include <string>

#include "kestrova/core/client.hpp"
#include "kestrova/core/errors.hpp"
#include "kestrova/core/http.hpp"
#include "kestrova/core/interrupt.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/tray/tray_app.hpp"

namespace {

bool is_link(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text.rfind("kestrova:", 0) == 0;
}

int run(int argc, char** argv) {
  const kestrova::http::GlobalInit http;
  try {
    kestrova::Client client;
    if (argc > 1 && is_link(argv[1])) {
      client.handle_protocol_url(argv[1]);
      return 0;
    }
    client.register_protocol_handler();
    kestrova::tray::run_tray(client);
    return 0;
  } catch (const kestrova::Interrupted&) {
    return kestrova::interrupted_exit_status();
  } catch (const std::exception& e) {
    std::cerr << "kestrova-tray: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::guard_standard_streams();
  std::setlocale(LC_CTYPE, "");
  kestrova::install_interrupt_handler();
  return kestrova::finish_program(run(argc, argv));
}
