// The Windows platform layer and the config text form, run under Wine by
// scripts/test_windows.sh. Each test works in a folder of its own under the temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "kestrova/core/state/files.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/url_encoding.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("kestrova-test-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST(WindowsText, ConfigFileHasCrLfLineEndsAndEscapedTextsStay) {
  const Json value = Json::parse(R"({"a": "line\nbreak", "b": [1, 2]})");
  const std::string text = config_file_text(value);
  EXPECT_EQ(text, "{\r\n  \"a\": \"line\\nbreak\",\r\n  \"b\": [\r\n    1,\r\n    2\r\n  ]\r\n}");
  EXPECT_EQ(std::string(platform::native_line_end()), "\r\n");
}

TEST_F(WindowsFiles, ReplaceAndUpdateAtomically) {
  const fs::path path = dir_ / "config.json";
  const fs::path temp = dir_ / "config.json.tmp";
  platform::replace_file_atomically(path, temp, "first");
  EXPECT_EQ(platform::read_file(path, 1024), "first");
  platform::replace_file_atomically(path, temp, "second, longer");
  EXPECT_EQ(platform::read_file(path, 1024), "second, longer");
  EXPECT_FALSE(fs::exists(temp));

  // `make` sees the current content; returning nothing leaves the file alone.
  std::optional<std::string> seen;
  EXPECT_FALSE(platform::update_file_atomically(path, temp, 1024, [&](const auto& current) {
    seen = current;
    return std::optional<std::string>();
  }));
  EXPECT_EQ(seen, "second, longer");
  EXPECT_TRUE(platform::update_file_atomically(
      dir_ / "new.json", dir_ / "new.json.tmp", 1024,
      [&](const auto& current) { return std::optional<std::string>(current ? "had" : "none"); }));
  EXPECT_EQ(platform::read_file(dir_ / "new.json", 1024), "none");
}

TEST_F(WindowsFiles, ReadsOnlyARegularFileUpToItsBound) {
  const fs::path path = dir_ / "config.json";
  platform::replace_file_atomically(path, dir_ / "config.json.tmp", "12345");
  EXPECT_EQ(platform::read_file(path, 5), "12345");
  struct Case {
    fs::path path;
    std::size_t bound;
    std::error_code code;
  };
  const Case cases[] = {
      {path, 4, std::make_error_code(std::errc::file_too_large)},
      {dir_, 100, std::make_error_code(std::errc::is_a_directory)},
      {"NUL", 100, platform::not_regular_file_error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      platform::read_file(c.path, c.bound);
      ADD_FAILURE() << "read as a file";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

TEST_F(WindowsFiles, AppendLineEndsACutLineFirst) {
  const fs::path path = dir_ / "history.jsonl";
  platform::append_line(path, "{\"a\":1}\r\n");
  platform::append_line(path, "{\"b\":2}\r\n");
  EXPECT_EQ(platform::read_file(path, 1024), "{\"a\":1}\r\n{\"b\":2}\r\n");
  platform::replace_file_atomically(path, dir_ / "h.tmp", "{\"cut");
  platform::append_line(path, "{\"c\":3}\r\n");
  EXPECT_EQ(platform::read_file(path, 1024), "{\"cut\r\n{\"c\":3}\r\n");
}

TEST_F(WindowsFiles, FollowLinksTellsWhatAPathToWriteLeadsToAndADeviceIsWrittenStraight) {
  const fs::path file = dir_ / "a.csv";
  platform::replace_file_atomically(file, dir_ / "a.tmp", "x");
  struct Case {
    fs::path path;
    platform::PathKind kind;
  };
  for (const Case& c :
       {Case{file, platform::PathKind::regular}, Case{dir_, platform::PathKind::folder},
        Case{dir_ / "none.csv", platform::PathKind::missing},
        Case{"NUL", platform::PathKind::other}}) {
    const platform::FollowedPath followed = platform::follow_links(c.path);
    EXPECT_EQ(followed.kind, c.kind) << c.path;
    EXPECT_EQ(followed.path, c.path);
  }
  platform::StreamFile device("NUL");
  device.write("nothing to keep");
  device.close();
  EXPECT_THROW(platform::StreamFile(dir_ / "none.csv"), std::system_error);
}

TEST_F(WindowsFiles, ReplacementFileCommitsOrLeavesTheOldContent) {
  const fs::path path = dir_ / "export.csv";
  platform::replace_file_atomically(path, dir_ / "x.tmp", "old");
  {
    platform::ReplacementFile dropped(path, false);
    dropped.write("never");
    EXPECT_TRUE(fs::exists(dropped.temp_path()));
  }
  EXPECT_EQ(platform::read_file(path, 1024), "old");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  platform::ReplacementFile file(path, true);
  const fs::path temp = file.temp_path();
  EXPECT_EQ(temp.filename().string().rfind(".export.csv.", 0), 0u);
  file.write("new ");
  file.write("content");
  file.commit();
  EXPECT_EQ(platform::read_file(path, 1024), "new content");
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(WindowsFiles, LockFileIsExclusive) {
  const fs::path path = dir_ / "tray.lock";
  const std::optional<std::intptr_t> first = platform::lock_file_exclusive(path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(platform::lock_file_exclusive(path));
  platform::unlock_file(*first);
  const std::optional<std::intptr_t> again = platform::lock_file_exclusive(path);
  ASSERT_TRUE(again);
  platform::unlock_file(*again);
}

TEST(WindowsPlatform, InstanceMutexExistsOnce) {
  const std::wstring name = L"Local\\KestrovaTest-" + std::to_wstring(std::random_device()());
  const std::optional<std::intptr_t> first = platform::create_instance_mutex(name);
  ASSERT_TRUE(first);
  EXPECT_FALSE(platform::create_instance_mutex(name));
  platform::close_instance_mutex(*first);
  const std::optional<std::intptr_t> again = platform::create_instance_mutex(name);
  ASSERT_TRUE(again);
  platform::close_instance_mutex(*again);
}

TEST(WindowsPlatform, RegistryValueRoundTrip) {
  const std::string name = "KestrovaTest" + std::to_string(std::random_device()());
  EXPECT_FALSE(platform::registry_read_value(name));
  platform::registry_write_value(name, "Grüße 1");
  EXPECT_EQ(platform::registry_read_value(name), "Grüße 1");
}

TEST(WindowsPlatform, SystemFacts) {
  EXPECT_EQ(platform::system_name(), "Windows");
  EXPECT_EQ(platform::system_family(), platform::SystemFamily::windows);
  const platform::SystemDescription system = platform::describe_system();
  EXPECT_EQ(system.name, "Windows");
  EXPECT_FALSE(system.version.empty());
  EXPECT_EQ(system.machine, "AMD64");
  // Whatever the user's locale is, it has a name.
  EXPECT_TRUE(platform::ctype_locale_name());
  EXPECT_EQ(platform::executable_path().filename().string(), "kestrova_windows_tests.exe");
  const auto local = platform::env("LOCALAPPDATA");
  ASSERT_TRUE(local);
  EXPECT_EQ(platform::data_root(), fs::path(*local));
}

TEST(WindowsPlatform, RunProgramWaitsAndTimesOut) {
  EXPECT_EQ(platform::run_program("cmd.exe", {"/c", "exit 0"}, std::chrono::seconds(30)),
            platform::RunOutcome::finished);
  EXPECT_EQ(platform::run_program("kestrova-no-such-program.exe", {}, std::chrono::seconds(5)),
            platform::RunOutcome::not_started);
}

TEST(WindowsText, FileUrlsOfWindowsPaths) {
  EXPECT_EQ(file_url(fs::path(L"C:\\Users\\J\u00fcrgen \u00d6\\a#b.csv")),
            "file:///C:/Users/J%C3%BCrgen%20%C3%96/a%23b.csv");
  // A path without a drive gains the current one, its colon kept.
  const std::string rooted = file_url(fs::path(L"\\Users\\x.html"));
  EXPECT_EQ(rooted.rfind("file:///", 0), 0u) << rooted;
  EXPECT_EQ(rooted.substr(9, 1), ":") << rooted;
  EXPECT_EQ(rooted.substr(10), "/Users/x.html");
}

TEST_F(WindowsFiles, FileNamesFromUtf8KeepEveryCharacter) {
  // Letters outside the ANSI code page, and one beyond the 16-bit range (a surrogate pair).
  const std::string name = "\u0141\u00f3d\u017a-\u03a9-\U0001F6F0.txt";
  const fs::path path = platform::path_from_utf8(dir_.string() + "\\" + name);
  platform::replace_file_atomically(path, dir_ / "x.tmp", "content");
  std::vector<std::wstring> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::wstring>{L"\u0141\u00f3d\u017a-\u03a9-\U0001F6F0.txt"});
  EXPECT_EQ(platform::read_file(path, 1024), "content");
  EXPECT_EQ(path.filename().string(), name);  // and back as the same UTF-8 text
}

TEST(WindowsPlatform, OpenUrlRefusesOptions) {
  EXPECT_THROW(platform::open_url("-h"), std::invalid_argument);
  EXPECT_THROW(platform::open_url(""), std::invalid_argument);
}

}  // namespace
}  // namespace kestrova
