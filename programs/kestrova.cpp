// The command-line program.
#include <clocale>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "kestrova/cli/main.hpp"
#include "kestrova/cli/output.hpp"
#include "kestrova/core/base/interrupt.hpp"
#include "kestrova/core/transfer/http.hpp"
#include "kestrova/platform/platform.hpp"

int main(int argc, char** argv) {
  kestrova::platform::guard_standard_streams();
  // The user's character-type locale decides the language at the first start.
  std::setlocale(LC_CTYPE, "");  // NOLINT(concurrency-mt-unsafe): before any thread starts
  kestrova::install_interrupt_handler();
  int status = 0;
  {
    const kestrova::http::GlobalInit http;
    const std::vector<std::string> args = kestrova::platform::program_arguments(argc, argv);
    // Standard output through a buffer that keeps the cause of a failed write.
    kestrova::cli::StdoutBuffer stdout_buffer;
    std::ostream out(&stdout_buffer);
    // Text for a console window reaches it as UTF-16 (Windows); pipes and files get bytes.
    const kestrova::cli::ConsoleRedirect out_console(out, 1);
    const kestrova::cli::ConsoleRedirect err_console(std::cerr, 2);
    // Standard error flushes this stream before it writes (as it would flush std::cout), so
    // that a failure of that flush is noted with its cause.
    std::cerr.tie(&out);
    status =
        kestrova::cli::main(args, out, std::cerr, {}, kestrova::platform::stderr_is_terminal());
    std::cerr.tie(nullptr);
  }
  return kestrova::finish_program(status);
}
