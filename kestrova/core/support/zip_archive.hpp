// A ZIP archive built in memory, its entries deflated with zlib, on every system. The caller
// writes the bytes to disk, so that the file gets the permissions the caller chooses.
#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

namespace kestrova {

class ZipArchive {
 public:
  // `path` is where the archive will go; failures name it. Throws Error.
  explicit ZipArchive(std::filesystem::path path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Adds `name` (UTF-8) with `content`, deflated at zlib's default level, stamped with `stamp`
  // (stored in local time, as ZIP does).
  void add(const std::string& name, std::string content, std::time_t stamp);
  // Completes the archive and returns its bytes.
  std::string finish();

 private:
  struct State;
  std::filesystem::path path_;
  std::unique_ptr<State> state_;
};

}  // namespace kestrova
