// The `diagnostics` and `email` sub-commands as whole processes.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <thread>

#include "kestrova/text/json_forms.hpp"
#include "kestrova/text/timestamps.hpp"
#include "testkit/opener.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::ProcessResult;

class SupportCommandsTest : public ::testing::Test {
 protected:
  SupportCommandsTest() {
    // A stand-in opener that records each address on a line of its own.
    const auto bin = sandbox.home() / "bin";
    record = test::install_recording_opener(bin);
    env = sandbox.child_env();
    env["PATH"] = bin.string() + ":/usr/bin:/bin";
  }

  ProcessResult kestrova(const std::vector<std::string>& args,
                         std::optional<std::filesystem::path> cwd = std::nullopt) {
    test::ProcessOptions options;
    options.env = env;
    options.cwd = cwd;
    return test::run_process(test::built_program("kestrova"), args, options);
  }

  std::vector<std::string> recorded(std::size_t count) {
    for (int i = 0; i < 300; ++i) {
      if (std::filesystem::exists(record)) {
        const std::string text = test::slurp(record);
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::vector<std::string> lines;
    if (!std::filesystem::exists(record)) return lines;
    std::istringstream in(test::slurp(record));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  test::Sandbox sandbox;
  std::filesystem::path record;
  std::map<std::string, std::optional<std::string>> env;
};

TEST_F(SupportCommandsTest, DiagnosticsPrintsTheGivenPathAsItIs) {
  test::TempDir work;
  const ProcessResult r = kestrova({"diagnostics", "--output", "pkg.zip"}, work.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pkg.zip\n");
  EXPECT_TRUE(std::filesystem::exists(work.path() / "pkg.zip"));

  const ProcessResult failed =
      kestrova({"diagnostics", "--output", "no/such/pkg.zip"}, work.path());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with("Error: ")) << failed.err;
}

TEST_F(SupportCommandsTest, DiagnosticsIntoAPipeWritesThePackageStraight) {
  // A link to the process's own standard output, as /dev/stdout is (a pipe here).
  const auto out_link = sandbox.home() / "stdout";
  std::filesystem::create_symlink("/proc/self/fd/1", out_link);
  const ProcessResult r = kestrova({"diagnostics", "--output", out_link.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string printed = out_link.string() + "\n";
  ASSERT_TRUE(r.out.ends_with(printed)) << r.out;
  EXPECT_TRUE(std::filesystem::is_symlink(out_link));
  const std::filesystem::path package = sandbox.home() / "received.zip";
  test::spit(package, r.out.substr(0, r.out.size() - printed.size()));
  const ProcessResult py = test::run_process(
      "/usr/bin/python3",
      {"-c", "import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).namelist()[0])",
       package.string()});
  EXPECT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out, "system.json\n");
}

TEST_F(SupportCommandsTest, AKilledPackageLeavesATemporaryFileThatTheNextPackageRemoves) {
  ASSERT_EQ(kestrova({"--version"}).status, 0);
  // Tails of random letters, which do not compress, so that writing the package takes a
  // moment.
  std::mt19937 random(20240501);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string lines;
  while (lines.size() < 600000) {
    std::string text(200, ' ');
    for (char& c : text) c = static_cast<char>(letter(random));
    lines += "{\"detail\":\"" + text + "\"}\n";
  }
  test::spit(sandbox.data_dir() / "history.jsonl", lines);
  test::spit(sandbox.data_dir() / "client.log.jsonl", lines);

  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, sandbox.data_dir().c_str(), IN_CREATE), 0);
  // The first file that a package's writer creates: its temporary file.
  const auto next_created = [watch]() -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    alignas(inotify_event) char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? event->name : "";
        if (name.find("diagnose-") != std::string::npos) return name;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return {};
  };
  test::ProcessOptions options;
  options.env = env;
  std::string left;
  for (int round = 0; round < 20 && left.empty(); ++round) {
    test::Child child(test::built_program("kestrova"), {"diagnostics"}, options);
    const std::string created = next_created();
    ASSERT_FALSE(created.empty()) << "the package's writer created no file";
    // Stopped before its rename, the writer is killed and leaves its temporary file.
    child.send_signal(SIGSTOP);
    if (std::filesystem::exists(sandbox.data_dir() / created)) left = created;
    child.send_signal(SIGKILL);
    child.wait(10s);
  }
  ::close(watch);
  ASSERT_FALSE(left.empty()) << "no round stopped the writer before its rename";
  EXPECT_TRUE(
      std::regex_match(left, std::regex(R"(\.diagnose-\d{8}-\d{6}\.zip\.[a-z0-9]{8}\.part)")))
      << left;
  ASSERT_TRUE(std::filesystem::exists(sandbox.data_dir() / left));

  // The next package, of another second or the same, takes it away.
  ASSERT_EQ(kestrova({"diagnostics"}).status, 0);
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.data_dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".tmp")) << "left-over " << name;
  }
}

TEST_F(SupportCommandsTest, DefaultNameIsLocalTimeWhileCreatedAtIsUtc) {
  env["TZ"] = "XST-3";  // three hours east of UTC, no time-zone data needed
  const ProcessResult r = kestrova({"diagnostics"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  const std::string printed = r.out;
  ASSERT_TRUE(std::regex_match(printed, m, std::regex(R"((.*)/diagnose-(\d{8})-(\d{6})\.zip\n)")))
      << printed;
  EXPECT_EQ(m[1].str(), sandbox.data_dir().string());
  const std::string local = m[2].str() + "T" + m[3].str();

  // Python reads the archive: the created_at member and the entries' time stamps.
  const ProcessResult py = test::run_process(
      "/usr/bin/python3",
      {"-c",
       "import json, sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "s = json.loads(z.read('system.json'))\n"
       "print(s['created_at'])\n"
       "print('%04d%02d%02dT%02d%02d%02d' % z.getinfo('system.json').date_time)\n",
       printed.substr(0, printed.size() - 1)});
  ASSERT_EQ(py.status, 0) << py.err;
  std::istringstream lines(py.out);
  std::string created_at;
  std::string stamped;
  std::getline(lines, created_at);
  std::getline(lines, stamped);

  const auto seconds = [](const std::string& compact) {  // YYYYMMDDTHHMMSS, read as UTC
    const std::string iso = compact.substr(0, 4) + "-" + compact.substr(4, 2) + "-" +
                            compact.substr(6, 2) + "T" + compact.substr(9, 2) + ":" +
                            compact.substr(11, 2) + ":" + compact.substr(13, 2) + "+00:00";
    return parse_iso8601(iso).value_or(0);
  };
  const double utc = parse_iso8601(created_at).value_or(0);
  ASSERT_GT(utc, 0) << created_at;
  EXPECT_NEAR(seconds(local) - utc, 3 * 3600, 1) << local << " against " << created_at;
  // ZIP time stamps count in steps of two seconds.
  EXPECT_NEAR(seconds(stamped), seconds(local), 2) << stamped << " against " << local;
}

TEST_F(SupportCommandsTest, EmailOpensDraftAndFolderAndPrintsThePackage) {
  kestrova({"language", "de"});
  const ProcessResult r = kestrova({"email"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with(".zip\n")) << r.out;
  const std::filesystem::path package = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(package.parent_path(), sandbox.data_dir());
  EXPECT_TRUE(std::filesystem::exists(package));

  const std::vector<std::string> opened = recorded(2);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], "file://" + sandbox.data_dir().string());
  EXPECT_TRUE(opened[1].starts_with(
      "mailto:support@tarnwick.example?subject=Kestrova%200.1.7%20%E2%80%93%20Fehlermeldung"
      "&body=Bitte%20beschreiben%20Sie%20das%20Problem%20hier.%0A%0AVom%20Client%20automatisch"
      "%20ermittelte%20Systemdaten%3A%0Aapplication_version%3A%200.1.7%0Aoperating_system%3A%20"
      "Linux%0A"))
      << opened[1];
  EXPECT_EQ(opened[1].find('+'), std::string::npos);

  const std::string log = test::slurp(sandbox.data_dir() / "client.log.jsonl");
  EXPECT_NE(log.find("\"event\":\"error_email_opened\",\"diagnostics\":\"" +
                     package.filename().string() + "\"}"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace kestrova
