/*
 * Gathers bytes in memory and passes them to a binary file stream in blocks of 64 KiB or more.
 * What is left after the last such block reaches the file through close(), so a caller has to end
 * with it.
 */
#include "kestrova/core/output_file.hpp"

#include <cerrno>
#include <system_error>

namespace kestrova {
namespace {

constexpr std::size_t kBufferSize = 1 << 16;

}  // namespace

OutputFile::OutputFile(std::filesystem::path path) : path_(std::move(path)) {
  // Cleared before each stream call, so that fail() cannot report a code left over from something
  // earlier.
  errno = 0;
  out_.open(path_, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out_) fail();
  buffer_.reserve(kBufferSize);
}

OutputFile::~OutputFile() = default;

void OutputFile::write(std::string_view bytes) {
  buffer_ += bytes;
  if (buffer_.size() >= kBufferSize) flush_buffer();
}

void OutputFile::flush_buffer() {
  errno = 0;
  out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  if (!out_) fail();
  buffer_.clear();
}

void OutputFile::close() {
  flush_buffer();
  errno = 0;
  out_.close();
  if (!out_) fail();
}

void OutputFile::fail() const {
  // The streams leave the cause of the C library's failure in errno.
  const int code = errno != 0 ? errno : EIO;
  throw std::system_error(code, std::generic_category(), "cannot write " + path_.string());
}

void write_whole_file(const std::filesystem::path& path, std::string_view content) {
  OutputFile file(path);
  file.write(content);
  file.close();
}

}  // namespace kestrova
