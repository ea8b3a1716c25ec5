// The system information record and the os-release rules.
#include <gtest/gtest.h>

#include "kestrova/core/support/system_info.hpp"
#include "testkit/file_kinds.hpp"
#include "testkit/process.hpp"

namespace kestrova {
namespace {

TEST(OsReleaseTest, DistributionFollowsTheFileAndItsDefaults) {
  struct Case {
    const char* name;
    const char* file;
    const char* distribution;
  };
  const Case cases[] = {
      {"pretty name wins",
       "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n"
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"no pretty name: the default Linux", "NAME=Fedora\nVERSION=\"39\"\n", "Linux"},
      {"empty pretty name: name and version", "PRETTY_NAME=\"\"\nNAME=Arch\nVERSION='2024 x'\n",
       "Arch 2024 x"},
      {"empty pretty name, no name: the default name", "PRETTY_NAME=\nVERSION=12\n", "Linux 12"},
      {"empty pretty name and version", "PRETTY_NAME=\nNAME=Gentoo\nVERSION=\n", "Gentoo"},
      {"empty pretty name, name empty", "PRETTY_NAME=\"\"\nNAME=\"\"\nVERSION=\"7\"\n", "7"},
      {"everything empty", "PRETTY_NAME=\"\"\nNAME=\"\"\n", "unknown"},
      {"empty file", "", "Linux"},
      {"comments, blanks, junk and CR LF",
       "# PRETTY_NAME=\"commented\"\r\n\r\n  \r\nnot a line\r\nBAD KEY=x\r\n"
       "PRETTY_NAME=\"Kept\"\r\n",
       "Kept"},
      {"escapes and single quotes", "PRETTY_NAME=\"A \\\"q\\\" \\$x \\\\ \\`y\\` \\n\"\n",
       "A \"q\" $x \\ `y` \\n"},
      {"single-quoted with a double quote", "PRETTY_NAME='Say \"hi\"'\n", "Say \"hi\""},
      {"unbalanced quote kept as it is", "PRETTY_NAME=\"Open\n", "\"Open"},
      {"last assignment wins", "PRETTY_NAME=One\nPRETTY_NAME=Two\n", "Two"},
      {"UTF-8 kept", "PRETTY_NAME=\"Dëbian ✓\"\n", "Dëbian ✓"},
      // Latin-1, a character cut short at the end, a surrogate: the record goes into JSON.
      {"bytes outside UTF-8 become U+FFFD", "PRETTY_NAME=\"Distribuci\xf3n \xed\xa0\x80 \xc3\"\n",
       "Distribuci\uFFFDn \uFFFD\uFFFD\uFFFD \uFFFD"},
      {"also in name and version",
       "NAME=M\xfcnchen\nVERSION=\xff"
       "1\nPRETTY_NAME=\n",
       "M\uFFFDnchen \uFFFD1"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::spit(dir.path() / "os-release", c.file);
    EXPECT_EQ(linux_distribution({dir.path() / "os-release"}), c.distribution);
  }
}

TEST(OsReleaseTest, FirstReadableFileIsUsed) {
  test::TempDir dir;
  const auto etc = dir.path() / "etc-os-release";
  const auto lib = dir.path() / "lib-os-release";
  test::spit(lib, "PRETTY_NAME=\"From lib\"\n");
  EXPECT_EQ(linux_distribution({etc, lib}), "From lib") << "missing first file";
  std::filesystem::create_directory(etc);
  EXPECT_EQ(linux_distribution({etc, lib}), "From lib") << "a folder is no readable file";
  for (const test::FileKindCase& c : test::file_kind_cases()) {
    const test::OddFile odd(dir.path() / c.name, c.kind);
    EXPECT_EQ(linux_distribution({odd.path(), lib}), "From lib") << c.name;
  }
  std::filesystem::remove(etc);
  test::spit(etc, "NAME=Etc\n");
  EXPECT_EQ(linux_distribution({etc, lib}), "Linux") << "the first readable file decides alone";
  EXPECT_EQ(linux_distribution({dir.path() / "a", dir.path() / "b"}), "unknown");
}

TEST(SystemInformationTest, KeysInOrderAndNoEmptyValue) {
  const SystemInformation record = system_information();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record) {
    keys.push_back(key);
    EXPECT_FALSE(value.empty()) << key;
  }
  // The suite runs on Linux.
  const std::vector<std::string> expected{
      "application_version",      "operating_system", "operating_system_release",
      "operating_system_version", "architecture",     "runtime_version",
      "linux_distribution"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(record[0].second, "0.1.7");
  EXPECT_EQ(record[1].second, "Linux");
  EXPECT_EQ(record[6].second, linux_distribution());
}

}  // namespace
}  // namespace kestrova
