#include "kestrova/cli/output.hpp"

#include <cerrno>
#include <system_error>

#include "kestrova/core/secrets.hpp"

namespace kestrova::cli {

Json safe_output(const Json& value) { return without_secrets(value); }

void print_json(std::ostream& out, const Json& value) {
  out << to_output_json(safe_output(value));
  out.flush();
}

void StdoutBuffer::note_failure() {
  if (error_ == 0) error_ = errno != 0 ? errno : EIO;
}

int StdoutBuffer::overflow(int c) {
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  errno = 0;
  if (std::fputc(c, file_) == EOF) {
    note_failure();
    return traits_type::eof();
  }
  return c;
}

std::streamsize StdoutBuffer::xsputn(const char* s, std::streamsize n) {
  errno = 0;
  const std::size_t written = std::fwrite(s, 1, static_cast<std::size_t>(n), file_);
  if (written != static_cast<std::size_t>(n)) note_failure();
  return static_cast<std::streamsize>(written);
}

int StdoutBuffer::sync() {
  errno = 0;
  // An error flag set by an earlier flush through another stream counts as well.
  if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
    note_failure();
    return -1;
  }
  return 0;
}

std::string output_failure(std::ostream& out) {
  out.flush();
  int code = 0;
  if (const auto* buffer = dynamic_cast<const StdoutBuffer*>(out.rdbuf())) code = buffer->error();
  if (code == 0 && out) return {};
  if (code == 0) code = EIO;
  return "cannot write standard output: " + std::generic_category().message(code);
}

}  // namespace kestrova::cli
