// The ZIP writer, its archives read back with Python's zipfile module: the entries in their
// order with their names, contents and local time stamps, each deflated at the default level;
// and the limits of the format it refuses.
#include "kestrova/core/support/zip_archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/json_forms.hpp"
#include "testkit/process.hpp"
#include "testkit/sandbox.hpp"
#include "testkit/zip_entries.hpp"

namespace kestrova {
namespace {

// 2024-05-01 14:03:02 UTC: an even second, which the ZIP time stamp keeps exactly.
constexpr std::time_t kEven = 1714572182;

struct Written {
  std::string name;
  std::string content;
  std::time_t stamp;
};

// The archive of `entries`, read back; the contents are in `dir`.
Json written_and_read(const std::vector<Written>& entries, const test::TempDir& dir) {
  ZipArchive archive(dir.path() / "a.zip");
  for (const Written& e : entries) archive.add(e.name, e.content, e.stamp);
  test::spit(dir.path() / "a.zip", archive.finish());
  return test::zip_entries(dir.path() / "a.zip", dir.path());
}

Json local_date_time(std::time_t stamp) {
  const std::tm local = platform::local_time(stamp);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     local.tm_sec};
}

TEST(ZipArchiveTest, EntriesReadBackInTheirOrderWithTheirNamesContentsAndStamps) {
  std::mt19937 random(7);
  std::string noise(3 << 20, '\0');  // incompressible: deflate stores it in blocks
  for (char& c : noise) c = static_cast<char>(random());
  // Text of few words, where the levels' searches for matches find different lengths.
  const std::vector<std::string> words = {"{\"n\":", "alpha", "beta", "}\n", " ", "\"d\":"};
  std::string text;
  while (text.size() < 100000) text += words[random() % words.size()];
  const std::vector<Written> entries = {
      {"system.json", "{\"a\": \"b\u00fc\"}", kEven},
      {"empty.txt", "", kEven},
      {"noise.bin", noise, kEven},
      {"nul\u00e4.bin", std::string("a\0b\r\n\xff", 6), kEven + 1},
      {"dir/\u65e5\u672c.txt", text, kEven},
      {"old.txt", "before 1980", 0},
  };
  const test::TempDir dir;
  const Json read = written_and_read(entries, dir);
  EXPECT_TRUE(read["bad"].is_null()) << read["bad"];
  ASSERT_EQ(read["entries"].size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Written& e = entries[i];
    const Json& got = read["entries"][i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(got["name"], e.name);
    EXPECT_EQ(test::slurp(dir.path() / std::to_string(i)), e.content);
    EXPECT_EQ(got["size"], e.content.size());
    EXPECT_EQ(got["method"], 8) << "deflated";
    EXPECT_EQ(got["default_level"], true) << "deflated at the default level";
    // Only a name outside ASCII is marked as UTF-8; nothing else is set.
    const bool ascii = std::all_of(e.name.begin(), e.name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    EXPECT_EQ(got["flags"], ascii ? 0 : 0x800);
  }
  // MS-DOS time stamps: local time in steps of two seconds (an odd second is rounded down),
  // nothing before 1980.
  EXPECT_EQ(read["entries"][0]["date_time"], local_date_time(kEven));
  EXPECT_EQ(read["entries"][3]["date_time"], local_date_time(kEven));
  EXPECT_EQ(read["entries"][5]["date_time"], (Json{1980, 1, 1, 0, 0, 0}));
}

TEST(ZipArchiveTest, AnArchiveWithoutEntriesIsReadAsEmpty) {
  const test::TempDir dir;
  const Json read = written_and_read({}, dir);
  EXPECT_TRUE(read["bad"].is_null());
  EXPECT_EQ(read["entries"], Json::array());
}

// What the format cannot hold without its 64-bit extension is refused with the archive's
// path: a name over 65535 bytes, more than 65535 entries.
TEST(ZipArchiveTest, WhatTheFormatCannotHoldIsRefusedNamingTheArchive) {
  const std::filesystem::path path = "/data/p.zip";
  ZipArchive archive(path);
  try {
    archive.add(std::string(0x10000, 'n'), "x", kEven);
    ADD_FAILURE() << "a name of 65536 bytes was taken";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write /data/p.zip: an entry is too large");
  }
  archive.add(std::string(0xffff, 'n'), "x", kEven);
  for (int i = 1; i < 0x10000; ++i) archive.add("e", "", kEven);
  try {
    archive.finish();
    ADD_FAILURE() << "65536 entries were taken";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write /data/p.zip: too many entries");
  }
}

}  // namespace
}  // namespace kestrova
