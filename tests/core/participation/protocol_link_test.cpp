// kestrova: links: the generic URL split, the link rule, the desktop entry and its Exec
// quoting read back by a real desktop-entry parser.
#include "kestrova/core/participation/protocol_link.hpp"

#include <gtest/gtest.h>

#include "kestrova/core/base/errors.hpp"
#include "testkit/file_kinds.hpp"
#include "testkit/protocol_fixture.hpp"

namespace kestrova {
namespace {

using test::FakeServer;
using test::Reply;

TEST(SplitUrl, FollowsTheGenericSyntax) {
  const UrlParts a = split_url("KESTROVA://Map/anything?x=1#y");
  EXPECT_EQ(a.scheme, "KESTROVA");
  EXPECT_EQ(a.authority, "Map");
  EXPECT_EQ(a.path, "/anything");
  EXPECT_EQ(a.query, "x=1");
  EXPECT_EQ(a.fragment, "y");
  const UrlParts b = split_url("kestrova:map");
  EXPECT_EQ(b.scheme, "kestrova");
  EXPECT_FALSE(b.authority);
  EXPECT_EQ(b.path, "map");
  EXPECT_EQ(split_url("kestrova://user@map:8080?q").authority, "user@map:8080");
  EXPECT_EQ(split_url("kestrova://map#a?b").authority, "map");
  EXPECT_EQ(split_url("kestrova://map#a?b").query, std::nullopt);
  EXPECT_EQ(split_url("kestrova://").authority, "");
  EXPECT_FALSE(split_url("1x://map").scheme);  // a scheme begins with a letter
}

class ProtocolUrlTest : public test::ProtocolTest {};

TEST_F(ProtocolUrlTest, OnlyTheMapAuthorityOpensTheMap) {
  FakeServer server;
  auto client = make_client(server.url());
  for (const char* link :
       {"kestrova:map", "kestrova://map:8080", "kestrova://status", "kestrova://user@map",
        "kestrova://map.", "kestrova:///map", "other://map", "kestrova://"}) {
    try {
      client->handle_protocol_url(link);
      ADD_FAILURE() << link << " was taken";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "The Kestrova link is invalid.") << link;
    }
  }
  EXPECT_TRUE(server.requests().empty());
  client->set_language("de");
  EXPECT_THROW(
      {
        try {
          client->handle_protocol_url("kestrova://status");
        } catch (const Error& e) {
          EXPECT_EQ(std::string(e.what()), "Der Kestrova-Link ist ung\u00fcltig.");
          throw;
        }
      },
      Error);
}

TEST_F(ProtocolUrlTest, TheMapLinkInAnyCaseOpensTheMap) {
  FakeServer server;
  server.reply("/api/v1/register", Reply{200, R"({"client_secret": "s"})"});
  server.reply("/api/v1/viewer-token",
               Reply{200, R"({"access_token": "t1", "expires_at": "2024-05-01T12:05:00+00:00"})"});
  auto client = make_client(server.url());
  const std::string first = client->handle_protocol_url("KESTROVA://MAP");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(launcher->opened().back(), first);
  clock->advance(61);
  EXPECT_EQ(client->handle_protocol_url("kestrova://map/anything?x=1#y"),
            launcher->opened().back());
}

TEST(DesktopEntry, QuotesTheExecutablePathByTheTable) {
  const struct {
    const char* path;
    const char* quoted;
  } cases[] = {
      {"/opt/kestrova/kestrova-tray", "/opt/kestrova/kestrova-tray"},
      {"/opt/my apps/kestrova-tray", "/opt/my apps/kestrova-tray"},
      {"/a\"b", "/a\\\\\"b"},
      {"/a`b", "/a\\\\`b"},
      {"/a$b", "/a\\\\$b"},
      {"/a\\b", "/a\\\\\\\\b"},
      {"/a%ub", "/a%%ub"},
      {"/a\nb\tc\rd", "/a\\nb\\tc\\rd"},
      {"/\u00e4/k", "/\u00e4/k"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.path), c.quoted) << c.path;
  EXPECT_EQ(protocol_desktop_entry("/opt/kestrova/kestrova-tray"),
            "[Desktop Entry]\nType=Application\nName=Kestrova\n"
            "Exec=\"/opt/kestrova/kestrova-tray\" %u\nNoDisplay=true\nTerminal=false\n"
            "MimeType=x-scheme-handler/kestrova;\n");
}

TEST(DesktopEntry, KnowsTheInstalledLauncherFromADevelopmentRun) {
  test::TempDir tree;
  EXPECT_FALSE(is_installed_tray_launcher(tree.path() / "bin" / "kestrova-tray", tree.path()));
  EXPECT_FALSE(is_installed_tray_launcher("/usr/bin/kestrova", tree.path()));
  EXPECT_TRUE(is_installed_tray_launcher("/usr/bin/kestrova-tray", tree.path()));
  EXPECT_TRUE(
      is_installed_tray_launcher(tree.path().string() + "-other/kestrova-tray", tree.path()));
}

TEST(DesktopEntry, IsWrittenOnlyWhenItsContentDiffers) {
  test::TempDir home;
  const auto dir = home.path() / "deep" / "applications";
  EXPECT_TRUE(write_desktop_entry(dir, "one\n"));
  EXPECT_EQ(test::slurp(dir / "kestrova.desktop"), "one\n");
  const auto stamp = std::filesystem::last_write_time(dir / "kestrova.desktop");
  EXPECT_FALSE(write_desktop_entry(dir, "one\n"));
  EXPECT_EQ(std::filesystem::last_write_time(dir / "kestrova.desktop"), stamp);
  EXPECT_TRUE(write_desktop_entry(dir, "two\n"));
  EXPECT_EQ(test::slurp(dir / "kestrova.desktop"), "two\n");
  test::spit(dir / "kestrova.desktop", "\xff\xfe");
  EXPECT_THROW(write_desktop_entry(dir, "two\n"), Error);
  EXPECT_EQ(test::slurp(dir / "kestrova.desktop"), "\xff\xfe");
}

// The entry goes through a temporary file of a new name: what lies at the fixed temporary
// name of earlier versions (here a planted link to a file elsewhere) is neither opened nor
// followed, and nothing is left beside the entry.
TEST(DesktopEntry, IsWrittenWithoutFollowingALinkAtTheOldTemporaryName) {
  test::TempDir home;
  const auto dir = home.path() / "applications";
  const auto victim = home.path() / "victim.txt";
  std::filesystem::create_directories(dir);
  test::spit(victim, "mine\n");
  std::filesystem::create_symlink(victim, dir / "kestrova.desktop.tmp");
  EXPECT_TRUE(write_desktop_entry(dir, "entry\n"));
  EXPECT_EQ(test::slurp(dir / "kestrova.desktop"), "entry\n");
  EXPECT_EQ(test::slurp(victim), "mine\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "kestrova.desktop.tmp"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            2);
  EXPECT_EQ(std::filesystem::status(dir / "kestrova.desktop").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(DesktopEntry, APresentEntryThatIsNoRegularFileOrTooLongStopsItAndIsLeftAsItIs) {
  test::TempDir home;
  const auto dir = home.path() / "applications";
  std::filesystem::create_directories(dir);
  const auto entry = dir / "kestrova.desktop";
  for (const test::FileKindCase& c : test::file_kind_cases()) {
    SCOPED_TRACE(c.name);
    {
      const test::OddFile odd(entry, c.kind);
      try {
        write_desktop_entry(dir, "one\n");
        ADD_FAILURE() << "written";
      } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read " + entry.string() + ": " + c.reason);
      }
      EXPECT_TRUE(odd.unchanged());
    }
    std::filesystem::remove_all(entry);
  }
  const std::string long_entry(DESKTOP_ENTRY_MAX_BYTES + 1, '#');
  test::spit(entry, long_entry);
  EXPECT_THROW(write_desktop_entry(dir, "one\n"), std::system_error);
  EXPECT_EQ(test::slurp(entry), long_entry);
  test::spit(entry, long_entry.substr(1));
  EXPECT_TRUE(write_desktop_entry(dir, "one\n"));
}

}  // namespace
}  // namespace kestrova
