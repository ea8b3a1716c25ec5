// What the fuzz targets share: a private data directory for the process, a Client on it that
// can reach nothing outside the process, and a way to end a run on a broken rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/client.hpp"

namespace kestrova::fuzz {

// A fresh temporary folder made at the first call (HOME and XDG_STATE_HOME point into it;
// it is removed when the process ends normally).
const std::filesystem::path& scratch();

// What the Clients of the targets are made with: the server is a loopback address where
// nothing answers, the time-outs are short, and the URL launcher and the process runner do
// nothing.
Connections connections();

// The one Client of the process, on the data directory in scratch(), made with
// connections(); the last map opening lies far in the future, so a map request is refused
// before any transfer.
Client& client();

// Replaces the file at `path` with the bytes.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte.
std::vector<std::string> split_at_nul(std::string_view text);

// Ends the run with `what` on standard error when `holds` is false: a rule the code
// promises was broken, which libFuzzer reports as a crash with the input that broke it.
void require(bool holds, std::string_view what);

}  // namespace kestrova::fuzz
