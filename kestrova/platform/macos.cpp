// macOS parts of the platform layer.
#include "kestrova/platform/platform.hpp"

namespace kestrova::platform {

std::filesystem::path data_root() { return home_dir() / "Library" / "Application Support"; }

std::string system_name() { return "Darwin"; }

}  // namespace kestrova::platform
