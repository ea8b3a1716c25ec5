// The tray's programs as whole processes in a private home: the `tray` sub-command, the
// tray launcher with links, and the registration of the link handler with the desktop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "kestrova/build_settings.hpp"
#include "kestrova/text/json_forms.hpp"
#include "testkit/fakes.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::ProcessResult;

bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

class TrayProgramTest : public ::testing::Test {
 protected:
  ProcessResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
                    std::map<std::string, std::optional<std::string>> extra = {}) {
    test::ProcessOptions options;
    options.env = sandbox.child_env();
    for (auto& [k, v] : extra) options.env[k] = v;
    options.timeout = 20s;
    return test::run_process(program, args, options);
  }
  // A copy of a built program in a folder of its own, outside the build tree and without
  // the tray module beside it: an installed program on a machine without Qt.
  std::filesystem::path installed(const std::string& name, const std::string& folder = "bin") {
    const auto dir = place.path() / folder;
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(test::built_program(name), dir / name,
                               std::filesystem::copy_options::overwrite_existing);
    return dir / name;
  }
  std::vector<Json> events(const std::string& name) {
    return test::events_named(sandbox.data_dir() / "client.log.jsonl", name);
  }
  std::filesystem::path applications() {
    return sandbox.home() / ".local" / "share" / "applications";
  }
  std::filesystem::path autostart_entry() {
    return sandbox.home() / ".config" / "autostart" / (std::string(build::APP_ID) + ".desktop");
  }
  // A folder on PATH with a recording stand-in for xdg-mime.
  std::string stub_path(bool with_xdg_mime) {
    const auto dir = place.path() / "stubs";
    std::filesystem::create_directories(dir);
    if (with_xdg_mime) {
      test::spit(dir / "xdg-mime", "#!/bin/sh\nprintf '%s|' \"$@\" >> \"" +
                                       (place.path() / "xdg-mime.log").string() + "\"\necho >> \"" +
                                       (place.path() / "xdg-mime.log").string() + "\"\n");
      std::filesystem::permissions(dir / "xdg-mime", std::filesystem::perms::owner_all);
    }
    return dir.string();
  }

  test::Sandbox sandbox;
  test::TempDir place;
};

TEST_F(TrayProgramTest, TrayEndsQuietlyWhileAnotherTrayHoldsTheLock) {
  ASSERT_EQ(run(test::built_program("kestrova"), {"--version"}).status, 0);
  test::Child holder(test::built_program("kestrova_hold_tray_lock"),
                     {sandbox.data_dir().string(), "wait"});
  ASSERT_TRUE(holder.wait_for_output([](const std::string& out) { return out == "held\n"; }, 10s));
  for (const auto& [program, args] :
       {std::pair{test::built_program("kestrova"), std::vector<std::string>{"tray"}},
        std::pair{installed("kestrova-tray"), std::vector<std::string>{}}}) {
    const ProcessResult r = run(program, args, {{"PATH", stub_path(true)}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(events("tray_already_running").size(), 2u);
}

TEST_F(TrayProgramTest, WithoutTheTrayModuleTheStartFailsInGermanAndLeavesNoLock) {
  ASSERT_EQ(run(test::built_program("kestrova"), {"language", "en"}).status, 0);
  const ProcessResult r = run(installed("kestrova"), {"tray"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Tray-Unterst\u00fctzung fehlt. Installieren mit: sudo apt-get install "),
            std::string::npos)
      << r.err;
  // The lock is free again: the helper takes it.
  EXPECT_EQ(test::run_process(test::built_program("kestrova_hold_tray_lock"),
                              {sandbox.data_dir().string(), "none"})
                .out,
            "held\n");
}

TEST_F(TrayProgramTest, TheLauncherTakesOnlyAFirstArgumentThatIsALink) {
  const auto launcher = installed("kestrova-tray");
  // A link that is no map link ends with the invalid-link failure; no tray starts.
  for (const char* link : {"kestrova:map", "KESTROVA://status", "kestrova://map:8080"}) {
    const ProcessResult r = run(launcher, {link}, {{"PATH", stub_path(true)}});
    EXPECT_EQ(r.status, 1) << link;
    EXPECT_NE(r.err.find("The Kestrova link is invalid."), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(applications() / "kestrova.desktop"));
  EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
  // An option, or a link given second, is ignored: the tray starts (and here finds no module).
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--verbose"}, {"file.txt", "kestrova://map"}}) {
    const ProcessResult r = run(launcher, args, {{"PATH", stub_path(true)}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Tray-Unterst\u00fctzung fehlt"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(std::filesystem::exists(applications() / "kestrova.desktop"));
}

TEST_F(TrayProgramTest, HelpAndVersionAnswerAndEndWithoutStartingOrRegistering) {
  const auto launcher = installed("kestrova-tray");
  const ProcessResult help = run(launcher, {"--help"}, {{"PATH", stub_path(true)}});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out.rfind("usage: kestrova-tray [-h] [--version] [LINK]\n", 0), 0u) << help.out;
  EXPECT_EQ(run(launcher, {"-h"}).out, help.out);
  const ProcessResult version = run(launcher, {"--version"}, {{"PATH", stub_path(true)}});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string(build::VERSION) + "\n");
  EXPECT_FALSE(std::filesystem::exists(applications() / "kestrova.desktop"));
  EXPECT_FALSE(std::filesystem::exists(place.path() / "xdg-mime.log"));
  EXPECT_FALSE(std::filesystem::exists(sandbox.data_dir() / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
}

// An installed tree: the programs in bin, the module in the library folder the build was
// configured with, found relative to the program wherever the tree lies.
TEST_F(TrayProgramTest, AnInstalledTrayFindsItsModuleRelativeToItsProgram) {
  const auto module = test::built_program("libkestrova_tray_qt.so");
  if (!std::filesystem::exists(module)) GTEST_SKIP() << "the tray module was not built";
  const auto launcher = installed("kestrova-tray", "tree/bin");
  const auto module_dir =
      std::filesystem::weakly_canonical(launcher.parent_path() / build::TRAY_MODULE_FROM_PROGRAM);
  std::filesystem::create_directories(module_dir);
  std::filesystem::copy_file(module, module_dir / "libkestrova_tray_qt.so");
  // Without a desktop the module, once loaded, says so; without the module the German
  // install hint would come.
  const ProcessResult r = run(launcher, {},
                              {{"PATH", stub_path(true)},
                               {"DISPLAY", std::nullopt},
                               {"WAYLAND_DISPLAY", std::nullopt},
                               {"QT_QPA_PLATFORM", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No desktop is available"), std::string::npos) << r.err;
}

// The environment of a start with the Qt module and no desktop at all: no display named,
// no session bus (so no notification area is found on it), the lookup of xdg-mime stubbed.
std::map<std::string, std::optional<std::string>> no_desktop(const std::string& stubs,
                                                             const std::filesystem::path& runtime) {
  return {{"PATH", stubs},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"WAYLAND_SOCKET", std::nullopt},
          {"QT_QPA_PLATFORM", std::nullopt},
          {"XDG_SESSION_TYPE", std::nullopt},
          {"XDG_RUNTIME_DIR", runtime.string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
}

// A display that is named but cannot be used is the icon that cannot be created: the start
// ends with the error line and status 1 instead of Qt's abort, and leaves the lock free.
TEST_F(TrayProgramTest, ADisplayThatCannotBeReachedFailsTheStartWithItsReason) {
  if (!std::filesystem::exists(test::built_program("libkestrova_tray_qt.so"))) {
    GTEST_SKIP() << "the tray module was not built";
  }
  ASSERT_EQ(run(test::built_program("kestrova"), {"language", "en"}).status, 0);
  int number = 77;  // an X display with no server behind it
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  const std::string display = ":" + std::to_string(number);
  const auto runtime = place.path() / "runtime";
  std::filesystem::create_directories(runtime);
  const std::string no_compositor =
      "no Wayland compositor answers at " + (runtime / "wayland-77").string();

  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string reason;
  };
  const Case cases[] = {
      {"no X server at DISPLAY",
       "kestrova",
       {"tray"},
       {{"DISPLAY", display}},
       "the X display \"" + display + "\" cannot be opened"},
      {"X11 chosen without DISPLAY",
       "kestrova-tray",
       {},
       {{"QT_QPA_PLATFORM", "xcb"}},
       "DISPLAY is not set"},
      {"a Wayland session without a compositor socket",
       "kestrova",
       {"tray"},
       {{"WAYLAND_DISPLAY", "wayland-77"}, {"XDG_SESSION_TYPE", "wayland"}},
       no_compositor + "; DISPLAY is not set"},
      {"Wayland chosen, no compositor socket",
       "kestrova-tray",
       {},
       {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "wayland-77"}, {"DISPLAY", display}},
       no_compositor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = no_desktop(stub_path(true), runtime);
    for (const auto& [name, value] : c.env) env[name] = value;
    const ProcessResult r = run(test::built_program(c.program), c.args, env);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    // The command line's error text; the launcher names itself instead.
    const std::string prefix = c.args.empty() ? "kestrova-tray: " : "Error: ";
    EXPECT_EQ(r.err, prefix + "No desktop is available (" + c.reason + ").\n");
    EXPECT_EQ(test::run_process(test::built_program("kestrova_hold_tray_lock"),
                                {sandbox.data_dir().string(), "none"})
                  .out,
              "held\n");
  }
}

// A display that answers passes the check: the start goes on and waits for a notification
// area, which this desktop (Xvfb alone, no session bus) lacks.
TEST_F(TrayProgramTest, AReachableDisplayIsTakenAndTheStartLooksForTheNotificationArea) {
  if (!std::filesystem::exists(test::built_program("libkestrova_tray_qt.so"))) {
    GTEST_SKIP() << "the tray module was not built";
  }
  if (!have("Xvfb")) GTEST_SKIP() << "Xvfb is missing";
  // Xvfb picks a free display itself and writes its number to standard output. It does not
  // reset when its last client leaves, as a desktop's server with a session on it does not.
  test::Child xvfb("/usr/bin/Xvfb",
                   {"-displayfd", "1", "-screen", "0", "64x64x24", "-nolisten", "tcp", "-noreset"});
  std::string number;
  ASSERT_TRUE(xvfb.wait_for_output(
      [&](const std::string& out) {
        number = out.substr(0, out.find('\n'));
        return out.find('\n') != std::string::npos;
      },
      20s));
  ASSERT_EQ(run(test::built_program("kestrova"), {"language", "en"}).status, 0);
  auto env = no_desktop(stub_path(true), place.path());
  env["DISPLAY"] = ":" + number;
  env["QT_QPA_PLATFORM"] = "xcb";
  env["KESTROVA_TEST_NOTIFICATION_AREA_WAIT"] = "1";
  const ProcessResult r = run(test::built_program("kestrova"), {"tray"}, env);
  EXPECT_EQ(r.status, 1);
  // (Qt may warn about the bare desktop before.)
  EXPECT_TRUE(
      r.err.ends_with("Error: No notification area (system tray) is available on this desktop.\n"))
      << r.err;
  EXPECT_EQ(r.err.find("No desktop"), std::string::npos) << r.err;
}

TEST_F(TrayProgramTest, ADevelopmentRunRegistersNothing) {
  ASSERT_EQ(run(test::built_program("kestrova"), {"--version"}).status, 0);
  // Another tray holds the lock, so this start ends right after the registration step.
  test::Child holder(test::built_program("kestrova_hold_tray_lock"),
                     {sandbox.data_dir().string(), "wait"});
  ASSERT_TRUE(holder.wait_for_output([](const std::string& out) { return out == "held\n"; }, 10s));
  const ProcessResult r =
      run(test::built_program("kestrova-tray"), {"--x"}, {{"PATH", stub_path(true)}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(applications() / "kestrova.desktop"));
  EXPECT_FALSE(std::filesystem::exists(place.path() / "xdg-mime.log"));
  EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
}

// The user's start of the installed launcher is the consent to its start with every session:
// the first writes the autostart entry, which the desktop reads as valid; an entry the user
// removed afterwards is not written again. The `tray` command writes none.
TEST_F(TrayProgramTest, TheFirstStartOfTheInstalledLauncherWritesTheAutostartEntry) {
  const auto launcher = installed("kestrova-tray", "my apps");
  // Status 1 each time: no tray module beside the copies, so the start ends there.
  ASSERT_EQ(run(installed("kestrova"), {"tray"}, {{"PATH", stub_path(true)}}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(autostart_entry()));

  ASSERT_EQ(run(launcher, {}, {{"PATH", stub_path(true)}}).status, 1);
  const std::string content = test::slurp(autostart_entry());
  EXPECT_NE(content.find("\nExec=\"" + launcher.string() + "\"\n"), std::string::npos) << content;
  if (have("desktop-file-validate")) {
    const ProcessResult v =
        test::run_process("/usr/bin/desktop-file-validate", {autostart_entry().string()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
  }
  ASSERT_EQ(events("autostart_entry_written").size(), 1u);

  std::filesystem::remove(autostart_entry());
  ASSERT_EQ(run(launcher, {}, {{"PATH", stub_path(true)}}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
  EXPECT_TRUE(events("autostart_entry_failed").empty());
}

TEST_F(TrayProgramTest, RegistersTheDesktopEntryAndRunsXdgMimeAtEveryStart) {
  const auto launcher = installed("kestrova-tray", "my apps/$x `y` \"q\" back\\slash 100%");
  ASSERT_EQ(run(launcher, {}, {{"PATH", stub_path(true)}}).status, 1);  // no tray module
  const auto entry = applications() / "kestrova.desktop";
  const std::string content = test::slurp(entry);
  EXPECT_EQ(content.substr(0, content.find("Exec=")),
            "[Desktop Entry]\nType=Application\nName=Kestrova\n");
  EXPECT_NE(content.find("Exec=\"" + place.path().string() +
                         "/my apps/\\\\$x \\\\`y\\\\` \\\\\"q\\\\\" back\\\\\\\\slash 100%%/"
                         "kestrova-tray\" %u\n"),
            std::string::npos)
      << content;
  const auto stamp = std::filesystem::last_write_time(entry);
  ASSERT_EQ(run(launcher, {}, {{"PATH", stub_path(true)}}).status, 1);
  EXPECT_EQ(std::filesystem::last_write_time(entry), stamp);
  EXPECT_EQ(test::slurp(place.path() / "xdg-mime.log"),
            "default|kestrova.desktop|x-scheme-handler/kestrova|\n"
            "default|kestrova.desktop|x-scheme-handler/kestrova|\n");
  EXPECT_TRUE(events("protocol_registration_failed").empty());

  if (have("desktop-file-validate")) {
    const ProcessResult v = test::run_process("/usr/bin/desktop-file-validate", {entry.string()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
  }
}

// An entry that cannot be written leaves the links unregistered, logged with the reason; the
// tray starts all the same (and here finds no tray module), and so does the autostart offer.
TEST_F(TrayProgramTest, AnEntryThatCannotBeWrittenIsLoggedAndTheTrayStarts) {
  const auto launcher = installed("kestrova-tray");
  const auto entry = applications() / "kestrova.desktop";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool stops_root;  // root writes into any folder, whatever its mode
  };
  const Case cases[] = {
      {"a folder at the entry's name", [&] { std::filesystem::create_directories(entry); }, true},
      {"a file in the place of the folder",
       [&] {
         std::filesystem::create_directories(applications().parent_path());
         test::spit(applications(), "not a folder\n");
       },
       true},
      {"a read-only folder",
       [&] {
         std::filesystem::create_directories(applications());
         ::chmod(applications().c_str(), 0500);
       },
       false},
  };
  std::size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.stops_root && ::geteuid() == 0) continue;
    std::filesystem::remove_all(applications());
    c.make();
    const ProcessResult r = run(launcher, {}, {{"PATH", stub_path(true)}});
    ::chmod(applications().c_str(), 0700);  // to be removed again
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Tray-Unterst\u00fctzung fehlt"), std::string::npos) << r.err;
    const std::vector<Json> failed = events("protocol_registration_failed");
    ASSERT_EQ(failed.size(), ++logged);
    EXPECT_EQ(failed.back()["platform"], "linux");
    EXPECT_NE(failed.back()["detail"].get<std::string>().find("applications"), std::string::npos)
        << failed.back();
    EXPECT_FALSE(std::filesystem::is_regular_file(entry));
    EXPECT_FALSE(std::filesystem::exists(place.path() / "xdg-mime.log"));
    EXPECT_TRUE(std::filesystem::exists(autostart_entry()));
  }
}

TEST_F(TrayProgramTest, ALauncherPathThatIsNoUtf8IsNotRegisteredAndTheTrayStarts) {
  const auto launcher = installed("kestrova-tray", "apps-\xff\xfe");
  for (int i = 0; i < 2; ++i) {
    // Status 1: the tray was reached and found no tray module beside the program.
    const ProcessResult r = run(launcher, {}, {{"PATH", stub_path(true)}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("UTF-8"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(applications() / "kestrova.desktop"));
  EXPECT_FALSE(std::filesystem::exists(place.path() / "xdg-mime.log"));
  EXPECT_EQ(events("protocol_registration_failed").size(), 2u);
}

TEST_F(TrayProgramTest, WithoutXdgMimeEachStartLogsTheFailedRegistration) {
  const auto launcher = installed("kestrova-tray");
  for (int i = 0; i < 2; ++i) run(launcher, {}, {{"PATH", stub_path(false)}});
  const auto failed = events("protocol_registration_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["platform"], "linux");
  EXPECT_TRUE(std::filesystem::exists(applications() / "kestrova.desktop"));
}

// The written entry read by the desktop's own parser: GLib starts the program at the exact
// path with the link, and xdg-mime names the entry as the handler.
TEST_F(TrayProgramTest, TheDesktopReadsTheEntryBackExactly) {
  if (!have("gio") || !have("xdg-mime")) GTEST_SKIP() << "gio or xdg-mime is missing";
  // No percent sign here: GLib looks for the program file before it turns "%%" back into
  // "%", so it cannot load such an entry at all; the quoting of "%" is checked above.
  const std::string folder = "odd $x `y` \"q\" back\\slash end";
  const auto launcher = installed("kestrova-tray", folder);
  const std::string system_path = "/usr/local/bin:/usr/bin:/bin";
  std::map<std::string, std::optional<std::string>> env = {
      {"PATH", system_path},
      {"XDG_CONFIG_HOME", (sandbox.home() / ".config").string()},
      {"XDG_DATA_HOME", (sandbox.home() / ".local" / "share").string()},
      {"XDG_DATA_DIRS", (place.path() / "none").string()},
      {"XDG_CURRENT_DESKTOP", std::nullopt},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt}};
  run(launcher, {}, env);  // registers with the real xdg-mime, then finds no tray module
  ASSERT_TRUE(std::filesystem::exists(applications() / "kestrova.desktop"));

  test::ProcessOptions options;
  options.env = sandbox.child_env();
  for (auto& [k, v] : env) options.env[k] = v;
  const ProcessResult query = test::run_process(
      "/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/kestrova"}, options);
  EXPECT_EQ(query.out, "kestrova.desktop\n") << query.err;

  // A recording program in the launcher's place.
  const auto record = place.path() / "started.txt";
  test::spit(launcher, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" + record.string() + "\"\n");
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  const ProcessResult g = test::run_process(
      "/usr/bin/gio", {"launch", (applications() / "kestrova.desktop").string(), "kestrova://map"},
      options);
  EXPECT_EQ(g.status, 0) << g.err;
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(test::slurp(record), launcher.string() + "\nkestrova://map\n");
}

}  // namespace
}  // namespace kestrova
