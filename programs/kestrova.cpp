// The command-line program.
#include <clocale>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "kestrova/cli/main.hpp"
#include "kestrova/cli/output.hpp"
#include "kestrova/core/http.hpp"
#include "kestrova/core/interrupt.hpp"
#include "kestrova/platform/platform.hpp"

int main(int argc, char** argv) {
  kestrova::platform::guard_standard_streams();
  // The user's character-type locale decides the language at the first start.
  std::setlocale(LC_CTYPE, "");  // NOLINT(concurrency-mt-unsafe): before any thread starts
  kestrova::install_interrupt_handler();
  int status = 0;
  {
    const kestrova::http::GlobalInit http;
    std::vector<std::string> args(argv + 1, argv + argc);
    // Standard output through a buffer that keeps the cause of a failed write.
    kestrova::cli::StdoutBuffer stdout_buffer;
    std::ostream out(&stdout_buffer);
    // Standard error flushes this stream before it writes (as it would flush std::cout), so
    // that a failure of that flush is noted with its cause.
    std::cerr.tie(&out);
    status =
        kestrova::cli::main(args, out, std::cerr, {}, kestrova::platform::stderr_is_terminal());
    std::cerr.tie(nullptr);
  }
  return kestrova::finish_program(status);
}
