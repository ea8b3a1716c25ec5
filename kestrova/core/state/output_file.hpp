// A file written from the start in pieces, for archives, pages and packages. The bytes go to a
// temporary file beside it, which replaces the file in one step at close(): a reader, a
// kill or a full disk never leaves a piece of a file where a whole one was.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kestrova/platform/platform.hpp"

namespace kestrova {

// A path that the user named for a file to write (an --output option), and the folder whose
// files are readable by their owner only (the data directory).
struct ChosenTarget {
  std::filesystem::path path;
  std::filesystem::path private_folder;
};

class OutputFile {
 public:
  // Starts the file that will replace `path`: readable by the owner only with `owner_only`
  // (files of the data directory), else with the mode the umask leaves. Throws
  // std::system_error when the temporary file cannot be made (a missing folder, no
  // permission). `durability` says whether close() waits for the disk (see
  // platform::Durability). Every failure names `path`, never the temporary file.
  explicit OutputFile(std::filesystem::path path, bool owner_only = true,
                      platform::Durability durability = platform::Durability::kept);
  // Starts a file at a path that the user chose, which is treated as that user meant it:
  // symbolic links are followed, and the file they lead to is replaced as above, in its own
  // folder (readable by the owner only when it lies in the private folder, else with the
  // umask's mode); a target that is no regular file or folder (a FIFO, a character device
  // such as /dev/stdout) is written straight, as the bytes come, since it cannot be replaced.
  // A missing folder is not made, as the system's own tools make none: Error names it (a
  // misspelt folder is refused rather than created). Every failure names `target.path`, as
  // the user gave it; a FIFO whose reader has gone fails the write (EPIPE). Throws
  // Interrupted when a request to stop ends the wait for a FIFO's reader.
  explicit OutputFile(const ChosenTarget& target);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Without close() the temporary file is removed and `path` keeps what it held (what went
  // to a FIFO or device is gone).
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
  std::unique_ptr<platform::StreamFile> stream_;  // in place of file_ for a FIFO or device
  std::string buffer_;
};

// Writes `content` to `path` in one go through OutputFile (owner only).
void write_whole_file(const std::filesystem::path& path, std::string_view content,
                      platform::Durability durability = platform::Durability::kept);

// Whether `path` lies in `folder` or one of its sub-folders (both made absolute, symbolic
// links of the existing parts resolved).
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace kestrova
