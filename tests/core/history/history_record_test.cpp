// The history's record reader against the JSON library's reading: which lines are records,
// the value of each record, and every archive text, byte for byte.
#include "kestrova/core/history/history_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrova/core/history/history.hpp"
#include "kestrova/core/pages/history_pages.hpp"
#include "testkit/json_reference.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

// Lines that make the reader's rules show: the forms of numbers, escapes, characters
// outside ASCII, nested values and their key order, repeated keys, and broken JSON.
using namespace std::string_view_literals;

const std::string_view kLines[] = {
    // The system's own record.
    R"({"installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e","lease_id":17,"status":"up","checked_at":"2024-05-01T12:00:07+00:00","latency_ms":412,"http_status":200,"bytes":180123,"content_sha256":"ab","error_class":null,"error_detail":null,"location_cell":"52.551,13.434","server_response":{"b":1,"a":"ä"}})",
    R"({"status":"down","error_class":"network_error","error_detail":"Timeout, Verbindung zurückgesetzt","http_status":null})",
    // Numbers.
    R"({"a":0,"b":-0,"c":5.0,"d":1e2,"e":1E2,"f":-1e-7,"g":1.5e300,"h":0.1,"i":2.5E-3})",
    R"({"a":1e16,"b":1e15,"c":0.0001,"d":0.00001,"e":-0.0,"f":123.456e1,"g":1E+2})",
    R"({"a":18446744073709551615,"b":18446744073709551616,"c":-9223372036854775808})",
    R"({"a":-9223372036854775809,"b":123456789012345678901234567890,"c":9007199254740993})",
    R"({"a":1e-400,"b":-1e-400,"c":4.9e-324,"d":2.2250738585072014e-308,"e":0e999999})",
    R"({"a":0.000000000000000000000000000000000000000000000000000000000000001e-300})",
    R"({"a":1e400})",
    R"({"a":-1e309})",
    R"({"a":100000000000000000000000000000000000000000000000000000000000000e300})",
    // Beyond the range of a double: null at any depth (keys, archive texts, record);
    // malformed numbers of that size are still no JSON.
    R"({"a":1e400,"b":-1E+400,"c":1e999999999999999999999,"d":1e-400,"e":"1e400"})",
    R"({"server_response":{"n":1e400,"ok":true,"list":[1,-1e400,{"z":1.8e308,"a":[2e308]}]}})",
    R"({"checked_at":1e400,"latency_ms":-1e400,"http_status":1e400,"error_class":1e400})",
    R"({"checked_at":[1e400,{"b":-1e400,"a":1}],"x":{"k\"1e400":1e400}})",
    R"({"lease_token":1e400,"server_response":{"client_secret":1e400,"n":[1e400]}})",
    R"({ "a" : 1e400 , "b" : [ 1e400 ] })",
    R"({"a":1.7976931348623157e308,"b":1.7976931348623159e308})",
    R"({"a":01e400})",
    R"({"a":1.e400})",
    R"({"a":1e400x})",
    R"({"a":1e400e1})",
    R"({"a":[1e400,]})",
    R"({"a":-1e400-})",
    R"({1e400:1})",
    R"({"a":1e400}1e400)",
    R"({"a":01})",
    R"({"a":1.})",
    R"({"a":.5})",
    R"({"a":-})",
    R"({"a":+1})",
    R"({"a":1e})",
    R"({"a":1.5e+})",
    R"({"a":--1})",
    // Strings and escapes.
    R"({"a":"q\"b\\s\/ \b\f\n\r\t","b":"\u0000\u001f\u007f","c":"\u00e4\u00C4\u20ac"})",
    R"({"a":"\ud83d\ude00","b":"😀","c":"\u2028 \u0085 ","d":"","e":"a,b","f":"say \"hi\""})",
    R"({"a":"\ud800"})",
    R"({"a":"\udc00"})",
    R"({"a":"\ud800\u0041"})",
    R"({"a":"\ud800x"})",
    R"({"a":"\x"})",
    R"({"a":"\u00g0"})",
    R"({"a":"\u00e"})",
    "{\"a\":\"tab\there\"}",
    "{\"a\":\"nul\x01\"}",
    "{\"a\":\"\xC0\x80\"}",
    "{\"a\":\"\xED\xA0\x80\"}",
    "{\"a\":\"\xF4\x90\x80\x80\"}",
    "{\"a\":\"\xE2\x82\"}",
    "{\"a\":\"\xFF\"}",
    R"({"a":"unterminated)",
    // Nested values: sorted keys at every depth, the last of a repeated key, escapes kept.
    R"({"server_response":{"z":[1,{"y":2,"x":[]},{}],"a":{"c":null,"b":true,"a":false},"m":"\n\"/"}})",
    R"({"server_response":{"a":1,"a":2,"b":{"k":1,"k":{"j":0,"i":1}},"a":3}})",
    R"({"server_response":{"ä":1,"z":2,"A":3,"":4,"\"":5,"\u00e4b":6,"a\u0000":7,"a":8}})",
    R"({"server_response":[],"other":{},"list":[[],[[]],{"a":[]}],"mixed":[1,"x",null,true,2.50]})",
    R"({"server_response":{"a":1,}})",
    R"({"server_response":[1,]})",
    R"({"server_response":{"a" 1}})",
    R"({"server_response":{a:1}})",
    R"({"server_response":[1 2]})",
    // Repeated top-level keys, secrets, unusual keys.
    R"({"status":"up","status":"down","note":"x","note":null})",
    R"({"client_secret":"s","lease_token":"t","checked_at":"2024-05-01T12:00:07+00:00"})",
    R"({"\u0073tatus":"up","k\"ey":"v","":"empty key","ü":"umlaut"})",
    // checked_at, http_status and error_class in every form.
    R"({"checked_at":"","http_status":0,"error_class":""})",
    R"({"checked_at":"gestern","http_status":0.0,"error_class":"<b>"})",
    R"({"checked_at":1714564807,"http_status":-0,"error_class":7})",
    R"({"checked_at":true,"http_status":"0","error_class":false})",
    R"({"checked_at":false,"http_status":-0.0,"error_class":[]})",
    R"({"checked_at":[1,"a"],"http_status":1e-400,"error_class":{}})",
    R"({"checked_at":{"b":1,"a":2},"http_status":404})",
    R"({"checked_at":0,"latency_ms":null,"status":7})",
    R"({"checked_at":1.5,"latency_ms":2.50,"status":null})",
    R"({"checked_at":null,"latency_ms":"&","status":"x' onclick='y"})",
    R"({"checked_at":"2024-05-01T14:00:07+02:00","latency_ms":true})",
    R"({"checked_at":"2024-02-30T12:00:00+00:00"})",
    R"({"checked_at":"2024-05-01T12:00:07Z"})",
    // White space, other JSON values, broken lines.
    " \t{ \"a\" : 1 , \"b\" : [ 1 , 2 ] }\t ",
    "{\"a\":1}\r",
    "{\"a\":\n1}",
    "{}",
    "{ }",
    "",
    "   ",
    "[1, 2]",
    "42",
    "\"text\"",
    "null",
    "true",
    "{} x",
    "{}{}",
    "{\"a\":1",
    "{\"a\":tru}",
    "{\"a\":nul}",
    "{\"a\":falsey}",
    "{\"a\":true}",
    "\xEF\xBB\xBF{\"a\":1}",
    "{\"a\":1}\xEF\xBB\xBF",
    "// comment\n{}",
    "{\"a\":NaN}",
    "{\"a\":Infinity}",
    // The JSON library would stop at a NUL byte and take the object before it.
    "{\"status\":\"up\"}\0rot json"sv,
    "{\"a\":1}\0"sv,
};

TEST(RecordReaderTest, AgreesWithTheJsonLibraryOnEveryRecordAndArchiveValue) {
  RecordReader reader;
  RecordReader keys_only;
  std::string scratch;
  for (const std::string_view line : kLines) {
    SCOPED_TRACE(testing::PrintToString(std::string(line)));
    const std::optional<Json> expected = test::reference_history_record(line);
    ASSERT_EQ(reader.read(line), expected.has_value());
    ASSERT_EQ(keys_only.read(line, RecordReader::Mode::keys), expected.has_value());
    if (!expected) continue;

    // Every key in stored order with repeats (as the column list meets them), and the
    // last value of each.
    ASSERT_EQ(reader.fields().size(), keys_only.fields().size());
    for (std::size_t i = 0; i < reader.fields().size(); ++i) {
      EXPECT_EQ(reader.fields()[i].key, keys_only.fields()[i].key);
    }
    EXPECT_EQ(history_record_json(reader), *expected);
    EXPECT_EQ(history_record_json(keys_only), *expected);
    for (const auto& [key, value] : expected->items()) {
      SCOPED_TRACE(key);
      const RecordField* field = reader.find(key);
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(archive_value(*field, scratch), test::reference_archive_value(key, value));
    }
  }
}

TEST(RecordReaderTest, RepeatedKeysInStoredOrderAndSecretsLeftOut) {
  RecordReader reader;
  ASSERT_TRUE(reader.read(
      R"({"b":1,"a":2,"b":3,"lease_token":"t","server_response":{"client_secret":"s","x":[{"lease_token":"u","y":1}]}})"));
  std::vector<std::string_view> keys;
  for (const RecordField& field : reader.fields()) keys.push_back(field.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"b", "a", "b", "lease_token", "server_response"}));
  EXPECT_EQ(to_jsonl(history_record_json(reader)),
            R"({"b":3,"a":2,"server_response":{"x":[{"y":1}]}})");
}

TEST(RecordReaderTest, ArchiveFormsOfNumbersAndNestedValues) {
  // A few of the forms spelled out, so that the agreement above is the right one.
  RecordReader reader;
  ASSERT_TRUE(reader.read(
      R"({"a":5.0,"b":1e2,"c":1e-05,"d":1e16,"e":-0,"f":18446744073709551616,"g":{"b":1,"a":"ä\n"}})"));
  std::string scratch;
  const auto value = [&](const char* key) {
    return std::string(archive_value(*reader.find(key), scratch));
  };
  EXPECT_EQ(value("a"), "5.0");
  EXPECT_EQ(value("b"), "100.0");
  EXPECT_EQ(value("c"), "1e-05");
  EXPECT_EQ(value("d"), "1e+16");
  EXPECT_EQ(value("e"), "0");
  EXPECT_EQ(value("f"), "1.8446744073709552e+19");
  EXPECT_EQ(value("g"), "{\"a\": \"ä\\n\", \"b\": 1}");
}

TEST(RecordReaderTest, ArchiveOfAnEmptyKeyAndOfKeysInChangingPlaces) {
  // The archive writers remember the columns of the keys of the record before; an empty key
  // and keys that move or repeat must not confuse them.
  test::TempDir dir;
  test::spit(dir.path() / "h.jsonl",
             "{\"\":1,\"a\":2}\n{\"a\":3,\"\":4,\"a\":5}\n{\"b\":6}\n{\"\":7}\n");
  EXPECT_EQ(write_history_archive(dir.path() / "h.jsonl", "txt", dir.path() / "a.txt", "\n"), 4u);
  EXPECT_EQ(test::slurp(dir.path() / "a.txt"),
            "[1]\n: 1\na: 2\n\n[2]\n: 4\na: 5\n\n[3]\nb: 6\n\n[4]\n: 7\n\n");
  write_history_archive(dir.path() / "h.jsonl", "csv", dir.path() / "a.csv", "\n");
  const std::string fixed_empty(12, ',');
  EXPECT_EQ(test::slurp(dir.path() / "a.csv"),
            "\xEF\xBB\xBF"
            "checked_at,status,latency_ms,http_status,bytes,content_sha256,error_class,"
            "error_detail,location_cell,lease_id,installation_id,server_response,,a,b\r\n" +
                fixed_empty + "1,2,\r\n" + fixed_empty + "4,5,\r\n" + fixed_empty + ",,6\r\n" +
                fixed_empty + "7,,\r\n");
}

}  // namespace
}  // namespace kestrova
