// The command-line program.
#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "kestrova/cli/main.hpp"
#include "kestrova/core/http.hpp"
#include "kestrova/core/interrupt.hpp"
#include "kestrova/platform/platform.hpp"

int main(int argc, char** argv) {
  // The user's character-type locale decides the language at the first start.
  std::setlocale(LC_CTYPE, "");
  kestrova::install_interrupt_handler();
  const kestrova::http::GlobalInit http;
  std::vector<std::string> args(argv + 1, argv + argc);
  return kestrova::cli::main(args, std::cout, std::cerr, {},
                             kestrova::platform::stderr_is_terminal());
}
