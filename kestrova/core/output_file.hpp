// A file written from the start in pieces, for archives and pages. The bytes go to a
// temporary file beside it, which replaces the file in one step at close(): a reader, a
// kill or a full disk never leaves a piece of a file where a whole one was.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kestrova/platform/platform.hpp"

namespace kestrova {

class OutputFile {
 public:
  // Starts the file that will replace `path`: readable by the owner only with `owner_only`
  // (files of the data directory), else with the mode the umask leaves. Throws
  // std::system_error when the temporary file cannot be made (a missing folder, no
  // permission). `durability` says whether close() waits for the disk (see
  // platform::Durability).
  explicit OutputFile(std::filesystem::path path, bool owner_only = true,
                      platform::Durability durability = platform::Durability::kept);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Without close() the temporary file is removed and `path` keeps what it held.
  ~OutputFile();

  // Adds bytes; throws std::system_error when a write fails.
  void write(std::string_view bytes);
  // Writes what is buffered and puts the file in place; throws std::system_error on
  // failure (`path` then keeps what it held).
  void close();

 private:
  void flush_buffer();

  std::filesystem::path path_;
  std::unique_ptr<platform::ReplacementFile> file_;
  std::string buffer_;
};

// Writes `content` to `path` in one go through OutputFile (owner only).
void write_whole_file(const std::filesystem::path& path, std::string_view content,
                      platform::Durability durability = platform::Durability::kept);

// Whether `path` lies in `folder` or one of its sub-folders (both made absolute, symbolic
// links of the existing parts resolved).
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace kestrova
