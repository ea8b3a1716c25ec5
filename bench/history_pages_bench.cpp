// Regenerates the history pages (and the two archives before them) of the data directory
// that HOME / XDG_STATE_HOME name, with a launcher that opens nothing; for bench/history.sh,
// which measures it as a whole process.
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "kestrova/core/client.hpp"

namespace {

class NoLauncher : public kestrova::UrlLauncher {
 public:
  void open(const std::string&) override {}
};

}  // namespace

int main() {
  try {
    kestrova::Client client(kestrova::Connections{.launcher = std::make_shared<NoLauncher>()});
    std::cout << client.open_history().string() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "history_pages_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
