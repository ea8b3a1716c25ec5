// Saves the configuration in a loop until killed; the crash tests kill it at random moments
// and check that config.json always loads afterwards. With an argument N it saves N times
// and exits.
#include <cstdlib>
#include <iostream>
#include <string>

#include "kestrova/core/client.hpp"

int main(int argc, char** argv) {
  kestrova::Client client;
  const long rounds = argc > 1 ? std::atol(argv[1]) : -1;
  // A long, changing value makes every save write a different and sizeable file.
  std::string padding(4096, 'x');
  for (long i = 0; rounds < 0 || i < rounds; ++i) {
    client.update_config([&](kestrova::Config& c) {
      c.latest_version = std::to_string(i) + padding;
      c.messages_10d = i;
    });
  }
  std::cout << "done\n";
  return 0;
}
