// Runs a program of the build as a child process for process-level tests: its own
// environment, captured output, a time limit, and signals sent while it runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::test {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, or 0
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Environment variables set for the child; the child inherits the rest. A value of
  // std::nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  std::chrono::milliseconds timeout{30000};
  std::optional<std::filesystem::path> cwd;
};

// Runs `program` with `args` and waits for it.
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const ProcessOptions& options = {});

// A running child whose output is collected until it ends.
class Child {
 public:
  Child(const std::filesystem::path& program, const std::vector<std::string>& args,
        const ProcessOptions& options = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills the child when it still runs

  int pid() const { return pid_; }
  void send_signal(int signal) const;
  // Collects output until the child ends or `timeout` passes (then it is killed).
  ProcessResult wait(std::chrono::milliseconds timeout);
  // Collects output until `predicate(out)` holds or `timeout` passes; true when it held.
  bool wait_for_output(const std::function<bool(const std::string&)>& predicate,
                       std::chrono::milliseconds timeout);

 private:
  bool pump(std::chrono::milliseconds timeout);  // reads what is there; false on end of both

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  ProcessResult result_;
};

// The path of a program built into the build's bin folder.
std::filesystem::path built_program(const std::string& name);

// A temporary folder removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file as text.
std::string slurp(const std::filesystem::path& path);
// Writes a whole file.
void spit(const std::filesystem::path& path, const std::string& content);

}  // namespace kestrova::test
