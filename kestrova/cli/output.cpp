#include "kestrova/cli/output.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "kestrova/core/state/secrets.hpp"
#include "kestrova/platform/platform.hpp"

namespace kestrova::cli {

Json safe_output(const Json& value) { return without_secrets(value); }

void print_json(std::ostream& out, const Json& value) {
  out << to_output_json(safe_output(value));
  out.flush();
}

void OutputBuffer::note_failure(int code) {
  if (error_ == 0) error_ = code != 0 ? code : EIO;
}

int StdoutBuffer::overflow(int c) {
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  errno = 0;
  if (std::fputc(c, file_) == EOF) {
    note_failure(errno);
    return traits_type::eof();
  }
  return c;
}

std::streamsize StdoutBuffer::xsputn(const char* s, std::streamsize n) {
  errno = 0;
  const std::size_t written = std::fwrite(s, 1, static_cast<std::size_t>(n), file_);
  if (written != static_cast<std::size_t>(n)) note_failure(errno);
  return static_cast<std::streamsize>(written);
}

int StdoutBuffer::sync() {
  errno = 0;
  // An error flag set by an earlier flush through another stream counts as well.
  if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
    note_failure(errno);
    return -1;
  }
  return 0;
}

namespace {

// The length of the character whose first byte is `lead` by its high bits; 1 for a byte that
// begins none (ASCII, a continuation byte, or no lead byte of UTF-8 at all).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC0 && lead < 0xE0) return 2;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  return 1;
}

// Where the last character of `text` begins when bytes of it are still missing, else the
// size of `text`: a lead byte among the last three bytes whose character goes beyond the end.
std::size_t whole_characters_end(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) != 0x80) {  // not a continuation byte: the last character begins here
      return sequence_length(byte) > back ? text.size() - back : text.size();
    }
  }
  return text.size();
}

}  // namespace

ConsoleBuffer::ConsoleBuffer(Writer write) : write_(std::move(write)) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

ConsoleBuffer::~ConsoleBuffer() { write_buffered(false); }

bool ConsoleBuffer::write_buffered(bool whole_only) {
  const std::string_view buffered(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  const std::size_t end = whole_only ? whole_characters_end(buffered) : buffered.size();
  bool written = true;
  if (end > 0 && !write_(buffered.substr(0, end))) {
    note_failure(EIO);
    written = false;
  }
  // The piece of a character that waits for its other bytes moves to the buffer's start (a
  // failed write drops what it was given: a console that refused it is gone).
  const std::string_view rest = buffered.substr(end);
  std::copy(rest.begin(), rest.end(), buffer_.begin());
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  pbump(static_cast<int>(rest.size()));
  return written;
}

int ConsoleBuffer::overflow(int c) {
  if (!write_buffered(true)) return traits_type::eof();
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int ConsoleBuffer::sync() { return write_buffered(true) ? 0 : -1; }

ConsoleRedirect::ConsoleRedirect(std::ostream& stream, int fd) : stream_(stream) {
  if (!platform::is_console(fd)) return;
  console_ = std::make_unique<ConsoleBuffer>(
      [fd](std::string_view text) { return platform::write_console(fd, text); });
  stream_.flush();
  own_ = stream_.rdbuf(console_.get());
}

ConsoleRedirect::~ConsoleRedirect() {
  if (!console_) return;
  stream_.flush();
  stream_.rdbuf(own_);
}

std::string output_failure(std::ostream& out) {
  out.flush();
  int code = 0;
  if (const auto* buffer = dynamic_cast<const OutputBuffer*>(out.rdbuf())) code = buffer->error();
  if (code == 0 && out) return {};
  if (code == 0) code = EIO;
  return "cannot write standard output: " + std::generic_category().message(code);
}

}  // namespace kestrova::cli
