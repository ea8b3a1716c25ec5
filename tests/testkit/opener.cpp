#include "testkit/opener.hpp"

namespace kestrova::test {

std::filesystem::path install_recording_opener(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(
      std::filesystem::path(KESTROVA_TEST_SOURCE_DIR) / "stand_ins" / "xdg-open",
      folder / "xdg-open");
  return folder / "opened";
}

}  // namespace kestrova::test
