// What a reader of a regular file may find in its place instead: a FIFO, a device that never
// ends, a folder, a socket. Each reader's tests go through the same table.
#pragma once

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::test {

enum class FileKind {
  fifo,    // a FIFO that nobody writes
  zero,    // a symbolic link to /dev/zero, which never ends
  folder,  // an empty folder
  socket,  // a socket bound to the name
};

struct FileKindCase {
  std::string name;
  FileKind kind;
  std::string reason;  // what a refused reading says after "cannot read PATH: "
};

// Every kind with the reason a reading gives for it.
const std::vector<FileKindCase>& file_kind_cases();

// Puts a file of `kind` at `path`, whose folder exists. A FIFO comes with a writer that opens
// it once and closes it at once: a reader that waits in open() for a writer (the fault the
// tests look for) then reads an empty file instead of hanging the test. Keeps the writer and
// the socket while it lives; the file stays.
class OddFile {
 public:
  OddFile(std::filesystem::path path, FileKind kind);
  OddFile(const OddFile&) = delete;
  OddFile& operator=(const OddFile&) = delete;
  ~OddFile();

  const std::filesystem::path& path() const { return path_; }
  // Whether `path` is still of that kind (a link still leads where it led).
  bool unchanged() const;

 private:
  std::filesystem::path path_;
  FileKind kind_;
  std::thread writer_;
  int socket_ = -1;
};

}  // namespace kestrova::test
