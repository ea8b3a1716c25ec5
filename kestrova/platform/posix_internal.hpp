// Helpers shared by the POSIX platform files (posix.cpp, linux.cpp, macos.cpp) only.
#pragma once

#include <string>
#include <vector>

namespace kestrova::platform {

// Starts `program` from the search path, no shell, standard streams on the null device,
// and returns at once; the child is reaped in the background. Throws std::system_error when
// it cannot be started.
void spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Refuses a URL that an opener would read as an option.
void check_url_argument(const std::string& url);

}  // namespace kestrova::platform
