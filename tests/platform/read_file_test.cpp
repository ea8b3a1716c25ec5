// Reading whole files: only a regular file, up to a bound, and never a wait in open().
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "kestrova/platform/platform.hpp"
#include "testkit/file_kinds.hpp"
#include "testkit/process.hpp"

namespace kestrova {
namespace {

using test::FileKindCase;

TEST(ReadFile, TakesARegularFileUpToItsBound) {
  test::TempDir dir;
  const auto path = dir.path() / "file";
  // Through a link as well: it is what the link leads to that counts.
  const auto link = dir.path() / "link";
  std::filesystem::create_symlink(path, link);
  for (const std::string& content :
       {std::string(), std::string("12345"), std::string(200000, 'x')}) {
    SCOPED_TRACE(content.size());
    test::spit(path, content);
    EXPECT_EQ(platform::read_file(path, content.size()), content);
    EXPECT_EQ(platform::read_file_if_exists(link, content.size() + 1), content);
    if (content.empty()) continue;
    try {
      platform::read_file(link, content.size() - 1);
      ADD_FAILURE() << "a file beyond its bound was read";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_too_large);
      EXPECT_EQ(std::string(e.what()), "cannot read " + link.string() + ": " + e.code().message());
    }
  }
  std::filesystem::remove(path);
  EXPECT_EQ(platform::read_file_if_exists(dir.path() / "missing", 10), std::nullopt);
  // A link that leads nowhere is something of that name, which cannot be opened.
  try {
    platform::read_file_if_exists(link, 10);
    ADD_FAILURE() << "a dangling link was read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

TEST(ReadFile, RefusesEveryOtherKindOfFileWithoutWaiting) {
  using Reading = void (*)(const std::filesystem::path&);
  const Reading readings[] = {
      [](const std::filesystem::path& p) { platform::read_file(p, 100); },
      [](const std::filesystem::path& p) {
        static_cast<void>(platform::read_file_if_exists(p, 100));
      },
      [](const std::filesystem::path& p) { const platform::FileReader in(p); },
  };
  test::TempDir dir;
  for (const FileKindCase& c : test::file_kind_cases()) {
    for (std::size_t i = 0; i < std::size(readings); ++i) {
      SCOPED_TRACE(c.name + " " + std::to_string(i));
      // A FIFO of its own for each reading: its writer lets one reader go.
      const test::OddFile odd(dir.path() / (c.name + std::to_string(i)), c.kind);
      try {
        readings[i](odd.path());
        ADD_FAILURE() << "read as a file";
      } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read " + odd.path().string() + ": " + c.reason);
      }
      EXPECT_TRUE(odd.unchanged());
    }
  }
}

}  // namespace
}  // namespace kestrova
