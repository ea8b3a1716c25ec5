// The tray logic against a fake tray facility: the refresh from status replies, the menu
// model, the worker's cycle, the actions and run_tray's lifecycle.
#include "kestrova/tray/tray_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/base/interrupt.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/url_encoding.hpp"
#include "kestrova/tray/instance_lock.hpp"
#include "testkit/protocol_fixture.hpp"

namespace kestrova::tray {
namespace {

using test::FakeServer;
using test::Reply;

// Records what the tray asks of its icon.
class FakeIcon : public TrayIcon {
 public:
  void set_image(const RgbaImage& image) override {
    std::lock_guard lock(mutex);
    const Rgba p = image.pixel(53, 19);  // the dot
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", p.r, p.g, p.b);
    colors.emplace_back(hex);
  }
  void set_tooltip(const std::string& text) override {
    std::lock_guard lock(mutex);
    tooltips.push_back(text);
  }
  void rebuild_menu() override {
    std::lock_guard lock(mutex);
    ++rebuilds;
    if (fail_rebuild) throw std::runtime_error("no menu");
  }
  void show() override { shown = true; }
  void notify(const std::string& message, const std::string& title) override {
    std::lock_guard lock(mutex);
    notices.push_back(title + ": " + message);
  }
  void stop() override { stopped = true; }

  std::string last_color() {
    std::lock_guard lock(mutex);
    return colors.empty() ? "" : colors.back();
  }
  std::string last_tooltip() {
    std::lock_guard lock(mutex);
    return tooltips.empty() ? "" : tooltips.back();
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex);
    return notices;
  }

  std::mutex mutex;
  std::vector<std::string> colors, tooltips, notices;
  int rebuilds = 0;
  bool fail_rebuild = false;
  std::atomic<bool> shown{false}, stopped{false};
};

// Runs the setup step on a thread of its own, then hands the icon and the menu to the test's
// `loop`, which plays the user, until something stops the icon.
class FakeFacility : public TrayFacility {
 public:
  struct Created {
    std::string name, tooltip;
    bool grey = false;
    std::size_t menu_size = 0;
  };
  explicit FakeFacility(std::function<void(FakeIcon&, std::vector<MenuEntry>&)> loop,
                        Created* created = nullptr)
      : loop_(std::move(loop)), created_(created) {}
  std::unique_ptr<TrayIcon> create_icon(const std::string& name, const RgbaImage& image,
                                        const std::string& tooltip,
                                        std::vector<MenuEntry> menu) override {
    if (created_ != nullptr) {
      *created_ = {name, tooltip, image.bytes() == icon_image(COLOR_GREY).bytes(), menu.size()};
    }
    menu_ = std::move(menu);
    return std::make_unique<FakeIcon>();
  }
  void run(TrayIcon& icon, std::function<void(TrayIcon&)> setup, std::function<bool()>) override {
    std::thread setup_thread([&] { setup(icon); });
    setup_thread.join();
    loop_(static_cast<FakeIcon&>(icon), menu_);
  }

 private:
  std::function<void(FakeIcon&, std::vector<MenuEntry>&)> loop_;
  Created* created_;
  std::vector<MenuEntry> menu_;
};

class TrayTest : public test::ProtocolTest {
 protected:
  void SetUp() override { client = make_client(server.url()); }
  // Quit asks the whole process to stop; the next test starts afresh.
  void TearDown() override { reset_interrupt_for_tests(); }
  TrayOperations ops() {
    return {.poll = [this] { ++polls; },
            .contact_text =
                [this] {
                  ++contacts;
                  return std::string("contact line");
                }};
  }
  std::string t(const char* key, const i18n::Args& args = {}) { return client->text(key, args); }

  FakeServer server;
  std::unique_ptr<Client> client;
  std::atomic<int> polls{0}, contacts{0};
};

TEST_F(TrayTest, StartsWithTheStartLines) {
  Tray tray(*client, ops());
  EXPECT_EQ(tray.line(TrayLine::server), t("server_unknown"));
  EXPECT_EQ(tray.line(TrayLine::mpc), t("loading"));
  EXPECT_EQ(tray.line(TrayLine::quality), t("quality_none"));
  EXPECT_EQ(tray.line(TrayLine::progress), t("participation_check"));
  EXPECT_EQ(tray.line(TrayLine::contact), "contact line");
  EXPECT_EQ(tray.line(TrayLine::update), client->update_text());
  EXPECT_TRUE(tray.state().running);
}

TEST_F(TrayTest, RefreshTurnsStatusRepliesIntoLinesAndColours) {
  const struct {
    const char* reply;
    const char* mpc;
    std::string quality;  // a catalogue key, or the expected text after "="
    std::string_view color;
  } cases[] = {
      {R"({"status": "up", "regional_disagreement": true, "up_stations": 3, "down_stations": 2,
           "reporting_providers": 4})",
       "mpc_mixed", "mixed 3 2 4", COLOR_YELLOW},
      {R"({"status": "down", "regional_disagreement": "yes"})", "mpc_mixed", "mixed 0 0 0",
       COLOR_YELLOW},
      {R"({"status": "up", "reporting_stations": 0, "regional_disagreement": 0})", "mpc_up", "none",
       COLOR_GREEN},
      {R"({"status": "up", "reporting_stations": 7.9, "reporting_providers": "2"})", "mpc_up",
       "summary 7 2", COLOR_GREEN},
      {R"({"status": "down", "reporting_stations": 5, "reporting_providers": 1,
           "regional_disagreement": []})",
       "mpc_down", "summary 5 1", COLOR_RED},
      {R"({"status": "Up", "reporting_stations": -3})", "mpc_unknown", "none", COLOR_GREY},
      {R"({"status": "degraded"})", "mpc_unknown", "none", COLOR_GREY},
      {R"({})", "mpc_unknown", "none", COLOR_GREY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    server.reply("/api/v1/status", Reply{200, c.reply});
    Tray tray(*client, ops());
    FakeIcon icon;
    tray.refresh(&icon);
    EXPECT_EQ(tray.line(TrayLine::server), t("server_up"));
    EXPECT_EQ(tray.line(TrayLine::mpc), t(c.mpc));
    std::string quality = t("quality_none");
    if (c.quality.rfind("mixed", 0) == 0) {
      int up = 0, down = 0, providers = 0;
      std::sscanf(c.quality.c_str(), "mixed %d %d %d", &up, &down, &providers);
      quality = t("quality_mixed", {{"up", up}, {"down", down}, {"providers", providers}});
    } else if (c.quality.rfind("summary", 0) == 0) {
      int stations = 0, providers = 0;
      std::sscanf(c.quality.c_str(), "summary %d %d", &stations, &providers);
      quality = t("quality_summary", {{"stations", stations}, {"providers", providers}});
    }
    EXPECT_EQ(tray.line(TrayLine::quality), quality);
    EXPECT_EQ(icon.last_color(), c.color);
    EXPECT_EQ(icon.last_tooltip(),
              tray_tooltip("Server \u2713 \u00b7 " + t(c.mpc), client->participation_text()));
  }
}

TEST_F(TrayTest, AFailedRefreshShowsTheServerDownAndKeepsTheOtherLines) {
  server.reply("/api/v1/status", Reply{200, R"({"status": "down", "reporting_stations": 2})"});
  Tray tray(*client, ops());
  FakeIcon icon;
  tray.refresh(&icon);
  const std::string quality = tray.line(TrayLine::quality);
  for (const Reply& reply : {Reply{200, R"({"status": "up", "reporting_stations": "abc"})"},
                             Reply{500, "{}"}, Reply{200, "[1, 2]"}, Reply{200, "not json"}}) {
    SCOPED_TRACE(reply.body);
    server.reply("/api/v1/status", reply);
    tray.refresh(&icon);
    EXPECT_EQ(tray.line(TrayLine::server), t("server_down"));
    EXPECT_EQ(tray.line(TrayLine::mpc), t("mpc_down"));  // from the last good reply
    EXPECT_EQ(tray.line(TrayLine::quality), quality);
    EXPECT_EQ(icon.last_color(), COLOR_GREY);
    EXPECT_EQ(icon.last_tooltip().find("Server \u2715"), client->participation_text().size() + 1);
  }
}

TEST_F(TrayTest, LockedStatusShowsTheLockedLinesWithoutARequest) {
  server.reply("/api/v1/status", Reply{200, R"({"status": "up"})"});
  for (const bool contacted : {true, false}) {
    SCOPED_TRACE(contacted);
    client->update_config([&](Config& c) {
      c.viewer_allowed = false;
      if (contacted) {
        c.last_server_contact_at = "2024-05-01T11:00:00+00:00";
      } else {
        c.last_server_contact_at.reset();
      }
    });
    Tray tray(*client, ops());
    FakeIcon icon;
    tray.refresh(&icon);
    EXPECT_EQ(tray.line(TrayLine::server), t(contacted ? "server_up" : "server_unknown"));
    EXPECT_EQ(tray.line(TrayLine::mpc), t("access_locked"));
    EXPECT_EQ(tray.line(TrayLine::quality), t("quality_none"));
    EXPECT_EQ(icon.last_color(), COLOR_GREY);
    const std::string mark = contacted ? "Server \u2713" : "Server \u2026";
    EXPECT_NE(icon.last_tooltip().find(mark + " \u00b7 " + t("access_locked")), std::string::npos);
  }
  EXPECT_EQ(server.count("/api/v1/status"), 0u);
}

TEST_F(TrayTest, TheIconIsOptionalAndAFailingMenuRebuildIsIgnored) {
  server.reply("/api/v1/status", Reply{200, R"({"status": "up"})"});
  Tray tray(*client, ops());
  tray.refresh(nullptr);
  EXPECT_EQ(tray.line(TrayLine::mpc), t("mpc_up"));
  FakeIcon icon;
  icon.fail_rebuild = true;
  EXPECT_NO_THROW(tray.refresh(&icon));
  EXPECT_GT(icon.rebuilds, 0);
  EXPECT_FALSE(icon.last_tooltip().empty());
}

TEST_F(TrayTest, TheMenuFollowsTheStateTheUpdateAndTheLanguage) {
  Tray tray(*client, ops());
  std::vector<MenuEntry> menu = tray.menu();
  ASSERT_EQ(menu.size(), 16u);
  const auto enabled = [](const MenuEntry& e) { return !e.enabled || e.enabled(); };
  const std::vector<std::string> keys = {
      "open_map", "open_history", "open_statistics", "export_history", "open_help",
      "about",    "diagnostics",  "send_email",      "language",       "quit"};
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(menu[6 + i].text(), t(keys[i].c_str()));
  const TrayLine lines[] = {TrayLine::server,   TrayLine::mpc,     TrayLine::quality,
                            TrayLine::progress, TrayLine::contact, TrayLine::update};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(menu[i].text(), tray.line(lines[i]));
  for (const std::size_t i : {0u, 2u, 3u, 4u}) {
    EXPECT_FALSE(enabled(menu[i])) << i;
    EXPECT_FALSE(menu[i].action) << i;
  }
  for (std::size_t i = 0; i < menu.size(); ++i) EXPECT_EQ(menu[i].is_default, i == 1) << i;
  for (std::size_t i = 6; i < 16; ++i) EXPECT_TRUE(enabled(menu[i])) << i;
  ASSERT_EQ(menu[9].submenu.size(), 2u);
  EXPECT_EQ(menu[9].submenu[0].text(), "CSV");
  EXPECT_EQ(menu[9].submenu[1].text(), "TXT");
  ASSERT_EQ(menu[14].submenu.size(), 2u);
  EXPECT_EQ(menu[14].submenu[0].text(), "Deutsch");
  EXPECT_EQ(menu[14].submenu[1].text(), "English");
  EXPECT_TRUE(menu[14].submenu[0].radio);

  // The update line is chosen only while an update is available; the text is the line.
  EXPECT_FALSE(enabled(menu[5]));
  client->update_config([](Config& c) { c.latest_version = "99.0"; });
  EXPECT_TRUE(enabled(menu[5]));
  tray.update_common_state(nullptr);
  EXPECT_EQ(menu[5].text(), client->update_text());

  // Texts and the radio state are worked out anew: the same entries follow the language.
  client->set_language("en");
  EXPECT_FALSE(menu[14].submenu[0].checked());
  EXPECT_TRUE(menu[14].submenu[1].checked());
  client->set_language("de");
  EXPECT_TRUE(menu[14].submenu[0].checked());
  EXPECT_FALSE(menu[14].submenu[1].checked());
  EXPECT_EQ(menu[15].text(), "Beenden");
}

TEST_F(TrayTest, WorkerCyclesRenewEveryFifteenSecondsAndStopWithinASecond) {
  server.reply("/api/v1/status", Reply{200, R"({"status": "up"})"});
  server.reply("/versions.txt", Reply{200, "version=0.1.7\n", "text/plain"});
  int seconds = 0;
  Tray* self = nullptr;
  Tray tray(*client, ops(), [&] {
    ++seconds;
    if (seconds == 75) self->state().running = false;  // quit in the second cycle's wait
  });
  self = &tray;
  const int contacts_before = contacts;
  FakeIcon icon;
  tray.worker(&icon);
  EXPECT_EQ(seconds, 75);
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(server.count("/api/v1/status"), 2u);
  EXPECT_EQ(server.count("/versions.txt"), 1u);  // once per local date
  // Per cycle: the refresh's renewal, and one after each 15th second (4, then 1).
  EXPECT_EQ(contacts - contacts_before, 1 + 4 + 1 + 1);
}

TEST_F(TrayTest, WorkerDropsFailuresAndShowsADueUpdateNoticeOnce) {
  server.reply("/api/v1/status", Reply{200, R"({"status": "up"})"});
  server.reply("/versions.txt", Reply{200, "version=9.0.0\n", "text/plain"});
  int seconds = 0;
  Tray* self = nullptr;
  TrayOperations failing = ops();
  failing.poll = [this] {
    ++polls;
    throw NetworkError(FailureKind::connection, "no network");
  };
  Tray tray(*client, failing, [&] {
    if (++seconds == 120) self->state().running = false;
  });
  self = &tray;
  FakeIcon icon;
  tray.worker(&icon);
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(icon.notes(), std::vector<std::string>{"Kestrova: " + client->update_text()});
  EXPECT_EQ(client->config().last_update_notice_date, "2024-05-01");
  EXPECT_EQ(tray.line(TrayLine::server), t("server_up"));

  // Without a network the cycle still refreshes and shows the server as down.
  server.reply("/api/v1/status", Reply{503, "{}"});
  seconds = 0;
  self->state().running = true;
  tray.worker(&icon);
  EXPECT_EQ(tray.line(TrayLine::server), t("server_down"));
}

TEST_F(TrayTest, ActionsCarryOutTheirWorkAndNotify) {
  Tray tray(*client, ops());
  FakeIcon icon;
  tray.export_archive(icon, "csv");
  EXPECT_TRUE(std::filesystem::exists(client->root() / "meldearchiv.csv"));
  ASSERT_FALSE(launcher->opened().empty());
  EXPECT_EQ(launcher->opened().back().rfind("file:", 0), 0u);
  EXPECT_EQ(icon.notes().back(), "Kestrova: " + t("history_exported", {{"format", "CSV"}}));

  const std::size_t opened = launcher->opened().size();
  tray.diagnostics(icon);
  EXPECT_EQ(launcher->opened().size(), opened + 1);
  EXPECT_EQ(icon.notes().size(), 1u);  // no notice for the package

  tray.send_email(icon);
  EXPECT_EQ(icon.notes().back(), "Kestrova: " + t("email_opened"));

  // The entry after the history's opens the statistics page, made anew.
  tray.menu()[8].action(icon);
  EXPECT_EQ(launcher->opened().back(), file_url(client->root() / "meldestatistik.html"));
  EXPECT_TRUE(std::filesystem::exists(client->root() / "meldestatistik.html"));

  // The map locked or refused: nothing shows, nothing fails.
  client->update_config([](Config& c) { c.client_secret = "secret"; });
  for (const int status : {403, 429}) {
    server.reply("/api/v1/viewer-token", Reply{status, "{}"});
    EXPECT_NO_THROW(tray.open_map(icon)) << status;
  }
  client->update_config([&](Config& c) { c.last_map_opened = clock->wall_seconds(); });
  EXPECT_NO_THROW(tray.open_map(icon));  // the one-minute limit
  EXPECT_EQ(icon.notes().size(), 2u);
  // Another failure of the map passes on.
  clock->advance(61);
  server.reply("/api/v1/viewer-token", Reply{500, "{}"});
  EXPECT_THROW(tray.open_map(icon), HttpStatusError);
}

// The facility shows the message of a failed action as a notice: a server's text in it comes
// as printable text within the limit, an ordinary message as it is.
TEST_F(TrayTest, AFailedActionsMessageIsPrintableText) {
  test::SilentServer hostile("HTTP/1.1 500 \x1b]0;PWNED\x07\xc2\x9b" + std::string(1000, 'x') +
                                 "\r\nContent-Length: 0\r\n\r\n",
                             true);
  client->update_config(
      [&](Config& c) { c.server = "http://127.0.0.1:" + std::to_string(hostile.port()); });
  Tray tray(*client, ops());
  FakeIcon icon;
  const std::vector<MenuEntry> menu = tray.menu();
  try {
    menu[6].action(icon);  // the map
    ADD_FAILURE() << "the map opened";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "HTTP Error 500: \\x1b]0;PWNED\\x07\\xc2\\x9b" +
                                         std::string(273, 'x') + "... (/api/v1/register)");
  }

  const auto failing = [](std::function<void()> failure) {
    return with_failure_notice([failure](TrayIcon&) { failure(); });
  };
  try {
    failing([] { throw std::runtime_error(std::string(600, 'y') + "\n"); })(icon);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), std::string(497, 'y') + "...");
  }
  try {
    failing([] { throw AccessDeniedError("Gesperrt: \u00e4"); })(icon);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Gesperrt: \u00e4");
  }
  EXPECT_THROW(failing([] { throw Interrupted(); })(icon), Interrupted);
  EXPECT_TRUE(icon.notes().empty());
}

TEST_F(TrayTest, TheLanguageActionSavesRefreshesAndNotifiesInTheNewLanguage) {
  server.reply("/api/v1/status", Reply{200, R"({"status": "up"})"});
  Tray tray(*client, ops());
  FakeIcon icon;
  client->set_language("en");
  tray.change_language(icon, "de");
  EXPECT_EQ(client->config().language, "de");
  EXPECT_EQ(icon.notes().back(), "Kestrova: Die Sprache wurde auf Deutsch umgestellt.");
  EXPECT_EQ(tray.line(TrayLine::mpc), t("mpc_up"));
  EXPECT_EQ(server.count("/api/v1/status"), 1u);
  tray.change_language(icon, "de");  // the selected one again: all the same
  EXPECT_EQ(icon.notes().size(), 2u);
  EXPECT_EQ(server.count("/api/v1/status"), 2u);
}

// The tray keeps values, not texts: a line shows in the language of the moment it is shown,
// even when the last refresh was before the change.
TEST_F(TrayTest, TheLinesFollowTheLanguageWithoutANewReply) {
  server.reply(
      "/api/v1/status",
      Reply{200, R"({"status": "up", "reporting_stations": 3, "reporting_providers": 2})"});
  Tray tray(*client, ops());
  tray.refresh(nullptr);
  std::vector<std::string> shown;
  for (const char* language : {"en", "de"}) {
    SCOPED_TRACE(language);
    client->set_language(language);
    shown.push_back(tray.line(TrayLine::mpc));
    EXPECT_EQ(tray.line(TrayLine::server), t("server_up"));
    EXPECT_EQ(tray.line(TrayLine::mpc), t("mpc_up"));
    EXPECT_EQ(tray.line(TrayLine::quality),
              t("quality_summary", {{"stations", 3}, {"providers", 2}}));
  }
  EXPECT_NE(shown[0], shown[1]);
  EXPECT_EQ(server.count("/api/v1/status"), 1u);
}

TEST_F(TrayTest, RunTrayGreetsRunsTheWorkerAndReleasesTheLockOnQuit) {
  server.reply("/api/v1/status", Reply{200, R"({"status": "down"})"});
  server.reply("/versions.txt", Reply{200, "version=0.1.7\n", "text/plain"});
  bool lock_held_while_running = false;
  std::vector<std::string> notes;
  auto loop = [&](FakeIcon& icon, std::vector<MenuEntry>& menu) {
    EXPECT_TRUE(icon.shown);
    lock_held_while_running = !acquire_tray_instance(client->root()).has_value();
    // A second tray ends at once and writes the event.
    run_tray(*client, {.load_facility = []() -> std::unique_ptr<TrayFacility> {
      ADD_FAILURE() << "a second tray loads no facility";
      return nullptr;
    }});
    // Wait (bounded) for the worker's first cycle, then quit from the menu.
    for (int i = 0; i < 500 && polls == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    notes = icon.notes();
    menu.back().action(icon);
    EXPECT_TRUE(icon.stopped);
  };
  const auto started = std::chrono::steady_clock::now();
  run_tray(*client, {.load_facility = [&] { return std::make_unique<FakeFacility>(loop); },
                     .operations = ops()});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(lock_held_while_running);
  EXPECT_EQ(polls, 1);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.front(), "Kestrova: " + t("tray_started"));
  EXPECT_EQ(events("tray_already_running").size(), 1u);
  EXPECT_TRUE(acquire_tray_instance(client->root()));
}

// The worker and the loop's thread share the tray state, the icon and the Client; run under
// ThreadSanitizer (scripts/test_tsan.sh) this shows any access between them that is not
// ordered.
TEST_F(TrayTest, TheLoopsActionsAndMenuRunWhileTheWorkerCycles) {
  server.reply("/api/v1/status", Reply{200, R"({"status": "up"})"});
  server.reply("/versions.txt", Reply{200, "version=0.1.7\n", "text/plain"});
  std::string last_language;
  auto loop = [&](FakeIcon& icon, std::vector<MenuEntry>& menu) {
    // The user switches the language, refreshes and opens the menu, until the worker has
    // been through three cycles meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; polls < 3 && std::chrono::steady_clock::now() < deadline; ++i) {
      menu[14].submenu[static_cast<std::size_t>(i % 2)].action(icon);
      last_language = i % 2 == 0 ? "de" : "en";
      menu[1].action(icon);
      for (const MenuEntry& entry : menu) {
        entry.text();
        if (entry.enabled) entry.enabled();
      }
    }
    menu.back().action(icon);
  };
  run_tray(*client,
           {.load_facility = [&] { return std::make_unique<FakeFacility>(loop); },
            .operations = ops(),
            .wait_second = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }});
  EXPECT_GE(polls, 3);
  EXPECT_EQ(client->language(), last_language);
  EXPECT_TRUE(acquire_tray_instance(client->root()));
}

TEST_F(TrayTest, TheIconStartsGreyWithTheStartLinesAsItsHoverText) {
  FakeFacility::Created created;
  run_tray(*client, {.load_facility =
                         [&] {
                           return std::make_unique<FakeFacility>(
                               [](FakeIcon& icon, std::vector<MenuEntry>&) { icon.stop(); },
                               &created);
                         },
                     .operations = ops()});
  EXPECT_EQ(created.name, "kestrova");
  EXPECT_EQ(created.tooltip, t("participation_check") + "\n" + t("loading"));
  EXPECT_TRUE(created.grey);
  EXPECT_EQ(created.menu_size, 16u);
}

// A facility on a desktop whose notification area does not come (or whose wait Ctrl+C ends);
// what it was asked is kept in `seen`, which outlives it.
class NoAreaFacility : public FakeFacility {
 public:
  struct Seen {
    std::chrono::milliseconds waited{-1};
    std::vector<std::string> notices;
  };
  NoAreaFacility(Seen& seen, bool interrupt)
      : FakeFacility([](FakeIcon&, std::vector<MenuEntry>&) {}),
        seen_(seen),
        interrupt_(interrupt) {}
  bool wait_for_notification_area(std::chrono::milliseconds limit,
                                  const std::function<bool()>& /*interrupted*/) override {
    seen_.waited = limit;
    if (interrupt_) request_quit();
    return false;
  }
  bool notify_without_icon(const std::string& title, const std::string& message) override {
    seen_.notices.push_back(title + ": " + message);
    return true;
  }
  std::unique_ptr<TrayIcon> create_icon(const std::string&, const RgbaImage&, const std::string&,
                                        std::vector<MenuEntry>) override {
    ADD_FAILURE() << "no icon without a notification area";
    return std::make_unique<FakeIcon>();
  }

 private:
  Seen& seen_;
  bool interrupt_;
};

TEST_F(TrayTest, WithoutANotificationAreaTheUserIsToldInTheirLanguageAndTheStartFails) {
  client->set_language("de");
  NoAreaFacility::Seen seen;
  try {
    run_tray(*client,
             {.load_facility = [&] { return std::make_unique<NoAreaFacility>(seen, false); },
              .operations = ops(),
              .notification_area_wait = std::chrono::milliseconds(1500)});
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), NO_NOTIFICATION_AREA);
  }
  EXPECT_EQ(seen.waited, std::chrono::milliseconds(1500));
  EXPECT_EQ(seen.notices, std::vector<std::string>{"Kestrova: " + t("tray_area_missing")});
  EXPECT_NE(seen.notices.at(0).find("systemctl --user enable --now kestrova.service"),
            std::string::npos);
  EXPECT_TRUE(acquire_tray_instance(client->root()));
  EXPECT_EQ(polls, 0);

  // Ctrl+C during the wait ends it as an interrupt, with no notice.
  NoAreaFacility::Seen interrupted;
  EXPECT_THROW(
      run_tray(*client, {.load_facility =
                             [&] { return std::make_unique<NoAreaFacility>(interrupted, true); },
                         .operations = ops()}),
      Interrupted);
  EXPECT_EQ(interrupted.waited, notification_area_wait());
  EXPECT_TRUE(interrupted.notices.empty());
  EXPECT_TRUE(acquire_tray_instance(client->root()));
}

TEST(NotificationAreaWaitTest, TwoMinutesUnlessATestShortensIt) {
  test::Sandbox sandbox;
  const struct {
    std::optional<std::string> value;
    std::chrono::milliseconds expected;
  } cases[] = {
      {std::nullopt, std::chrono::seconds(120)},
      {"3", std::chrono::seconds(3)},
      {"0", std::chrono::seconds(0)},
      {"120", std::chrono::seconds(120)},
      {"121", std::chrono::seconds(120)},
      {"-1", std::chrono::seconds(120)},
      {"2s", std::chrono::seconds(120)},
      {"", std::chrono::seconds(120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    sandbox.set_env("KESTROVA_TEST_NOTIFICATION_AREA_WAIT", c.value);
    EXPECT_EQ(notification_area_wait(), c.expected);
  }
}

TEST_F(TrayTest, AMissingFacilityFailsInGermanAndLeavesNoLock) {
  client->set_language("en");
  // Elsewhere the message names the packages to install; on Windows the module comes only
  // with the program.
  const std::string expected = platform::system_family() == platform::SystemFamily::windows
                                   ? "Tray-Unterst\u00fctzung fehlt: kestrova_tray_win32.dll "
                                   : "Tray-Unterst\u00fctzung fehlt. Installieren mit: ";
  // A module that is there but no module at all: the user reads the same message, the event
  // log keeps what the loader said of it.
  const std::filesystem::path broken = sandbox.home() / platform::tray_module_file_name();
  test::spit(broken, "no module\n");
  struct Case {
    const char* name;
    std::filesystem::path module;
    bool logged;
  };
  const Case cases[] = {
      {"missing", "/nonexistent/libkestrova_tray_qt.so", false},
      {"not loadable", broken, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run_tray(*client, {.load_facility = [&c]() -> std::unique_ptr<TrayFacility> {
        return load_tray_facility_from({c.module});
      }});
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
    }
    const std::vector<Json> logged = events("tray_module_error");
    if (c.logged) {
      ASSERT_EQ(logged.size(), 1u);
      const std::string detail = logged[0].value("detail", "");
      EXPECT_NE(detail.find(broken.string()), std::string::npos) << detail;
      EXPECT_GT(detail.size(), broken.string().size() + 10) << "no reason: " << detail;
    } else {
      EXPECT_TRUE(logged.empty());
    }
    EXPECT_TRUE(acquire_tray_instance(client->root()));
  }
}

}  // namespace
}  // namespace kestrova::tray
