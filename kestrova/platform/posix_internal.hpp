// Helpers shared by the POSIX platform files (posix.cpp, linux.cpp, macos.cpp) only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kestrova::platform {

// Starts `program` from the search path, no shell, standard streams on the null device,
// and returns at once; the child is reaped in the background. Throws std::system_error when
// it cannot be started.
void spawn_detached(const std::string& program, const std::vector<std::string>& args);

// The call through which append_line writes (write(2) unless replaced). Tests put a failing
// or short write in its place; nullptr puts write(2) back. Returns the previous function.
using WriteFunction = ssize_t (*)(int fd, const void* data, std::size_t size);
WriteFunction replace_write_function(WriteFunction function);

}  // namespace kestrova::platform
