// The data directory's files under failure: appends that a failed or short write, a line
// cut short earlier or a full disk cannot break; archives and pages that replace the old
// file only when they are whole; the modes of what is written.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "kestrova/core/client.hpp"
#include "kestrova/core/state/files.hpp"
#include "kestrova/core/state/output_file.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/platform/posix_internal.hpp"
#include "testkit/fakes.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::slurp;
using test::spit;

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Puts a write of its own in the place of write(2) for one test.
class WriteFault {
 public:
  explicit WriteFault(platform::WriteFunction f) : previous_(platform::replace_write_function(f)) {}
  ~WriteFault() { platform::replace_write_function(previous_); }
  WriteFault(const WriteFault&) = delete;
  WriteFault& operator=(const WriteFault&) = delete;

 private:
  platform::WriteFunction previous_;
};

ssize_t half_write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size / 2);  // a disk that fills up in the middle
}

ssize_t failed_write(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}

TEST(AppendTest, AFailedOrShortWriteLeavesNoPieceOfTheLine) {
  test::TempDir dir;
  const auto path = dir.path() / "history.jsonl";
  append_jsonl(path, Json{{"n", 1}});
  const std::string before = slurp(path);
  for (platform::WriteFunction fault : {&half_write, &failed_write}) {
    {
      const WriteFault injected(fault);
      try {
        append_jsonl(path, Json{{"n", 2}, {"detail", std::string(200, 'x')}});
        ADD_FAILURE() << "the failed append passed as done";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
        EXPECT_NE(std::string(e.what()).find("history.jsonl"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(slurp(path), before);
  }
  append_jsonl(path, Json{{"n", 3}});
  EXPECT_EQ(slurp(path), "{\"n\":1}\n{\"n\":3}\n");
}

TEST(AppendTest, ALineCutShortEarlierIsEndedBeforeTheNextRecord) {
  test::TempDir dir;
  const auto path = dir.path() / "client.log.jsonl";
  spit(path, "{\"n\":1}\n{\"n\":2,\"det");  // a power loss in the middle of a record
  append_jsonl(path, Json{{"n", 3}});
  append_jsonl(path, Json{{"n", 4}});
  EXPECT_EQ(slurp(path), "{\"n\":1}\n{\"n\":2,\"det\n{\"n\":3}\n{\"n\":4}\n");
}

TEST(AppendTest, AppendersAtOnceEndTheCutLineOnceAndKeepEveryLineWhole) {
  test::TempDir dir;
  const auto path = dir.path() / "history.jsonl";
  spit(path, "{\"cut\":");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&path, t] {
      for (int i = 0; i < 100; ++i) append_jsonl(path, Json{{"t", t}, {"i", i}});
    });
  }
  for (auto& thread : threads) thread.join();
  const std::vector<std::string> lines = lines_of(slurp(path));
  ASSERT_EQ(lines.size(), 401u);
  EXPECT_EQ(lines.front(), "{\"cut\":");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(Json::accept(lines[i])) << lines[i];
  }
}

TEST(ReplacementTest, AnUnfinishedFileLeavesTheOldOneAndIsRemoved) {
  test::TempDir dir;
  const auto path = dir.path() / "meldearchiv.csv";
  spit(path, "old and whole");
  {
    OutputFile file(path);
    file.write("new but never closed");
  }
  EXPECT_EQ(slurp(path), "old and whole");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"meldearchiv.csv"});
}

TEST(ReplacementTest, AFailureNamesTheFileAndNotItsTemporaryFile) {
  test::TempDir dir;
  spit(dir.path() / "file", "in the place of a folder");
  const auto in_file = dir.path() / "file" / "meldearchiv.csv";
  const auto config = dir.path() / "config.json";
  std::filesystem::create_directory(dir.path() / "config.json.tmp");
  struct Case {
    const char* name;
    std::filesystem::path target;
    std::function<void()> write;
    int cause;
  };
  const Case cases[] = {
      {"replacement", in_file, [&] { platform::ReplacementFile file(in_file, true); }, ENOTDIR},
      {"page", in_file, [&] { write_whole_file(in_file, "<html>"); }, ENOTDIR},
      {"configuration", config,
       [&] { platform::replace_file_atomically(config, dir.path() / "config.json.tmp", "{}"); },
       EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.write();
      ADD_FAILURE() << "written";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.cause);
      EXPECT_EQ(std::string(e.what()),
                "cannot write " + c.target.string() + ": " + std::strerror(c.cause));
    }
  }
}

TEST(ReplacementTest, LeftOversOfKilledWritersGoWithTheNextWriteButLiveOnesStay) {
  test::TempDir dir;
  const auto path = dir.path() / "meldehistorie.html";
  const auto abandoned = dir.path() / ".meldehistorie.html.k1ll3d00.part";
  const auto other_file = dir.path() / ".meldehistorie-2.html.k1ll3d00.part";
  spit(abandoned, "<html>half");
  spit(other_file, "<html>half");
  platform::ReplacementFile live(path, true);  // another writer, still at work
  live.write("<html>");
  write_whole_file(path, "<html>whole</html>");
  EXPECT_EQ(slurp(path), "<html>whole</html>");
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_TRUE(std::filesystem::exists(live.temp_path()));
  EXPECT_TRUE(std::filesystem::exists(other_file)) << "a left-over of another file";
  EXPECT_TRUE(live.temp_path().filename().string().ends_with(".part"));
  live.commit();
  EXPECT_EQ(slurp(path), "<html>");
}

TEST(ReplacementTest, RebuiltFilesLeaveLeftOversToOneCleaningOfTheFolder) {
  test::TempDir dir;
  const auto page = dir.path() / "meldehistorie-2.html";
  const auto abandoned = dir.path() / ".meldehistorie-2.html.k1ll3d00.part";
  const auto other_file = dir.path() / ".meldehistorie-3.html.k1ll3d00.part";
  spit(abandoned, "<html>half");
  spit(other_file, "<html>half");
  platform::ReplacementFile live(dir.path() / "meldehistorie.html", true);  // still at work
  write_whole_file(page, "<html>2</html>", platform::Durability::rebuilt);
  EXPECT_EQ(slurp(page), "<html>2</html>");
  EXPECT_TRUE(std::filesystem::exists(abandoned)) << "a rebuilt file's commit does not look";
  platform::remove_abandoned_parts(dir.path());
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_FALSE(std::filesystem::exists(other_file));
  EXPECT_TRUE(std::filesystem::exists(live.temp_path()));
  EXPECT_TRUE(std::filesystem::exists(page));
}

TEST(ReplacementTest, DataDirectoryFilesAreTheOwnersOnlyAndOutputElsewhereFollowsTheUmask) {
  test::Sandbox sandbox;
  const mode_t old = ::umask(0);
  Client client;
  append_jsonl(client.history_path(),
               Json{{"checked_at", "2024-05-01T12:00:00+00:00"}, {"status", "up"}});
  const std::filesystem::path elsewhere = sandbox.home() / "shared" / "archive.csv";
  std::filesystem::create_directories(elsewhere.parent_path());
  const std::filesystem::path exported = client.export_history("csv", elsewhere);
  ::umask(022);
  const std::filesystem::path exported_022 =
      client.export_history("txt", sandbox.home() / "shared" / "archive.txt");
  const std::filesystem::path into_data = client.export_history("txt", client.root() / "x.txt");
  ::umask(0);
  const std::filesystem::path first_page = client.open_history();
  const std::filesystem::path guide = client.open_help();
  const std::filesystem::path about = client.open_about();
  ::umask(old);
  for (const auto& path :
       {client.root() / "meldearchiv.csv", client.root() / "meldearchiv.txt", first_page, guide,
        about, into_data, client.history_path(), client.log_path()}) {
    EXPECT_EQ(mode_of(path), 0600u) << path;
  }
  EXPECT_EQ(mode_of(exported), 0666u);
  EXPECT_EQ(mode_of(exported_022), 0644u);
}

// --- Paths that the user chose (--output): links followed, FIFOs and devices written straight.

// The two writers of such a path, and how a whole file of each begins.
struct ChosenWriter {
  const char* name;
  std::function<void(Client&, const std::filesystem::path&)> write;
  std::string begins;
};

std::vector<ChosenWriter> chosen_writers() {
  return {{"export-history",
           [](Client& c, const std::filesystem::path& p) { c.export_history("csv", p); },
           "\xEF\xBB\xBF"
           "checked_at,"},
          {"diagnostics", [](Client& c, const std::filesystem::path& p) { c.diagnostics(p); },
           std::string("PK\x03\x04", 4)}};
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ChosenTargetTest : public ::testing::Test {
 protected:
  ChosenTargetTest() {
    append_jsonl(client->history_path(),
                 Json{{"checked_at", "2024-05-01T12:00:00+00:00"}, {"status", "up"}});
  }

  test::Sandbox sandbox;
  // A clock that stands still, so that two packages of the same data are the same bytes.
  std::unique_ptr<Client> client =
      std::make_unique<Client>(Connections{.clock = std::make_shared<test::FakeClock>()});
};

TEST_F(ChosenTargetTest, LinksAreFollowedAndWhatTheyLeadToIsReplacedInItsOwnFolder) {
  const auto links = sandbox.home() / "links";
  const auto files = sandbox.home() / "files";
  for (const ChosenWriter& writer : chosen_writers()) {
    SCOPED_TRACE(writer.name);
    for (const auto& folder : {links, files}) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
    }
    std::filesystem::create_symlink("../files/real", links / "relative");
    std::filesystem::create_symlink("relative", links / "chain");
    std::filesystem::create_symlink(files / "new", links / "dangling");
    std::filesystem::create_symlink("loop", links / "loop");
    for (const char* link : {"relative", "chain"}) {
      spit(files / "real", "old");
      writer.write(*client, links / link);
      EXPECT_TRUE(slurp(files / "real").starts_with(writer.begins)) << link;
    }
    writer.write(*client, links / "dangling");
    EXPECT_TRUE(slurp(files / "new").starts_with(writer.begins));
    EXPECT_THROW(writer.write(*client, links / "loop"), std::system_error);

    // The links stay as they were, and no temporary file is left in either folder.
    EXPECT_EQ(std::filesystem::read_symlink(links / "relative"), "../files/real");
    EXPECT_EQ(std::filesystem::read_symlink(links / "chain"), "relative");
    EXPECT_EQ(std::filesystem::read_symlink(links / "dangling"), files / "new");
    EXPECT_EQ(std::filesystem::read_symlink(links / "loop"), "loop");
    EXPECT_EQ(names_in(links), (std::vector<std::string>{"chain", "dangling", "loop", "relative"}));
    EXPECT_EQ(names_in(files), (std::vector<std::string>{"new", "real"}));
  }
}

TEST_F(ChosenTargetTest, AFifoOrADeviceIsWrittenStraightAndStaysWhatItWas) {
  const auto fifo = sandbox.home() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const auto null_device = sandbox.home() / "null";
  std::filesystem::create_symlink("/dev/null", null_device);
  for (const ChosenWriter& writer : chosen_writers()) {
    SCOPED_TRACE(writer.name);
    writer.write(*client, sandbox.home() / "plain");
    const std::string whole = slurp(sandbox.home() / "plain");
    ASSERT_TRUE(whole.starts_with(writer.begins));

    // The reader opens the FIFO after the writer has begun to wait for it.
    std::string received;
    std::thread reader([&] {
      std::this_thread::sleep_for(200ms);
      received = slurp(fifo);
    });
    writer.write(*client, fifo);
    reader.join();
    EXPECT_EQ(received, whole);
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(fifo)));

    writer.write(*client, null_device);
    EXPECT_EQ(std::filesystem::read_symlink(null_device), "/dev/null");
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    EXPECT_EQ(names_in(sandbox.home()),
              (std::vector<std::string>{"fifo", "null", "plain", "state"}));
  }
}

// --- The programs as processes.

// A history of `records` lines and a big enough size that an export takes a while.
void write_history(const std::filesystem::path& path, int records) {
  std::string text;
  for (int i = 0; i < records; ++i) {
    text += to_jsonl(Json{{"checked_at", "2024-05-01T12:00:00+00:00"},
                          {"status", i % 3 == 0 ? "down" : "up"},
                          {"latency_ms", i},
                          {"http_status", 200},
                          {"error_detail", "a detail, with a comma and \"quotes\""},
                          {"server_response", {{"ok", true}, {"n", i}}}}) +
            "\n";
  }
  spit(path, text);
}

TEST(ExportKillTest, AKilledExportLeavesTheEarlierArchiveWhole) {
  test::Sandbox sandbox;
  test::ProcessOptions options;
  options.env = sandbox.child_env();
  // A whole export of this history takes a good part of a minute in the sanitizer build.
  options.timeout = std::chrono::minutes(5);
  ASSERT_EQ(test::run_process(test::built_program("kestrova"), {"--version"}, options).status, 0);
  const auto archive = sandbox.data_dir() / "meldearchiv.csv";
  write_history(sandbox.data_dir() / "history.jsonl", 200000);
  const test::ProcessResult first =
      test::run_process(test::built_program("kestrova"), {"export-history", "csv"}, options);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string whole = slurp(archive);
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> delay_ms(0, 150);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    test::Child child(test::built_program("kestrova"), {"export-history", "csv"}, options);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    child.send_signal(SIGKILL);
    child.wait(30s);
    ASSERT_EQ(slurp(archive), whole) << "the archive is not the whole earlier one";
  }
  const test::ProcessResult last =
      test::run_process(test::built_program("kestrova"), {"export-history", "csv"}, options);
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(slurp(archive), whole);
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.data_dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".part")) << "left-over " << name;
  }
}

// A small file system of its own (tmpfs), mounted for one test; needs the right to mount.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::filesystem::path& at) : at_(at) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// Writes zeros to `path` until the file system is full.
void fill_up(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, '\0');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

TEST(FullDiskTest, AFullDiskFailsTheCommandAndCostsNoRecordOfTheLog) {
  test::Sandbox sandbox;
  const SmallFileSystem small(sandbox.home() / "state");
  if (!small.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                 << "); the full-disk case needs root";
  }
  test::ProcessOptions options;
  options.env = sandbox.child_env();
  const auto kestrova = test::built_program("kestrova");
  ASSERT_EQ(test::run_process(kestrova, {"language", "en"}, options).status, 0);
  const auto log = sandbox.data_dir() / "client.log.jsonl";
  // The log ends 30 bytes before the end of its last page, so that the next record finds
  // room for its beginning only.
  std::string padding = to_jsonl(Json{{"time", "2024-05-01T12:00:00+00:00"}, {"event", "x"}});
  padding += "\n";
  std::string text;
  while (text.size() + padding.size() < 2 * 4096 - 30) text += padding;
  text += std::string(2 * 4096 - 30 - text.size() - 1, ' ') + "\n";
  spit(log, text);
  fill_up(sandbox.data_dir() / "filler");

  const auto archive = sandbox.home() / "archive.txt";  // outside the full file system
  const test::ProcessResult full =
      test::run_process(kestrova, {"export-history", "txt", "--output", archive.string()}, options);
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  EXPECT_EQ(slurp(log), text) << "the failed append left a piece of its record";
  // Reading commands still work on the full disk.
  const test::ProcessResult version = test::run_process(kestrova, {"--version"}, options);
  EXPECT_EQ(version.status, 0) << version.err;

  std::filesystem::remove(sandbox.data_dir() / "filler");
  const test::ProcessResult freed =
      test::run_process(kestrova, {"export-history", "txt", "--output", archive.string()}, options);
  EXPECT_EQ(freed.status, 0) << freed.err;
  const std::vector<std::string> lines = lines_of(slurp(log));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Json::parse(lines.back())["event"], "history_exported");
}

}  // namespace
}  // namespace kestrova
