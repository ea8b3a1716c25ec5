// The recording xdg-open (tests/stand_ins/xdg-open) for the tests of programs that open
// addresses: put into a folder that the test puts first on PATH.
#pragma once

#include <filesystem>

namespace kestrova::test {

// Links the stand-in into `folder` (made when missing) and returns the file it records into:
// each address it was asked to open, on a line of its own. The file exists only once an
// address was opened, and then holds each of its lines whole.
std::filesystem::path install_recording_opener(const std::filesystem::path& folder);

}  // namespace kestrova::test
