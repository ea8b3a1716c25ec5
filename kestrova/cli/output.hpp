// What the command line prints.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "kestrova/text/json_forms.hpp"

namespace kestrova::cli {

// A copy of `value` in which no object, at any depth of objects and lists, holds a secret
// member (SECRET_MEMBER_NAMES); everything else keeps its order.
Json safe_output(const Json& value);

// Writes safe_output(value) in the output form (indented, one line feed at the end).
void print_json(std::ostream& out, const Json& value);

// A stream buffer of one of the program's standard streams, which keeps the cause of the
// first failed write, so that the program can name it.
class OutputBuffer : public std::streambuf {
 public:
  // The errno of the first failed write or flush, 0 while none failed.
  int error() const { return error_; }

 protected:
  // Notes `code` (EIO for 0) unless an earlier failure was noted.
  void note_failure(int code);

 private:
  int error_ = 0;
};

// The program's standard output as a stream buffer over C's `stdout` (the C library's errno
// is the cause noted). On Windows the C runtime writes it in text mode: UTF-8 bytes with
// CR LF line ends, for pipes and files.
class StdoutBuffer : public OutputBuffer {
 public:
  explicit StdoutBuffer(std::FILE* file = stdout) : file_(file) {}

 protected:
  int overflow(int c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  std::FILE* file_;
};

// Text for a console window, collected here and handed to `write` (platform::write_console
// for a standard stream, which writes it as UTF-16) at each flush and whenever the buffer is
// full, in whole UTF-8 characters: the bytes of a character cut by a flush wait for the rest
// of it. A failed write notes EIO. What is left is written when the buffer is destroyed.
class ConsoleBuffer : public OutputBuffer {
 public:
  using Writer = std::function<bool(std::string_view)>;
  explicit ConsoleBuffer(Writer write);
  ConsoleBuffer(const ConsoleBuffer&) = delete;
  ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;
  ~ConsoleBuffer() override;

 protected:
  int overflow(int c) override;
  int sync() override;

 private:
  // Hands on the buffered bytes, all of them or (`whole_only`) up to the last whole
  // character, and keeps the rest at the buffer's start.
  bool write_buffered(bool whole_only);
  Writer write_;
  std::array<char, 4096> buffer_{};
};

// While it lives, `stream` writes through a ConsoleBuffer when the standard stream `fd`
// (1 or 2) is a console window (platform::is_console), so that text shows as written there
// whatever the console's code page; otherwise the stream is left as it is. Flushes and gives
// the stream its own buffer back when it ends.
class ConsoleRedirect {
 public:
  ConsoleRedirect(std::ostream& stream, int fd);
  ConsoleRedirect(const ConsoleRedirect&) = delete;
  ConsoleRedirect& operator=(const ConsoleRedirect&) = delete;
  ~ConsoleRedirect();

 private:
  std::ostream& stream_;
  std::unique_ptr<ConsoleBuffer> console_;
  std::streambuf* own_ = nullptr;
};

// The message for output to `out` that could not be written: the cause that its
// OutputBuffer noted, else an input/output error. Empty when `out` took everything
// (after a flush).
std::string output_failure(std::ostream& out);

}  // namespace kestrova::cli
