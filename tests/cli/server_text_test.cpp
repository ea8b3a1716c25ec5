// A server's reason phrase of any bytes and any length, as the kestrova program shows it on
// standard error: printable text within the shown limit, whatever the server sent.
#include <gtest/gtest.h>

#include "kestrova/text/json_forms.hpp"
#include "kestrova/text/utf8.hpp"
#include "testkit/fake_server.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using test::ProcessResult;

// Whether `text` holds a control character (C0, DEL, C1) or a byte that is no UTF-8.
bool holds_control(std::string_view text) {
  const std::optional<std::u32string> decoded = decode_utf8(text);
  if (!decoded) return true;
  for (const char32_t c : *decoded) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

TEST(ServerTextProgramTest, AReasonPhraseReachesStandardErrorAsPrintableTextWithinTheLimit) {
  const std::string too_long =
      "The server's answer has a status line or header too long to be read";
  const struct {
    std::string name;
    std::string reason;
    // The whole of standard error; absent where the transfer library's own message stands.
    std::optional<std::string> err;
    std::string error;  // the `error` of the server_error event
  } cases[] = {
      {"ordinary", "Not Found", "Error: HTTP Error 500: Not Found (/api/v1/register)\n",
       "http_status"},
      {"none", "", "Error: HTTP Error 500 (/api/v1/register)\n", "http_status"},
      {"title, bell and clear screen", "\x1b]0;PWNED\x07\x1b[2J",
       "Error: HTTP Error 500: \\x1b]0;PWNED\\x07\\x1b[2J (/api/v1/register)\n", "http_status"},
      {"C1 controls",
       "\xc2\x9b"
       "2J\xc2\x85"
       "x\xc2\x9d",
       "Error: HTTP Error 500: \\xc2\\x9b2J\\xc2\\x85x\\xc2\\x9d (/api/v1/register)\n",
       "http_status"},
      {"delete and tab", "a\x7f\tb", "Error: HTTP Error 500: a\\x7f\\x09b (/api/v1/register)\n",
       "http_status"},
      {"no UTF-8", "caf\xe9 \xff\xc0\xaf",
       "Error: HTTP Error 500: caf\\xe9 \\xff\\xc0\\xaf (/api/v1/register)\n", "http_status"},
      {"100 KB", std::string(100000, 'x'),
       "Error: HTTP Error 500: " + std::string(297, 'x') + "... (/api/v1/register)\n",
       "http_status"},
      {"100 KB of escapes", std::string(100000, '\x1b'),
       [] {
         std::string shown = "Error: HTTP Error 500: ";
         for (int i = 0; i < 74; ++i) shown += "\\x1b";
         return shown + "... (/api/v1/register)\n";
       }(),
       "http_status"},
      // Past the library's limit for a line of the head.
      {"200 KB", std::string(200000, 'x'), "Error: " + too_long + "\n", "malformed_reply"},
      // The library refuses a NUL in the head with a message of its own.
      {"NUL", std::string("A\0B", 3), std::nullopt, "malformed_reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SilentServer server("HTTP/1.1 500 " + c.reason + "\r\nContent-Length: 0\r\n\r\n", true);
    test::Sandbox sandbox;
    test::ProcessOptions options;
    options.env = sandbox.child_env();
    const ProcessResult r = test::run_process(
        test::built_program("kestrova"),
        {"--server", "http://127.0.0.1:" + std::to_string(server.port()), "register"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.err) {
      EXPECT_EQ(r.err, *c.err);
    }
    ASSERT_TRUE(r.err.starts_with("Error: ") && r.err.ends_with("\n")) << r.err;
    const std::string detail = r.err.substr(7, r.err.size() - 8);
    EXPECT_FALSE(holds_control(detail)) << detail;
    EXPECT_LE(character_count(detail), SHOWN_TEXT_LIMIT);

    Json event;
    std::istringstream log(test::slurp(sandbox.data_dir() / "client.log.jsonl"));
    for (std::string line; std::getline(log, line);) event = Json::parse(line);
    EXPECT_EQ(event["event"], "server_error");
    EXPECT_EQ(event["error"], c.error);
  }
}

}  // namespace
}  // namespace kestrova
