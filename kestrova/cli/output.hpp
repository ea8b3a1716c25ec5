// What the command line prints.
#pragma once

#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>

#include "kestrova/core/json_forms.hpp"

namespace kestrova::cli {

// A copy of `value` in which no object, at any depth of objects and lists, holds a secret
// member (SECRET_MEMBER_NAMES); everything else keeps its order.
Json safe_output(const Json& value);

// Writes safe_output(value) in the output form (indented, one line feed at the end).
void print_json(std::ostream& out, const Json& value);

// The program's standard output as a stream buffer over C's `stdout`, which keeps the cause
// of the first failed write (the C library's errno), so that the program can name it.
class StdoutBuffer : public std::streambuf {
 public:
  explicit StdoutBuffer(std::FILE* file = stdout) : file_(file) {}
  // The errno of the first failed write or flush, 0 while none failed.
  int error() const { return error_; }

 protected:
  int overflow(int c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void note_failure();
  std::FILE* file_;
  int error_ = 0;
};

// The message for output to `out` that could not be written: the cause that its
// StdoutBuffer noted, else an input/output error. Empty when `out` took everything
// (after a flush).
std::string output_failure(std::ostream& out);

}  // namespace kestrova::cli
