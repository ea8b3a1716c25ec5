// The diagnostics package, read back with Python's zipfile and json modules, and the
// prepared error-report e-mail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"
#include "kestrova/core/support/diagnostics.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/url_encoding.hpp"
#include "testkit/fakes.hpp"
#include "testkit/file_kinds.hpp"
#include "testkit/sandbox.hpp"
#include "testkit/zip_entries.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// 2024-05-01 14:03:02 UTC: an even second, which the ZIP time stamp keeps exactly.
constexpr std::time_t kNow = 1714572182;

class FixedClock : public Clock {
 public:
  double wall_seconds() const override { return static_cast<double>(kNow); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::from_time_t(kNow) + 400ms;
  }
  double monotonic_seconds() const override { return 0; }
  std::string local_date() const override { return "2024-05-01"; }
};

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  DiagnosticsTest() {
    BuildSettings settings = BuildSettings::from_build();
    settings.support_email = "help+kestrova@example.org";
    context = std::make_unique<Context>(Connections{.clock = std::make_shared<FixedClock>(),
                                                    .launcher = launcher,
                                                    .runner = nullptr,
                                                    .build_settings = settings});
    store = std::make_unique<ConfigStore>(*context);
  }

  // The data directory and its files.
  const DataPaths& paths() const { return context->paths(); }
  std::filesystem::path diagnostics(const std::optional<std::filesystem::path>& target = {}) {
    return write_diagnostics(*store, *context, target);
  }

  // The package read back by an independent reader; its entries are written into
  // `extracted` under their names.
  Json read_package(const std::filesystem::path& package) {
    std::filesystem::remove_all(extracted.path());
    std::filesystem::create_directories(extracted.path());
    const Json read = test::zip_entries(package, extracted.path());
    EXPECT_TRUE(read.value("bad", Json()).is_null()) << read["bad"];
    for (std::size_t i = 0; i < read.value("entries", Json::array()).size(); ++i) {
      std::filesystem::rename(extracted.path() / std::to_string(i),
                              extracted.path() / read["entries"][i]["name"].get<std::string>());
    }
    return read;
  }
  std::vector<std::string> entry_names(const Json& read) {
    std::vector<std::string> names;
    for (const auto& e : read["entries"]) names.push_back(e["name"]);
    return names;
  }
  std::string default_name() { return diagnostics_file_name(platform::local_time(kNow)); }

  test::Sandbox sandbox;
  test::TempDir extracted;
  std::shared_ptr<test::RecordingLauncher> launcher = std::make_shared<test::RecordingLauncher>();
  std::unique_ptr<Context> context;
  std::unique_ptr<ConfigStore> store;
};

TEST_F(DiagnosticsTest, PackageHoldsTheSummaryAndTheTailsByteForByte) {
  store->update([](Config& c) {
    c.server = "https://b\u00fccher.example";
    c.installation_id = "3f2a0c1e-8d4b-4c6a-9e1f-0a1b2c3d4e5f";
    c.client_secret = "secret-6d1f";
    c.location_mode = "manual";
    c.location_cell = "52.551,13.434";
    c.pending_assignment = Json{{"lease_token", "lease-90ab"}};
  });
  // The history is 1000 bytes over the limit: the cut falls into its first line, whose
  // secret stands after the cut; that line is left out. The log is exactly at the limit and
  // goes in byte for byte, with a byte that is no UTF-8.
  const std::string last = "{\"n\":2,\"d\":\"\u00e4\"}\r\n";
  const std::string first_end = "\",\"client_secret\":\"cut-5ec7\"}\r\n";
  const std::string first_start = "{\"pad\":\"";
  const std::string history = first_start +
                              std::string(DIAGNOSTICS_TAIL_BYTES + 1000 - first_start.size() -
                                              first_end.size() - last.size(),
                                          'h') +
                              first_end + last;
  ASSERT_EQ(history.size(), DIAGNOSTICS_TAIL_BYTES + 1000);
  const std::string log = "\xff" + std::string(DIAGNOSTICS_TAIL_BYTES - 2, 'l') + "\n";
  test::spit(paths().history, history);
  test::spit(paths().log, log);

  const std::filesystem::path target = sandbox.home() / "out.zip";
  EXPECT_EQ(diagnostics(target), target);
  const Json read = read_package(target);

  EXPECT_EQ(entry_names(read),
            (std::vector<std::string>{"system.json", "client.log.jsonl", "history.jsonl"}));
  const std::tm local = platform::local_time(kNow);
  const Json stamp = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour,        local.tm_min,     local.tm_sec};
  for (const auto& e : read["entries"]) {
    EXPECT_EQ(e["method"], 8) << e["name"] << " is deflated";
    EXPECT_EQ(e["default_level"], true) << e["name"] << " is deflated at the default level";
    EXPECT_EQ(e["date_time"], stamp) << e["name"];
  }
  EXPECT_EQ(test::slurp(extracted.path() / "history.jsonl"), last);
  EXPECT_EQ(test::slurp(extracted.path() / "client.log.jsonl"), log);

  const Json values = Json::parse(test::slurp(extracted.path() / "system.json"));
  Json keys = Json::array();
  for (const auto& [key, value] : values.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Json{"created_at", "version", "system", "server", "installation_id_suffix",
                        "location_mode"}));
  EXPECT_EQ(values["created_at"], "2024-05-01T14:03:02+00:00");
  EXPECT_EQ(values["version"], "0.1.7");
  EXPECT_EQ(values["server"], "https://b\u00fccher.example");
  EXPECT_EQ(values["installation_id_suffix"], "2c3d4e5f");
  EXPECT_EQ(values["location_mode"], "manual");
  Json system_keys = Json::array();
  for (const auto& [key, value] : system_information()) system_keys.push_back(key);
  Json written_system_keys = Json::array();
  for (const auto& [key, value] : values["system"].items()) written_system_keys.push_back(key);
  EXPECT_EQ(written_system_keys, system_keys);

  const std::string text = test::slurp(extracted.path() / "system.json");
  EXPECT_TRUE(
      text.starts_with("{\n  \"created_at\": \"2024-05-01T14:03:02+00:00\",\n  "
                       "\"version\": \"0.1.7\",\n  \"system\": {\n    "
                       "\"application_version\": \"0.1.7\",\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\n  \"location_mode\": \"manual\"\n}")) << text;
  EXPECT_NE(text.find("b\u00fccher"), std::string::npos) << "characters outside ASCII as they are";
  for (const char* secret : {"secret-6d1f", "lease-90ab", "52.551", "3f2a0c1e"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(DiagnosticsTest, MissingLogAndHistoryLeaveTheSummaryAlone) {
  std::filesystem::remove(paths().log);
  std::filesystem::remove(paths().history);
  const Json read = read_package(diagnostics(sandbox.home() / "p.zip"));
  EXPECT_EQ(entry_names(read), std::vector<std::string>{"system.json"});

  test::spit(paths().history, "{\"a\": 1}\n");
  EXPECT_EQ(entry_names(read_package(diagnostics(sandbox.home() / "p.zip"))),
            (std::vector<std::string>{"system.json", "history.jsonl"}));
  EXPECT_EQ(test::slurp(extracted.path() / "history.jsonl"), "{\"a\": 1}\n");
}

TEST(DiagnosticsTailTest, TheLineTheCutFallsIntoIsLeftOut) {
  struct Case {
    const char* name;
    std::string file;
    std::string tail;  // of the last 10 bytes
  };
  const std::vector<Case> cases = {
      {"as long as the tail", "[1,23]\n{}\n", "[1,23]\n{}\n"},
      {"cut inside a line", "{\"s\":\"secret\"}\n{\"a\":1}\n", "{\"a\":1}\n"},
      {"cut at the start of a line", "{\"a\":1234}\n{\"b\":123}\n", "{\"b\":123}\n"},
      {"cut between CR and LF", "{\"a\":1}\r\n{\"b\":1}\r\n", "{\"b\":1}\r\n"},
      {"one line longer than the tail", "{\"s\":\"secret\"}\n", ""},
      {"no line end after the cut", "{\"s\":\"secret-secret\"}", ""},
      // The byte before the tail is then the file's first.
      {"one byte longer than the tail", "{{\n#######\n", "#######\n"},
      {"one byte longer, cut at a line start", "\n{\"a\":123}\n", "{\"a\":123}\n"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::spit(dir.path() / "h.jsonl", c.file);
    EXPECT_EQ(read_file_tail(dir.path() / "h.jsonl", 10), c.tail);
  }
}

// What the package carries of each line: the line, the line without its secrets, or, for a
// line that may name a secret but cannot be read (torn, or with a number the JSON library
// refuses), nothing.
TEST(DiagnosticsTailTest, LinesThatMayHoldASecretAreCarriedWithoutItOrNotAtAll) {
  struct Case {
    const char* name;
    std::string line;
    std::string carried;
  };
  const std::vector<Case> cases = {
      {"ordinary", "{\"a\": 1}\r\n", "{\"a\": 1}\r\n"},
      {"broken, naming nothing", "{broken\n", "{broken\n"},
      {"a secret member", "{\"a\":1,\"client_secret\":\"s1\"}\n", "{\"a\":1}\n"},
      {"a secret's name as a value", "{\"e\":\"lease_token\"}\n", "{\"e\":\"lease_token\"}\n"},
      {"torn after a secret", "{\"client_secret\":\"s1\",\"a\":\n", ""},
      {"a number too large beside a secret", "{\"lease_token\":\"t1\",\"n\":1e400}\n", ""},
      {"an escaped name, torn", "{\"client\\u005fsecret\":\"s1\"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(without_secret_lines(c.line), c.carried);
    EXPECT_EQ(without_secret_lines("{}\n" + c.line + "[]\n"), "{}\n" + c.carried + "[]\n");
  }
}

TEST(DiagnosticsTailTest, AFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
  test::TempDir dir;
  for (const test::FileKindCase& c : test::file_kind_cases()) {
    SCOPED_TRACE(c.name);
    const test::OddFile odd(dir.path() / c.name, c.kind);
    try {
      read_file_tail(odd.path(), 10);
      ADD_FAILURE() << "read as a file";
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read " + odd.path().string() + ": " + c.reason);
    }
  }
}

TEST_F(DiagnosticsTest, DefaultNameInTheDataDirectoryReplacesAnEarlierPackage) {
  const std::filesystem::path expected = paths().root / default_name();
  test::spit(expected, "not a zip archive");
  test::spit(paths().history, "first\n");
  EXPECT_EQ(diagnostics(), expected);
  test::spit(paths().history, "second\n");
  EXPECT_EQ(diagnostics(), expected);
  read_package(expected);
  EXPECT_EQ(test::slurp(extracted.path() / "history.jsonl"), "second\n");
}

TEST_F(DiagnosticsTest, PackageInTheDataDirectoryIsTheOwnersOnlyElsewhereItFollowsTheUmask) {
  const auto mode_of = [](const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  test::TempDir outside;
  const std::filesystem::path earlier = outside.path() / "earlier.zip";
  test::spit(earlier, "an earlier file, readable by everyone");
  ::chmod(earlier.c_str(), 0644);
  // A link outside that leads into the data directory: the package lies there.
  std::filesystem::create_symlink(paths().root / "linked.zip", outside.path() / "link.zip");

  const mode_t old = ::umask(0);
  const std::vector<std::pair<std::filesystem::path, unsigned>> written = {
      {diagnostics(outside.path() / "new.zip"), 0666u},
      {diagnostics(earlier), 0666u},
      {diagnostics(), 0600u},
      {diagnostics(paths().root / "chosen.zip"), 0600u},
      {diagnostics(outside.path() / "link.zip"), 0600u}};
  ::umask(022);
  const std::filesystem::path with_022 = diagnostics(outside.path() / "022.zip");
  ::umask(old);
  EXPECT_EQ(mode_of(with_022), 0644u);

  for (const auto& [package, mode] : written) {
    SCOPED_TRACE(package.string());
    EXPECT_EQ(mode_of(package), mode);
    EXPECT_EQ(entry_names(read_package(package)).front(), "system.json");
  }
  // No temporary file is left beside them.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(outside.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"022.zip", "earlier.zip", "link.zip", "new.zip"}));
}

TEST_F(DiagnosticsTest, TemporaryFilesOfKilledWritersOfPackagesGoWithTheNextPackage) {
  // Left by a package of an earlier second whose writer was killed, by a writer of another
  // package still at work, and by a writer of another file.
  const std::filesystem::path abandoned =
      paths().root / ".diagnose-20240101-000000.zip.k1ll3d00.part";
  const std::filesystem::path other_file = paths().root / ".meldearchiv.csv.k1ll3d00.part";
  test::spit(abandoned, "PK half");
  test::spit(other_file, "half");
  platform::ReplacementFile live(paths().root / "diagnose-20240101-000001.zip", true);
  diagnostics();
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_TRUE(std::filesystem::exists(live.temp_path()));
  EXPECT_TRUE(std::filesystem::exists(other_file)) << "that file's next writer cleans it";
}

TEST(DiagnosticsFileNameTest, LocalDateAndTimeInTheName) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 1;
  local.tm_hour = 14;
  local.tm_min = 3;
  local.tm_sec = 2;
  EXPECT_EQ(diagnostics_file_name(local), "diagnose-20240501-140302.zip");
}

TEST_F(DiagnosticsTest, FailuresToWritePassOn) {
  EXPECT_THROW(diagnostics(sandbox.home() / "missing" / "p.zip"), std::exception);
  EXPECT_FALSE(std::filesystem::exists(sandbox.home() / "missing"));
}

TEST(ErrorEmailTest, SubjectAndBodyInBothLanguages) {
  const SystemInformation record{{"application_version", "0.1.7"}, {"operating_system", "Linux"}};
  const std::filesystem::path package = "/data/diagnose-20240501-140302.zip";
  ErrorEmail email = error_email("en", record, package);
  EXPECT_EQ(email.subject, "Kestrova 0.1.7 error report");
  EXPECT_EQ(email.body,
            "Please describe the problem here.\n"
            "\n"
            "System information collected automatically by the client:\n"
            "application_version: 0.1.7\n"
            "operating_system: Linux\n"
            "\n"
            "A privacy-conscious diagnostics package was created locally at:\n"
            "/data/diagnose-20240501-140302.zip\n"
            "\n"
            "Please attach this ZIP file manually before sending. The email is not sent "
            "automatically.");
  email = error_email("de", record, package);
  EXPECT_EQ(email.subject, "Kestrova 0.1.7 \u2013 Fehlermeldung");
  EXPECT_EQ(email.body,
            "Bitte beschreiben Sie das Problem hier.\n"
            "\n"
            "Vom Client automatisch ermittelte Systemdaten:\n"
            "application_version: 0.1.7\n"
            "operating_system: Linux\n"
            "\n"
            "Ein datensparsames Diagnosepaket wurde lokal angelegt unter:\n"
            "/data/diagnose-20240501-140302.zip\n"
            "\n"
            "Bitte h\u00e4ngen Sie diese ZIP-Datei vor dem Senden selbst an. Die E-Mail wird "
            "nicht automatisch versendet.");
}

TEST(ErrorEmailTest, MailtoAddressEncodesSubjectAndBody) {
  const ErrorEmail german{"Kestrova 0.1.7 \u2013 Fehlermeldung", "a: b/c\nh\u00e4ngen + x"};
  EXPECT_EQ(mailto_address("support@tarnwick.example", german),
            "mailto:support@tarnwick.example?subject=Kestrova%200.1.7%20%E2%80%93%20Fehlermeldung"
            "&body=a%3A%20b%2Fc%0Ah%C3%A4ngen%20%2B%20x");
}

TEST_F(DiagnosticsTest, ErrorEmailOpensTheDraftAndTheFolderAndLogs) {
  for (const char* language : {"en", "de"}) {
    SCOPED_TRACE(language);
    store->set_language(language);
    launcher->clear();
    const std::filesystem::path package = send_error_email(*store, *context);
    EXPECT_EQ(package, paths().root / default_name());
    EXPECT_TRUE(std::filesystem::exists(package));

    ASSERT_EQ(launcher->opened().size(), 2u);
    const std::string mailto = launcher->opened()[0];
    const std::string prefix = "mailto:help+kestrova@example.org?subject=";
    ASSERT_TRUE(mailto.starts_with(prefix)) << mailto;
    const std::size_t body_at = mailto.find("&body=");
    ASSERT_NE(body_at, std::string::npos);
    const std::string subject = mailto.substr(prefix.size(), body_at - prefix.size());
    const std::string body = mailto.substr(body_at + 6);
    EXPECT_EQ(subject.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
              std::string::npos)
        << subject;
    EXPECT_EQ(body.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
              std::string::npos)
        << body;
    const ErrorEmail expected =
        error_email(language, system_information(), std::filesystem::absolute(package));
    EXPECT_EQ(percent_decode(subject), expected.subject);
    EXPECT_EQ(percent_decode(body), expected.body);
    if (std::string(language) == "de") {
      EXPECT_NE(subject.find("%20%E2%80%93%20"), std::string::npos) << subject;
    }
    EXPECT_EQ(launcher->opened()[1], file_url(paths().root));

    const std::string log = test::slurp(paths().log);
    const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    const Json event = Json::parse(last);
    EXPECT_EQ(event, (Json{{"time", "2024-05-01T14:03:02+00:00"},
                           {"event", "error_email_opened"},
                           {"diagnostics", default_name()}}));
  }
}

TEST_F(DiagnosticsTest, ErrorEmailIgnoresAMissingMailProgram) {
  launcher->set_failing(true);
  EXPECT_EQ(send_error_email(*store, *context), paths().root / default_name());
  EXPECT_EQ(launcher->opened().size(), 2u);
  EXPECT_NE(test::slurp(paths().log).find("error_email_opened"), std::string::npos);
}

TEST_F(DiagnosticsTest, ErrorEmailStopsWhenThePackageFails) {
  // A non-empty folder where the package should go cannot be replaced.
  std::filesystem::create_directories(paths().root / default_name() / "x");
  EXPECT_THROW(send_error_email(*store, *context), std::exception);
  EXPECT_TRUE(launcher->opened().empty());
  EXPECT_FALSE(std::filesystem::exists(paths().log) &&
               test::slurp(paths().log).find("error_email_opened") != std::string::npos);
}

}  // namespace
}  // namespace kestrova
