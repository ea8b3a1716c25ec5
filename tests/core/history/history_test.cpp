// Reading history.jsonl, the newest records, the archive values and both archive forms.
#include "kestrova/core/history/history.hpp"
#include "kestrova/core/history/history_internal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/base/interrupt.hpp"
#include "kestrova/core/client.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using test::Sandbox;
using test::slurp;
using test::spit;

std::vector<Json> log_events(const std::filesystem::path& log, const std::string& event) {
  std::vector<Json> found;
  if (!std::filesystem::exists(log)) return found;
  std::string text = slurp(log);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const Json record = Json::parse(text.substr(start, end - start));
    if (record["event"] == event) found.push_back(record);
    start = end + 1;
  }
  return found;
}

class HistoryTest : public ::testing::Test {
 protected:
  void write_history(const std::string& bytes) {
    std::filesystem::create_directories(client.root());
    spit(client.history_path(), bytes);
  }
  std::vector<Json> exported_events() { return log_events(client.log_path(), "history_exported"); }
  // Every record of the history, oldest first.
  std::vector<Json> all_records() const {
    return history_records(client.history_path(), std::numeric_limits<std::int64_t>::max());
  }

  Sandbox sandbox;
  Client client;
};

// --- the archive value -----------------------------------------------------------------

TEST(ArchiveValueTest, EveryKindOfValue) {
  const struct {
    const char* key;
    const char* json;  // the value as the history holds it
    std::string expected;
  } cases[] = {
      {"http_status", "null", ""},
      {"checked_at", "null", ""},
      {"checked_at", R"("2024-05-01T12:00:07+00:00")", "2024-05-01 12:00:07 UTC"},
      {"checked_at", R"("2024-05-01T14:00:07+02:00")", "2024-05-01 12:00:07 UTC"},
      {"checked_at", R"("")", "–"},
      {"checked_at", R"("gestern")", "gestern"},
      {"other", R"("2024-05-01T12:00:07+00:00")", "2024-05-01T12:00:07+00:00"},
      {"server_response", R"({"b":1,"a":"ä"})", R"({"a": "ä", "b": 1})"},
      {"server_response", R"({"z":{"y":[true,null,{"d":false,"c":2.50}]},"a":[]})",
       R"({"a": [], "z": {"y": [true, null, {"c": 2.5, "d": false}]}})"},
      {"server_response", R"({"p":"a/b\"c\\d\n\t\u0001"})", R"({"p": "a/b\"c\\d\n\t\u0001"})"},
      {"lease_id", "[3, \"x\", 1e2]", R"([3, "x", 100.0])"},
      {"status", R"("up")", "up"},
      {"error_detail", R"("a, \"b\"\nc")", "a, \"b\"\nc"},
      {"latency_ms", "412", "412"},
      {"latency_ms", "-7", "-7"},
      {"bytes", "18446744073709551615", "18446744073709551615"},
      {"eligible", "true", "True"},
      {"eligible", "false", "False"},
      {"latency_ms", "5.0", "5.0"},
      {"latency_ms", "1e2", "100.0"},
      {"latency_ms", "412.5", "412.5"},
      {"latency_ms", "0.0001", "0.0001"},
      {"latency_ms", "0.00001", "1e-05"},
      {"latency_ms", "1e16", "1e+16"},
      {"latency_ms", "123456789012345.6", "123456789012345.6"},
      {"latency_ms", "-0.0", "-0.0"},
  };
  RecordReader reader;
  std::string scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.json);
    ASSERT_TRUE(reader.read("{\"" + std::string(c.key) + "\":" + c.json + "}"));
    EXPECT_EQ(archive_value(*reader.find(c.key), scratch), c.expected);
  }
}

TEST(CsvFieldTest, QuotesOnlyWhereNeeded) {
  EXPECT_EQ(csv_field(""), "");
  EXPECT_EQ(csv_field("plain text; with ' and \t"), "plain text; with ' and \t");
  EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csv_field("one\ntwo"), "\"one\ntwo\"");
  EXPECT_EQ(csv_field("one\rtwo"), "\"one\rtwo\"");
}

// --- reading -------------------------------------------------------------------------

TEST_F(HistoryTest, WithoutAFileThereAreNoRecords) {
  EXPECT_TRUE(all_records().empty());
  EXPECT_TRUE(client.history().empty());
}

TEST_F(HistoryTest, SkipsLinesThatHoldNoObject) {
  write_history(
      "{\"n\":1}\n"
      "{\"n\":2,\"cut\n"
      "[1, 2]\n"
      "42\n"
      "\"text\"\n"
      "null\n"
      "true\n"
      "\n"
      "   \t{\"n\":3}  \n"
      "{} {}\n"
      "{}\n"
      "{\"n\":4}");  // no line end after the last line
  const std::vector<Json> records = all_records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], Json::parse(R"({"n":1})"));
  EXPECT_EQ(records[1], Json::parse(R"({"n":3})"));
  EXPECT_EQ(records[2], Json::object());
  EXPECT_EQ(records[3], Json::parse(R"({"n":4})"));
}

TEST_F(HistoryTest, LineEndsAreLfCrLfAndLoneCrAndNothingElse) {
  // U+0085, U+2028 and U+2029 in texts, as the JSON-lines writer leaves them.
  const std::string nel = "\xC2\x85";
  const std::string ls = "\xE2\x80\xA8";
  const std::string ps = "\xE2\x80\xA9";
  write_history("{\"n\":1,\"d\":\"a" + nel + "b\"}\r\n{\"n\":2,\"r\":\"x" + ls + "y" + ps +
                "z\"}\r{\"n\":3}\n\n\r\n{\"n\":4}\r\n");
  const std::vector<Json> records = all_records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["d"], "a" + nel + "b");
  EXPECT_EQ(records[1]["r"], "x" + ls + "y" + ps + "z");
  EXPECT_EQ(records[2]["n"], 3);
  EXPECT_EQ(records[3]["n"], 4);
}

TEST_F(HistoryTest, AByteOrderMarkCountsOnlyAtTheStartOfTheFile) {
  write_history("\xEF\xBB\xBF{\"n\":1}\n\xEF\xBB\xBF{\"n\":2}\n{\"n\":3}\n");
  const std::vector<Json> records = all_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["n"], 1);
  EXPECT_EQ(records[1]["n"], 3);
}

TEST_F(HistoryTest, InvalidUtf8StopsEveryReaderAndNamesTheLine) {
  write_history("{\"n\":1}\r\n{\"n\":2}\r\n{\"d\":\"\xC3\x28\"}\n{\"n\":4}\n");
  try {
    all_records();
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              client.history_path().string() + " is not valid UTF-8 (line 3); repair the file");
  }
  EXPECT_THROW(client.history(), Error);
  const std::filesystem::path target = sandbox.home() / "new" / "archive.csv";
  EXPECT_THROW(client.export_history("csv", target), Error);
  EXPECT_FALSE(std::filesystem::exists(target.parent_path())) << "nothing is created";
  EXPECT_TRUE(exported_events().empty());
}

TEST_F(HistoryTest, EveryKindOfMalformedUtf8IsRefused) {
  for (const std::string bad :
       {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\xE2\x82\n"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    write_history("{\"n\":1}\n{\"d\":\"" + bad + "\"}\n");
    EXPECT_THROW(all_records(), Error);
  }
}

TEST_F(HistoryTest, ALastLineCutInsideACharacterIsSkippedLikeAnyPartialLine) {
  // The appender has written part of the line so far, ending inside "€".
  write_history("{\"n\":1}\n{\"d\":\"\xE2\x82");
  const std::vector<Json> records = all_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["n"], 1);
}

TEST_F(HistoryTest, LinesLongerThanOneReadAndACrLfAcrossTwoReads) {
  // The first line is exactly as long as one read of the reader, so that its CR is the read's
  // last byte and the LF begins the next one; a long record spans several reads.
  const std::size_t chunk = 1 << 18;
  std::string first = "{\"pad\":\"";
  first += std::string(chunk - 1 - first.size() - 2, 'x') + "\"}";
  ASSERT_EQ(first.size(), chunk - 1);
  const std::string long_text(3 * chunk + 17, 'y');
  write_history(first + "\r\n{\"long\":\"" + long_text + "\"}\n{\"d\":\"\xFF\"}\n");
  try {
    all_records();
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("(line 3)"), std::string::npos) << e.what();
  }
  write_history(first + "\r\n{\"long\":\"" + long_text + "\"}\n");
  const std::vector<Json> records = all_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["long"].get<std::string>().size(), long_text.size());
}

TEST_F(HistoryTest, ALineLongerThanTheBoundIsSkippedAndTheReadingGoesOn) {
  // The bound is small here, so that a line beyond it may lie in one read or run over
  // several (then its bytes are dropped as they come, up to its end).
  const std::size_t chunk = HISTORY_READ_CHUNK;
  struct Case {
    const char* name;
    std::size_t max_line;
    std::string bytes;
    std::vector<std::string> visited;
  };
  const Case cases[] = {
      {"in one read, the bound itself is kept",
       8,
       "{\"n\":1}\n{\"n\":22}\n{\"n\":333}\r\n{\"n\":4}\n",
       {"{\"n\":1}", "{\"n\":22}", "{\"n\":4}"}},
      // The LF that ends the long line begins a read, after a line that ended with a CR: it
      // follows no CR, so it ends the long line.
      {"ended at the start of a read, after a CR",
       1000,
       "{\"n\":1}\r" + std::string(chunk - 8, 'x') + "\n{\"n\":2}\n",
       {"{\"n\":1}", "{\"n\":2}"}},
      {"ended by a CR LF across two reads",
       1000,
       "{\"n\":1}\n" + std::string(2 * chunk - 9, 'x') + "\r\n{\"n\":2}\n",
       {"{\"n\":1}", "{\"n\":2}"}},
      {"the last line, without line end",
       1000,
       "{\"n\":1}\n" + std::string(chunk + 5, 'x'),
       {"{\"n\":1}"}},
      {"the last line in one read, without line end", 8, "{\"n\":1}\n{\"n\":333}", {"{\"n\":1}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_history(c.bytes);
    std::vector<std::string> visited;
    const std::uint64_t end = read_history_lines(
        client.history_path(),
        [&](std::string_view line, std::uint64_t offset) {
          EXPECT_EQ(c.bytes.substr(offset, line.size()), line);
          visited.emplace_back(line);
          return true;
        },
        0, HISTORY_END, c.max_line);
    EXPECT_EQ(visited, c.visited);
    EXPECT_EQ(end, c.bytes.size());
  }
  // The long line is not checked, but counts in the line numbers.
  write_history("{\"n\":1}\n{\"d\":\"\xFF\"}" + std::string(chunk, 'x') + "\n{\"d\":\"\xFF\"}\n");
  try {
    read_history_lines(
        client.history_path(), [](std::string_view, std::uint64_t) { return true; }, 0, HISTORY_END,
        1000);
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("(line 3)"), std::string::npos) << e.what();
  }
}

TEST_F(HistoryTest, HistoryReturnsTheNewestRecordsOldestFirst) {
  write_history("{\"n\":1}\n{\"n\":2}\nbroken\n{\"n\":3}\n");
  const auto numbers = [&](std::int64_t limit) {
    std::vector<int> out;
    for (const Json& r : client.history(limit)) out.push_back(r["n"].get<int>());
    return out;
  };
  EXPECT_EQ(numbers(1000), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(numbers(2), (std::vector<int>{2, 3}));
  EXPECT_EQ(numbers(1), (std::vector<int>{3}));
  EXPECT_EQ(numbers(0), (std::vector<int>{3}));
  EXPECT_EQ(numbers(-5), (std::vector<int>{3}));
  EXPECT_EQ(client.history().size(), 3u);

  // More lines that are no records after the records than the limit asks for.
  std::string text;
  for (int i = 1; i <= 5; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
  for (int i = 0; i < 40; ++i) text += i % 2 ? "[0]\n" : "{\"cut\n";
  write_history(text + "\n\n");
  EXPECT_EQ(numbers(3), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(numbers(5), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(numbers(INT64_MAX), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(HistoryTest, AReadingEndsWhereItIsToldSoThatTwoReadingsAgree) {
  write_history("{\"n\":1}\n{\"n\":2}\n");
  const std::uint64_t end = read_history_lines(
      client.history_path(), [](std::string_view, std::uint64_t) { return true; });
  EXPECT_EQ(end, 16u);
  test::spit(client.history_path(), slurp(client.history_path()) + "{\"n\":3}\n");
  std::vector<std::uint64_t> offsets;
  read_history_lines(
      client.history_path(),
      [&](std::string_view, std::uint64_t offset) {
        offsets.push_back(offset);
        return true;
      },
      0, end);
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 8}));
  // From the start of a later line, stopped by the visitor.
  offsets.clear();
  const std::uint64_t stopped = read_history_lines(
      client.history_path(),
      [&](std::string_view, std::uint64_t offset) {
        offsets.push_back(offset);
        return false;
      },
      8);
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{8}));
  EXPECT_EQ(stopped, 16u);
}

// --- the archives --------------------------------------------------------------------

constexpr const char* kHeader =
    "checked_at,status,latency_ms,http_status,bytes,content_sha256,error_class,error_detail,"
    "location_cell,lease_id,installation_id,server_response";

TEST_F(HistoryTest, AnEmptyHistoryGivesAHeaderOnlyCsvAndAnEmptyText) {
  const std::filesystem::path csv = client.export_history("csv");
  EXPECT_EQ(csv, client.root() / "meldearchiv.csv");
  EXPECT_EQ(slurp(csv), std::string("\xEF\xBB\xBF") + kHeader + "\r\n");
  const std::filesystem::path txt = client.export_history("txt");
  EXPECT_EQ(txt, client.root() / "meldearchiv.txt");
  EXPECT_EQ(slurp(txt), "");
  const std::vector<Json> events = exported_events();
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : events[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "event", "format", "records", "file"}));
  EXPECT_EQ(events[0]["format"], "csv");
  EXPECT_EQ(events[0]["records"], 0);
  EXPECT_EQ(events[0]["file"], "meldearchiv.csv");
  EXPECT_EQ(events[1]["format"], "txt");
  EXPECT_EQ(events[1]["file"], "meldearchiv.txt");
}

// Two records of the system's own form, a hand-made one with further keys and secrets, and
// lines that are skipped.
const std::string kMixedHistory =
    R"({"installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e","lease_id":17,"status":"up","checked_at":"2024-05-01T12:00:07+00:00","latency_ms":412,"http_status":200,"bytes":1234,"content_sha256":"ab12","error_class":null,"error_detail":null,"location_cell":"52.551,13.434","server_response":{"b":1,"a":"ä"}})"
    "\n"
    "not json\n"
    R"({"status":"down","note":"by hand","client_secret":"s3cret","lease_token":"t0ken","checked_at":"2024-05-02T00:00:00+00:00","http_status":null,"error_detail":"HTTP Error 503: Service, \"Unavailable\"\nretry","extra":[1,2.0]})"
    "\n"
    R"({"status":"down","checked_at":"","error_class":"network_error","extra":true})"
    "\n";

TEST_F(HistoryTest, CsvArchiveBytes) {
  write_history(kMixedHistory);
  const std::filesystem::path path = client.export_history("CSV");
  EXPECT_EQ(path, client.root() / "meldearchiv.csv");
  const std::string expected =
      std::string("\xEF\xBB\xBF") + kHeader +
      ",note,extra\r\n"
      "2024-05-01 12:00:07 UTC,up,412,200,1234,ab12,,,\"52.551,13.434\",17,"
      "0f8fad5b-d9cb-469f-a165-70867728950e,\"{\"\"a\"\": \"\"ä\"\", \"\"b\"\": 1}\",,\r\n"
      "2024-05-02 00:00:00 UTC,down,,,,,,\"HTTP Error 503: Service, \"\"Unavailable\"\"\nretry\","
      ",,,,by hand,\"[1, 2.0]\"\r\n"
      "–,down,,,,,network_error,,,,,,,True\r\n";
  EXPECT_EQ(slurp(path), expected);
  const std::vector<Json> events = exported_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["records"], 3);
  EXPECT_EQ(events[0]["format"], "csv");
}

TEST_F(HistoryTest, TextArchiveBytes) {
  write_history(kMixedHistory);
  const std::filesystem::path path = client.export_history("Txt");
  EXPECT_EQ(path, client.root() / "meldearchiv.txt");
  EXPECT_EQ(slurp(path),
            "[1]\n"
            "checked_at: 2024-05-01 12:00:07 UTC\n"
            "status: up\n"
            "latency_ms: 412\n"
            "http_status: 200\n"
            "bytes: 1234\n"
            "content_sha256: ab12\n"
            "error_class: \n"
            "error_detail: \n"
            "location_cell: 52.551,13.434\n"
            "lease_id: 17\n"
            "installation_id: 0f8fad5b-d9cb-469f-a165-70867728950e\n"
            "server_response: {\"a\": \"ä\", \"b\": 1}\n"
            "\n"
            "[2]\n"
            "checked_at: 2024-05-02 00:00:00 UTC\n"
            "status: down\n"
            "http_status: \n"
            "error_detail: HTTP Error 503: Service, \"Unavailable\"\nretry\n"
            "note: by hand\n"
            "extra: [1, 2.0]\n"
            "\n"
            "[3]\n"
            "checked_at: –\n"
            "status: down\n"
            "error_class: network_error\n"
            "extra: True\n"
            "\n");
}

// A number beyond the range of a double has no value as a double: the record stays, and
// the number is null in it wherever it stands, alike in the records the history command
// lists and in both archives (the pages: HistoryPagesTest.Rows). A huge number that a double
// holds keeps its value.
TEST_F(HistoryTest, NumbersBeyondTheRangeOfADoubleAreNullInEveryView) {
  const std::string huge_whole(400, '9');
  const struct {
    std::string line;
    const char* record;  // as the history command gets it, in the JSON-lines form
    const char* text;    // the record's block in the plain-text archive
    const char* csv;     // its row in the CSV archive
  } cases[] = {
      {R"({"status":"up","latency_ms":1e400,"bytes":-1e400,"http_status":1e-400})",
       R"({"status":"up","latency_ms":null,"bytes":null,"http_status":0.0})",
       "status: up\nlatency_ms: \nhttp_status: 0.0\nbytes: \n", ",up,,0.0,,,,,,,,"},
      {R"({"status":"up","server_response":{"n":1e400,"ok":true,"list":[1,-1E+400,{"z":1e999,"a":"1e400"}]}})",
       R"({"status":"up","server_response":{"n":null,"ok":true,"list":[1,null,{"z":null,"a":"1e400"}]}})",
       "status: up\nserver_response: {\"list\": [1, null, {\"a\": \"1e400\", \"z\": null}], \"n\": "
       "null, \"ok\": true}\n",
       ",up,,,,,,,,,,\"{\"\"list\"\": [1, null, {\"\"a\"\": \"\"1e400\"\", \"\"z\"\": null}], "
       "\"\"n\"\": null, \"\"ok\"\": true}\""},
      {R"({"checked_at":1e400,"lease_id":)" + huge_whole +
           R"(,"installation_id":123456789012345678901234567890})",
       R"({"checked_at":null,"lease_id":null,"installation_id":1.2345678901234568e+29})",
       "checked_at: \nlease_id: \ninstallation_id: 1.2345678901234568e+29\n",
       ",,,,,,,,,,1.2345678901234568e+29,"},
      {R"({"checked_at":[-1e400,2],"error_class":1e400})",
       R"({"checked_at":[null,2],"error_class":null})", "checked_at: [null,2]\nerror_class: \n",
       "\"[null,2]\",,,,,,,,,,,"},
  };
  std::string history;
  std::string text;
  std::string csv = std::string("\xEF\xBB\xBF") + kHeader + "\r\n";
  std::vector<Json> records;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    history += cases[i].line + "\n";
    records.push_back(Json::parse(cases[i].record));
    text += "[" + std::to_string(i + 1) + "]\n" + cases[i].text + "\n";
    csv += cases[i].csv + std::string("\r\n");
  }
  write_history(history);

  const std::vector<Json> listed = all_records();
  ASSERT_EQ(listed.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(to_jsonl(listed[i]), to_jsonl(records[i])) << cases[i].line;
  }
  EXPECT_EQ(slurp(client.export_history("txt")), text);
  EXPECT_EQ(slurp(client.export_history("csv")), csv);
}

// A request to stop (Ctrl+C, SIGTERM, the tray's Quit) ends every reading of a history
// that has lines to go, with nothing written: the command line turns it into 130 or 143.
TEST_F(HistoryTest, EveryReadingEndsAtARequestToStop) {
  std::string records;
  while (records.size() <= 2 * HISTORY_READ_CHUNK) {
    records += R"({"status":"up","checked_at":"2024-05-01T10:00:00+00:00","latency_ms":5})";
    records += "\n";
  }
  write_history(records);
  const struct {
    const char* name;
    std::function<void()> read;
  } readers[] = {
      {"history", [&] { client.history(5); }},
      {"export", [&] { client.export_history("csv"); }},
      {"pages", [&] { client.open_history(); }},
      {"statistics", [&] { client.statistics(); }},
      {"statistics of days", [&] { client.statistics(30); }},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    request_quit();
    EXPECT_THROW(reader.read(), Interrupted);
    reset_interrupt_for_tests();
  }
  for (const auto& entry : std::filesystem::directory_iterator(client.root())) {
    EXPECT_TRUE(entry.path().filename() == "history.jsonl" ||
                entry.path().filename() == "config.json" ||
                entry.path().filename() == "client.log.jsonl")
        << entry.path();
  }
  EXPECT_EQ(all_records().size(), records.size() / (records.find('\n') + 1));
}

TEST(ArchiveWriterTest, TextLineEndsFollowTheSystemAlsoInsideValues) {
  test::TempDir dir;
  spit(dir.path() / "h.jsonl", "{\"error_detail\":\"a\\nb\"}\n");
  EXPECT_EQ(write_history_archive(dir.path() / "h.jsonl", "txt", dir.path() / "a.txt", "\r\n"), 1u);
  EXPECT_EQ(slurp(dir.path() / "a.txt"), "[1]\r\nerror_detail: a\r\nb\r\n\r\n");
  // The CSV keeps CR LF row ends and the LF inside its quoted field on every system.
  write_history_archive(dir.path() / "h.jsonl", "csv", dir.path() / "a.csv", "\n");
  EXPECT_TRUE(slurp(dir.path() / "a.csv").ends_with(",,,,,,,\"a\nb\",,,,\r\n"));
}

TEST_F(HistoryTest, PythonsCsvReaderReadsTheArchive) {
  write_history(kMixedHistory);
  const std::filesystem::path path = client.export_history("csv");
  const char* script = R"(
import csv, json, sys
with open(sys.argv[1], encoding="utf-8-sig", newline="") as f:
    print(json.dumps(list(csv.reader(f, strict=True))))
)";
  const test::ProcessResult r =
      test::run_process("/usr/bin/python3", {"-c", script, path.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json rows = Json::parse(r.out);
  ASSERT_EQ(rows.size(), 4u);
  for (const Json& row : rows) EXPECT_EQ(row.size(), 14u);
  EXPECT_EQ(rows[0][12], "note");
  EXPECT_EQ(rows[0][13], "extra");
  EXPECT_EQ(rows[1][8], "52.551,13.434");
  EXPECT_EQ(rows[1][11], R"({"a": "ä", "b": 1})");
  EXPECT_EQ(rows[2][7], "HTTP Error 503: Service, \"Unavailable\"\nretry");
  EXPECT_EQ(rows[2][3], "");
  EXPECT_EQ(rows[2][12], "by hand");
  EXPECT_EQ(rows[3][0], "–");
  EXPECT_EQ(rows[3][12], "");
  EXPECT_EQ(rows[3][13], "True");
  for (const Json& row : rows) {
    for (const Json& field : row) {
      EXPECT_EQ(field.get<std::string>().find("s3cret"), std::string::npos);
      EXPECT_EQ(field.get<std::string>().find("t0ken"), std::string::npos);
    }
  }
}

TEST_F(HistoryTest, TargetsAreWrittenWhereTheyAreAskedFor) {
  write_history(kMixedHistory);
  const std::filesystem::path nested = sandbox.home() / "a" / "b" / "archiv.csv";
  std::filesystem::create_directories(nested.parent_path());
  EXPECT_EQ(client.export_history("csv", nested), nested);
  EXPECT_TRUE(slurp(nested).starts_with("\xEF\xBB\xBF"));
  // An earlier, longer file of that name is replaced whole.
  spit(nested.parent_path() / "old.txt", std::string(100000, 'o'));
  const std::filesystem::path old = nested.parent_path() / "old.txt";
  client.export_history("txt", old);
  EXPECT_TRUE(slurp(old).starts_with("[1]\n"));
  EXPECT_EQ(slurp(old).find('o' + std::string(10, 'o')), std::string::npos);
  const std::vector<Json> events = exported_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["file"], "archiv.csv");
  EXPECT_EQ(events[1]["file"], "old.txt");
}

TEST_F(HistoryTest, FailuresWriteNoEvent) {
  write_history(kMixedHistory);
  try {
    client.export_history("pdf");
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "output_format must be csv or txt");
  }
  EXPECT_FALSE(std::filesystem::exists(client.root() / "meldearchiv.pdf"));
  // A folder where the archive should be.
  std::filesystem::create_directories(sandbox.home() / "folder.csv");
  EXPECT_THROW(client.export_history("csv", sandbox.home() / "folder.csv"), std::system_error);
  // A file where a folder above the target should be.
  spit(sandbox.home() / "plain", "x");
  EXPECT_THROW(client.export_history("csv", sandbox.home() / "plain" / "a.csv"), std::system_error);
  // A folder above the target that does not exist is not made.
  EXPECT_THROW(client.export_history("csv", sandbox.home() / "missing" / "a.csv"), Error);
  EXPECT_FALSE(std::filesystem::exists(sandbox.home() / "missing"));
  EXPECT_TRUE(exported_events().empty());
}

}  // namespace
}  // namespace kestrova
