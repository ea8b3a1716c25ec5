// The user's autostart entry: its content, its folder, and the one offer at the first start,
// which never touches an entry the user has (switched off or not) and never fails the start.
#include "kestrova/tray/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "kestrova/build_settings.hpp"
#include "kestrova/core/state/context.hpp"
#include "testkit/fakes.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova::tray {
namespace {

namespace fs = std::filesystem;

// Checks the text of the entry, the choice of its folder and then the offer itself in a temporary
// home. An offer depends on two files: the entry, and a mark in the data directory. A mark gives
// offered_before, an entry without a mark gives kept, and neither of them gives written. A failed
// attempt leaves no mark, which is what makes the next start try again. Results are read from the
// disk and from the client's log as well as from the return value.
TEST(AutostartEntryTest, LaunchesTheProgramByItsQuotedPath) {
  EXPECT_EQ(autostart_file_name(), std::string(build::APP_ID) + ".desktop");
  EXPECT_EQ(autostart_entry("/usr/bin/kestrova-tray"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Kestrova\n"
            "Comment=Take part in watching whether the Minor Planet Center's NEOCP list is "
            "reachable\n"
            "Comment[de]=Am Erreichbarkeitstest der NEOCP-Liste des Minor Planet Center "
            "teilnehmen\n"
            "Icon=" +
                std::string(build::APP_ID) +
                "\n"
                "Exec=\"/usr/bin/kestrova-tray\"\n"
                "TryExec=/usr/bin/kestrova-tray\n"
                "Terminal=false\n"
                "X-GNOME-Autostart-enabled=true\n");
  // Exec by the Exec rules inside quotes; TryExec a plain string value.
  const std::string odd = autostart_entry("/opt/my apps/$x \"q\" back\\slash 100%/kestrova-tray");
  // Two rules apply one after the other. Inside the quotes a backslash goes before $, " and \, and
  // then every backslash is doubled as in any string value. So $ becomes \\$ in the file, a single
  // backslash becomes four, and % becomes %%.
  EXPECT_NE(odd.find("\nExec=\"/opt/my apps/\\\\$x \\\\\"q\\\\\" back\\\\\\\\slash "
                     "100%%/kestrova-tray\"\n"),
            std::string::npos)
      << odd;
  // Only the rule for string values applies here: the single backslash becomes two, while $, the
  // quotes and the single % stay as they are.
  EXPECT_NE(odd.find("\nTryExec=/opt/my apps/$x \"q\" back\\\\slash 100%/kestrova-tray\n"),
            std::string::npos)
      << odd;
}

// An unset, an empty and a relative value all lead to .config in the home folder; only an absolute
// path is taken over.
TEST(AutostartEntryTest, TheFolderFollowsTheBaseDirectoryRules) {
  const fs::path home = "/home/user";
  EXPECT_EQ(autostart_folder(std::nullopt, home), "/home/user/.config/autostart");
  EXPECT_EQ(autostart_folder("", home), "/home/user/.config/autostart");
  EXPECT_EQ(autostart_folder("relative/config", home), "/home/user/.config/autostart");
  EXPECT_EQ(autostart_folder("/srv/config", home), "/srv/config/autostart");
}

// The mask can only be read by setting a new one, so it is set to 0 and put back at once. It
// belongs to the whole process, so no other thread should create files in between.
mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class AutostartOfferTest : public ::testing::Test {
 protected:
  AutostartOfferTest() : context(Connections{}, make_root()) {}
  fs::path make_root() {
    fs::create_directories(sandbox.data_dir());
    return sandbox.data_dir();
  }
  fs::path folder() const { return sandbox.home() / ".config" / "autostart"; }
  fs::path entry() const { return folder() / autostart_file_name(); }
  fs::path mark() const { return sandbox.data_dir() / AUTOSTART_OFFERED_FILE; }
  std::vector<Json> events(const std::string& name) const {
    return test::events_named(sandbox.data_dir() / "client.log.jsonl", name);
  }

  // Must stand before context: members are built in the order of their declaration, and
  // make_root() needs the sandbox while context is built.
  test::Sandbox sandbox;
  Context context;
  const fs::path program = "/usr/bin/kestrova-tray";
};

TEST_F(AutostartOfferTest, TheFirstStartWritesTheEntryOnceWithTheUsualModes) {
  EXPECT_EQ(offer_autostart(context, program, folder()), AutostartOffer::written);
  EXPECT_EQ(test::slurp(entry()), autostart_entry(program));
  const mode_t mask = current_umask();
  // With a mask of 022 this expects 0644 for the file and, below, 0755 for the folder. A temporary
  // file made with private permissions and then renamed would fail here with 0600.
  EXPECT_EQ(static_cast<mode_t>(fs::status(entry()).permissions()), 0666 & ~mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(folder()).permissions()), 0777 & ~mask);
  EXPECT_TRUE(fs::exists(mark()));
  const std::vector<Json> written = events("autostart_entry_written");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["path"], entry().string());
  // Nothing beside it: the temporary file took the entry's name.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);

  // Removed by the user (or by the desktop's start-up settings): it stays removed.
  fs::remove(entry());
  // The entry is gone, but the mark is still there, and the mark alone decides that nothing is
  // written again.
  EXPECT_EQ(offer_autostart(context, program, folder()), AutostartOffer::offered_before);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(events("autostart_entry_written").size(), 1u);
}

TEST_F(AutostartOfferTest, AnEntryOfThatNameIsTheUsersAndStaysAsItIs) {
  const fs::path elsewhere = sandbox.home() / "elsewhere.desktop";
  // Each row creates something under the entry's name and afterwards checks that it was left
  // alone.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void()> check;
  };
  const std::string own = "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine\n";
  const std::string hidden = "[Desktop Entry]\nHidden=true\n";
  const Case cases[] = {
      {"the user's own entry", [&] { test::spit(entry(), own); },
       [&] { EXPECT_EQ(test::slurp(entry()), own); }},
      {"switched off with Hidden=true", [&] { test::spit(entry(), hidden); },
       [&] { EXPECT_EQ(test::slurp(entry()), hidden); }},
      {"a link to a file elsewhere",
       [&] {
         // Writing through the link would change the file elsewhere, and renaming over it would
         // replace the link; the check looks for both.
         test::spit(elsewhere, own);
         fs::create_symlink(elsewhere, entry());
       },
       [&] {
         EXPECT_TRUE(fs::is_symlink(entry()));
         EXPECT_EQ(test::slurp(elsewhere), own);
       }},
      {"a link that leads nowhere", [&] { fs::create_symlink(elsewhere, entry()); },
       [&] {
         // fs::exists follows links and would call this name free. The link itself must be
         // noticed, or the offer would replace it or create the file it points to.
         EXPECT_TRUE(fs::is_symlink(entry()));
         EXPECT_FALSE(fs::exists(elsewhere));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::remove(elsewhere);
    // With the mark of the row before, the offer would give offered_before instead of kept. The
    // linked file is removed as well, so that the last row's link really leads nowhere.
    fs::remove(mark());
    fs::create_directories(folder());
    c.make();
    EXPECT_EQ(offer_autostart(context, program, folder()), AutostartOffer::kept);
    c.check();
    // The mark is set here too, so the offer is not repeated if the user later deletes the entry.
    EXPECT_TRUE(fs::exists(mark()));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
  }
  EXPECT_TRUE(events("autostart_entry_written").empty());
}

// A folder on the way that is a link (~/.config kept in a repository of dotfiles, or the
// autostart folder itself) is followed: the entry is written into the folder it leads to,
// which is made when missing.
TEST_F(AutostartOfferTest, AFolderOnTheWayThatIsALinkIsFollowed) {
  const fs::path dotfiles = sandbox.home() / "dotfiles";
  const struct {
    fs::path link;
    fs::path target;
    fs::path written_in;
  } cases[] = {
      {folder(), dotfiles / "autostart", dotfiles / "autostart"},
      {folder().parent_path(), dotfiles / "config", dotfiles / "config" / "autostart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::remove_all(folder().parent_path());
    fs::remove_all(dotfiles);
    fs::remove(mark());
    fs::create_directories(c.target);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.target, c.link);
    EXPECT_EQ(offer_autostart(context, program, folder()), AutostartOffer::written);
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(test::slurp(c.written_in / autostart_file_name()), autostart_entry(program));
    EXPECT_EQ(std::distance(fs::directory_iterator(c.written_in), fs::directory_iterator()), 1);
  }
}

// The start goes on after a failure, which is logged, and the next start tries again. (A file
// in the place of a folder stops even root, who may write into any folder.)
TEST_F(AutostartOfferTest, AFailureIsLoggedAndTriedAgainAtTheNextStart) {
  const fs::path config = sandbox.home() / ".config";
  // With a plain file named .config the folder autostart cannot be created below it.
  test::spit(config, "not a folder\n");
  EXPECT_EQ(offer_autostart(context, program, folder()), AutostartOffer::failed);
  // Without a mark the next start does not take the offer as made.
  EXPECT_FALSE(fs::exists(mark()));
  // A program path that is no UTF-8 cannot go into the entry.
  fs::remove(config);
  // The byte 0xff does not occur in valid UTF-8. The obstacle has been removed before this call,
  // so the path is the only reason left to fail.
  EXPECT_EQ(offer_autostart(context, "/opt/\xff/kestrova-tray", folder()), AutostartOffer::failed);
  EXPECT_FALSE(fs::exists(entry()));
  const std::vector<Json> failed = events("autostart_entry_failed");
  // One event per failed call, in the order of the calls, so index 0 is the blocked folder and
  // index 1 the path.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[0]["detail"].get<std::string>().find(".config"), std::string::npos) << failed[0];
  EXPECT_NE(failed[1]["detail"].get<std::string>().find("UTF-8"), std::string::npos) << failed[1];

  // The same context now succeeds, so neither failure left anything behind that blocks a later
  // offer.
  EXPECT_EQ(offer_autostart(context, program, folder()), AutostartOffer::written);
  EXPECT_EQ(test::slurp(entry()), autostart_entry(program));
}

}  // namespace
}  // namespace kestrova::tray
