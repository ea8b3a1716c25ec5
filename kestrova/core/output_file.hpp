// A file written from the start in pieces, for archives and pages: opened with any earlier
// content dropped, written through a buffer, closed with a check that everything reached it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kestrova {

class OutputFile {
 public:
  // Creates or truncates `path`. Throws std::system_error when it cannot be opened (a missing
  // folder, no permission, a folder of that name).
  explicit OutputFile(std::filesystem::path path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Closes without reporting failures when close() was not called (an earlier failure is
  // on its way already).
  ~OutputFile();

  // Adds bytes; throws std::system_error when a write fails.
  void write(std::string_view bytes);
  // Writes what is buffered and closes; throws std::system_error on failure.
  void close();

 private:
  void flush_buffer();
  [[noreturn]] void fail() const;

  std::filesystem::path path_;
  std::ofstream out_;
  std::string buffer_;
};

// Writes `content` to `path` in one go through OutputFile.
void write_whole_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kestrova
