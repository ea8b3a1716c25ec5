// The history sub-commands of the kestrova program as whole processes.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "kestrova/text/json_forms.hpp"
#include "testkit/file_kinds.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::ProcessResult;
using test::Sandbox;
using test::slurp;
using test::spit;

class HistoryCommandsTest : public ::testing::Test {
 protected:
  ProcessResult kestrova(const std::vector<std::string>& args,
                         std::optional<std::filesystem::path> cwd = std::nullopt) {
    test::ProcessOptions options;
    options.env = sandbox.child_env();
    options.cwd = std::move(cwd);
    return test::run_process(test::built_program("kestrova"), args, options);
  }
  void write_history(const std::string& text) {
    std::filesystem::create_directories(sandbox.data_dir());
    spit(sandbox.data_dir() / "history.jsonl", text);
  }

  Sandbox sandbox;
};

TEST_F(HistoryCommandsTest, HistoryPrintsTheNewestRecordsAsJson) {
  ProcessResult r = kestrova({"history"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");

  write_history(
      "{\"n\":1}\n{\"n\":2,\"lease_token\":\"t\",\"server_response\":{\"client_secret\":\"s\","
      "\"ok\":true}}\n{\"n\":3,\"z\":\"ä\",\"a\":null}\n");
  r = kestrova({"history", "--limit", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n"
            "    \"n\": 2,\n"
            "    \"server_response\": {\n"
            "      \"ok\": true\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"n\": 3,\n"
            "    \"z\": \"ä\",\n"
            "    \"a\": null\n"
            "  }\n"
            "]\n");
  for (const char* limit : {"0", "-5"}) {
    r = kestrova({"history", "--limit", limit});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out), Json::parse(R"([{"n":3,"z":"ä","a":null}])")) << limit;
  }
  r = kestrova({"history"});
  EXPECT_EQ(Json::parse(r.out).size(), 3u);

  // Records printed one by one read exactly as the list printed whole.
  const std::string nested = R"({"a":[],"b":{"c":[1,{},"x\ny"],"d":{}},"e":"ä"})";
  write_history("{}\n" + nested + "\n");
  r = kestrova({"history"});
  EXPECT_EQ(r.out, to_output_json(Json::array({Json::object(), Json::parse(nested)})));
}

TEST_F(HistoryCommandsTest, UsageErrorsOfTheHistoryCommands) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"history", "--limit", "x"},
                                               {"history", "--limit", "1.5"},
                                               {"history", "--limit"},
                                               {"export-history"},
                                               {"export-history", "pdf"},
                                               {"export-history", "CSV"},
                                               {"export-history", "csv", "--output"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult r = kestrova(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("usage: kestrova")) << r.err;
  }
}

TEST_F(HistoryCommandsTest, ExportHistoryPrintsThePathItWrote) {
  write_history("{\"status\":\"up\",\"note\":\"x\"}\n");
  ProcessResult r = kestrova({"export-history", "txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::filesystem::path txt = sandbox.data_dir() / "meldearchiv.txt";
  EXPECT_EQ(r.out, txt.string() + "\n");
  EXPECT_EQ(slurp(txt), "[1]\nstatus: up\nnote: x\n\n");

  // A relative path is taken from the current folder and printed as it was given.
  const std::filesystem::path work = sandbox.home() / "work";
  std::filesystem::create_directories(work / "out");
  r = kestrova({"export-history", "csv", "--output", "out/archiv.csv"}, work);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "out/archiv.csv\n");
  EXPECT_TRUE(slurp(work / "out" / "archiv.csv")
                  .starts_with("\xEF\xBB\xBF"
                               "checked_at,"));
}

TEST_F(HistoryCommandsTest, ExportIntoAPipeWritesStraightAndAStopEndsTheWaitForAReader) {
  write_history("{\"status\":\"up\"}\n");
  // A link to the process's own standard output, as /dev/stdout is (a pipe here).
  const auto out_link = sandbox.home() / "stdout";
  std::filesystem::create_symlink("/proc/self/fd/1", out_link);
  const ProcessResult r = kestrova({"export-history", "txt", "--output", out_link.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[1]\nstatus: up\n\n" + out_link.string() + "\n");
  EXPECT_TRUE(std::filesystem::is_symlink(out_link));

  // A FIFO that nobody reads: Ctrl+C ends the wait for its reader.
  const auto fifo = sandbox.home() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  test::ProcessOptions options;
  options.env = sandbox.child_env();
  test::Child child(test::built_program("kestrova"),
                    {"export-history", "csv", "--output", fifo.string()}, options);
  std::this_thread::sleep_for(500ms);
  child.send_signal(SIGINT);
  const ProcessResult stopped = child.wait(10s);
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_EQ(stopped.status, 130) << stopped.err;
  EXPECT_EQ(stopped.out, "");
  EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(fifo)));
}

TEST_F(HistoryCommandsTest, FailuresAreErrorsWithStatusOne) {
  write_history("{\"d\":\"\xFF\"}\n");
  ProcessResult r = kestrova({"history"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: " + (sandbox.data_dir() / "history.jsonl").string() +
                       " is not valid UTF-8 (line 1); repair the file\n");
  write_history("");
  std::filesystem::create_directories(sandbox.home() / "taken.csv");
  r = kestrova({"export-history", "csv", "--output", (sandbox.home() / "taken.csv").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: cannot write ")) << r.err;
}

TEST_F(HistoryCommandsTest, AHistoryThatIsNoRegularFileFailsEveryReaderAtOnce) {
  const std::filesystem::path history = sandbox.data_dir() / "history.jsonl";
  std::filesystem::create_directories(sandbox.data_dir());
  for (const test::FileKindCase& c : test::file_kind_cases()) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"history"}, {"stats"}, {"export-history", "csv"}}) {
      SCOPED_TRACE(c.name + " " + args[0]);
      {
        const test::OddFile odd(history, c.kind);
        const ProcessResult r = kestrova(args);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: cannot read " + history.string() + ": " + c.reason + "\n");
        EXPECT_TRUE(odd.unchanged());
      }
      EXPECT_FALSE(std::filesystem::exists(sandbox.data_dir() / "meldearchiv.csv"));
      std::filesystem::remove_all(history);
    }
  }
}

TEST_F(HistoryCommandsTest, StatsPrintsOneObjectOrOpensItsPage) {
  write_history(
      "{\"status\":\"up\",\"checked_at\":\"2024-05-01T10:00:00+00:00\",\"latency_ms\":250,"
      "\"client_secret\":\"s\"}\n{\"status\":\"down\",\"error_class\":\"timeout\"}\n");
  ProcessResult r = kestrova({"stats"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "{\n  \"records\": 2,\n  \"up\": 1,\n  \"down\": 1,\n  \"availability_percent\": 50.0,\n"
      "  \"latency_ms\": {\n    \"median\": 250,\n    \"p90\": 250,\n    \"max\": 250\n  },\n"
      "  \"first_checked_at\": \"2024-05-01T10:00:00+00:00\",\n"
      "  \"last_checked_at\": \"2024-05-01T10:00:00+00:00\",\n"
      "  \"errors\": {\n    \"timeout\": 1\n  },\n"
      "  \"days\": [\n    {\n      \"date\": \"2024-05-01\",\n      \"up\": 1,\n"
      "      \"down\": 0,\n      \"median_latency_ms\": 250\n    }\n  ]\n}\n");

  // The records of 2024 lie further back than a day.
  r = kestrova({"stats", "--days", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"records\": 0,"), std::string::npos) << r.out;

  r = kestrova({"stats", "--open", "--days", "99999999999999999999"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::filesystem::path page = sandbox.data_dir() / "meldestatistik.html";
  EXPECT_EQ(r.out, page.string() + "\n");
  EXPECT_NE(slurp(page).find("<svg"), std::string::npos);

  for (const std::vector<std::string>& args : {std::vector<std::string>{"stats", "--days", "0"},
                                               {"stats", "--days", "-3"},
                                               {"stats", "--days", "x"},
                                               {"stats", "--days", "1.5"},
                                               {"stats", "--days"},
                                               {"stats", "--open=yes"},
                                               {"stats", "extra"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    r = kestrova(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("usage: kestrova stats")) << r.err;
  }
  EXPECT_NE(kestrova({"stats", "--days", "0"})
                .err.find("argument --days: invalid value: '0' (at "
                          "least 1)"),
            std::string::npos);

  // Secrets are members of records: an error class named like one is a value, counted and
  // shown like any other.
  write_history(
      "{\"status\":\"down\",\"error_class\":\"client_secret\"}\n"
      "{\"status\":\"down\",\"error_class\":\"lease_token\",\"lease_token\":\"t\"}\n");
  r = kestrova({"stats"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["errors"], Json::parse(R"({"client_secret":1,"lease_token":1})"))
      << r.out;
}

TEST_F(HistoryCommandsTest, HelpListsTheCommandsInTheirOrderInBothLanguages) {
  ProcessResult r = kestrova({"--help"});
  const std::size_t history = r.out.find("    history             Show local report history");
  const std::size_t export_history =
      r.out.find("    export-history      Export the complete local report archive");
  const std::size_t language = r.out.find("    language ");
  EXPECT_NE(history, std::string::npos) << r.out;
  EXPECT_LT(history, export_history);
  const std::size_t stats =
      r.out.find("    stats               Show statistics of the local report history");
  EXPECT_LT(export_history, stats);
  EXPECT_LT(stats, language);
  kestrova({"language", "de"});
  r = kestrova({"--help"});
  EXPECT_NE(r.out.find("Eigene lokale Meldehistorie anzeigen"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Vollständiges lokales Meldearchiv exportieren"), std::string::npos);
  EXPECT_NE(r.out.find("Statistik der eigenen Meldehistorie anzeigen"), std::string::npos);
  r = kestrova({"stats", "--help"});
  EXPECT_NE(r.out.find("Nur die Prüfungen der letzten N Tage"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kestrova
