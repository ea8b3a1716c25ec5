// Output that cannot be written fails the call: a full device or a closed standard output
// gives status 1 and the cause on standard error, never a silent success; so does an --output
// file that cannot be written, named as the user gave it.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "kestrova/text/json_forms.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

TEST(OutputFailureTest, UnwritableStandardOutputFailsWithItsCause) {
  test::Sandbox sandbox;
  test::ProcessOptions options;
  options.env = sandbox.child_env();
  const std::string kestrova = test::built_program("kestrova").string();
  ASSERT_EQ(test::run_process(kestrova, {"language", "en"}, options).status, 0);
  struct Case {
    std::string redirect;
    std::string args;
    std::string cause;
  };
  const Case cases[] = {
      {">/dev/full", "--version", "No space left on device"},
      {">/dev/full", "--help", "No space left on device"},
      {">/dev/full", "history", "No space left on device"},
      {">/dev/full", "language de", "No space left on device"},
      {">&-", "language en", "Bad file descriptor"},
      {">&-", "--version", "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " " + c.redirect);
    const test::ProcessResult r = test::run_process(
        "/bin/sh", {"-c", "exec \"$0\" " + c.args + " " + c.redirect, kestrova}, options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
  }
  // The change itself was made; only its confirmation was lost.
  const Json config = Json::parse(test::slurp(sandbox.config_path()));
  EXPECT_EQ(config["language"], "en");
  // With a writable output nothing changes.
  const test::ProcessResult fine = test::run_process(kestrova, {"--version"}, options);
  EXPECT_EQ(fine.status, 0);
  EXPECT_EQ(fine.out, "0.1.7\n");
  EXPECT_EQ(fine.err, "");
}

// Where --output leads to something that cannot take the file.
enum class TargetKind { read_only_folder, file_as_folder, missing_folder, fifo_reader_leaves };

TEST(OutputFailureTest, AnUnwritableOutputTargetFailsNamingIt) {
  test::Sandbox sandbox;
  test::ProcessOptions options;
  options.env = sandbox.child_env();
  const std::string kestrova = test::built_program("kestrova").string();
  ASSERT_EQ(test::run_process(kestrova, {"language", "en"}, options).status, 0);
  // Records of random letters, which do not compress: the archives and the package are many
  // times larger than a pipe's buffer.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string history;
  for (int i = 0; i < 6000; ++i) {
    std::string note(100, ' ');
    for (char& c : note) c = static_cast<char>(letter(random));
    history += to_jsonl(Json{{"status", "up"}, {"note", note}}) + "\n";
  }
  test::spit(sandbox.data_dir() / "history.jsonl", history);

  const std::filesystem::path work = sandbox.home() / "work";
  std::filesystem::create_directories(work);
  const std::filesystem::path read_only = work / "read-only";
  std::filesystem::create_directories(read_only);
  ::chmod(read_only.c_str(), 0500);
  test::spit(work / "file", "a file");
  const std::filesystem::path fifo = work / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);

  struct Target {
    TargetKind kind;
    std::filesystem::path path;
    std::string cause;
  };
  std::vector<Target> targets = {
      {TargetKind::file_as_folder, work / "file" / "out", std::strerror(ENOTDIR)},
      {TargetKind::missing_folder, work / "missing" / "deeper" / "out",
       "the folder " + (work / "missing" / "deeper").string() + " does not exist"},
      {TargetKind::fifo_reader_leaves, fifo, std::strerror(EPIPE)},
  };
  // Permissions do not stop root.
  if (::geteuid() != 0) {
    targets.push_back({TargetKind::read_only_folder, read_only / "out", std::strerror(EACCES)});
  }
  const std::vector<std::vector<std::string>> commands = {
      {"export-history", "csv"}, {"export-history", "txt"}, {"diagnostics"}};
  for (const std::vector<std::string>& command : commands) {
    // The same command into a file that can be written: success, and the size of its output.
    std::vector<std::string> args = command;
    args.insert(args.end(), {"--output", (work / "fine").string()});
    const test::ProcessResult fine = test::run_process(kestrova, args, options);
    ASSERT_EQ(fine.status, 0) << fine.err;
    EXPECT_EQ(fine.err, "");
    const std::uintmax_t size = std::filesystem::file_size(work / "fine");

    for (const Target& target : targets) {
      SCOPED_TRACE(::testing::PrintToString(command) + " " + target.path.string());
      args = command;
      args.insert(args.end(), {"--output", target.path.string()});
      test::ProcessResult r;
      if (target.kind == TargetKind::fifo_reader_leaves) {
        // The reader is there before the writer opens; it takes a few bytes and leaves while
        // the rest, more than the pipe holds, is still to come. Close-on-exec, so that the
        // child holds no reader of its own.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0) << std::strerror(errno);
        const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
        ASSERT_GT(capacity, 0) << std::strerror(errno);
        ASSERT_GT(size, static_cast<std::uintmax_t>(capacity) + 16);
        test::Child child(kestrova, args, options);
        pollfd entry{reader, POLLIN, 0};
        ASSERT_EQ(::poll(&entry, 1, 60000), 1) << "no bytes came";
        char bytes[16];
        EXPECT_GT(::read(reader, bytes, sizeof bytes), 0) << std::strerror(errno);
        ::close(reader);
        r = child.wait(60s);
      } else {
        r = test::run_process(kestrova, args, options);
      }
      EXPECT_EQ(r.status, 1) << "signal " << r.signal;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: cannot write " + target.path.string() + ": " + target.cause + "\n");
    }
  }
  // Nothing is left behind: no folder made, no temporary file, the FIFO still a FIFO.
  EXPECT_FALSE(std::filesystem::exists(work / "missing"));
  EXPECT_TRUE(std::filesystem::is_empty(read_only));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  ::chmod(read_only.c_str(), 0700);

  // Standard output whose reader leaves early (a pager, head) ends the program quietly, as
  // it ends other tools; its standard error is the shell's.
  const test::ProcessResult head = test::run_process(
      "/bin/sh", {"-c", "\"$0\" history --limit 100000 | head -c 16 >/dev/null", kestrova},
      options);
  EXPECT_EQ(head.status, 0);
  EXPECT_EQ(head.err, "");
}

}  // namespace
}  // namespace kestrova
