// What the command line prints: the JSON output form without secrets.
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kestrova/cli/output.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova::cli {
namespace {

TEST(OutputTest, SecretsAreRemovedAtEveryDepthAndOtherKeysKeepTheirOrder) {
  const Json reply = Json::parse(R"({
    "z": 1, "client_secret": "s", "assignment": {"lease_token": "t", "lease_id": "L",
    "due_at": "2024-05-01T12:00:00+00:00"}, "list": [{"client_secret": "s", "b": 2, "a": 1},
    [{"lease_token": "t"}], "lease_token"], "a": "ä"})");
  std::ostringstream out;
  print_json(out, reply);
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"z\": 1,\n"
            "  \"assignment\": {\n"
            "    \"lease_id\": \"L\",\n"
            "    \"due_at\": \"2024-05-01T12:00:00+00:00\"\n"
            "  },\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"b\": 2,\n"
            "      \"a\": 1\n"
            "    },\n"
            "    [\n"
            "      {}\n"
            "    ],\n"
            "    \"lease_token\"\n"
            "  ],\n"
            "  \"a\": \"ä\"\n"
            "}\n");
}

TEST(OutputTest, ValuesThatAreNoObjectsPassUnchanged) {
  for (const char* text : {"[]", "{}", "null", "\"client_secret\"", "1.5", "[1, \"x\"]"}) {
    EXPECT_EQ(safe_output(Json::parse(text)), Json::parse(text)) << text;
  }
  std::ostringstream out;
  print_json(out, Json::array());
  EXPECT_EQ(out.str(), "[]\n");
}

// What a console writer was handed, piece by piece; it refuses everything when told.
struct RecordingConsole {
  std::vector<std::string> pieces;
  bool refuse = false;
  ConsoleBuffer::Writer writer() {
    return [this](std::string_view text) {
      if (refuse) return false;
      pieces.emplace_back(text);
      return true;
    };
  }
  std::string joined() const {
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    return all;
  }
};

TEST(ConsoleBufferTest, HandsOnWholeCharactersWhereverTheTextIsCut) {
  // Characters of two, three and four bytes; flushed after every byte, every second and
  // third byte, and as a text that fills the buffer again and again without a flush.
  const std::string mixed = "Pr\u00fcfzuweisung \u2013 \u00d6ffentlichen \U0001F6F0\n";
  std::string long_text;
  while (long_text.size() < 20000) long_text += "\u00e4\u20ac\U0001F6F0x";
  struct Case {
    std::string text;
    std::size_t step;  // bytes written between flushes; 0: no flush
  };
  const Case cases[] = {{mixed, 1}, {mixed, 2}, {mixed, 3}, {long_text, 0}, {long_text, 4093}};
  for (const Case& c : cases) {
    RecordingConsole console;
    {
      ConsoleBuffer buffer(console.writer());
      std::ostream out(&buffer);
      const std::size_t step = c.step == 0 ? c.text.size() : c.step;
      for (std::size_t at = 0; at < c.text.size(); at += step) {
        out << std::string_view(c.text).substr(at, step);
        if (c.step != 0) out.flush();
      }
    }
    EXPECT_EQ(console.joined(), c.text) << "step " << c.step;
    for (const std::string& piece : console.pieces) {
      EXPECT_TRUE(decode_utf8(piece)) << "step " << c.step << ": a cut character in " << piece;
    }
  }
}

TEST(ConsoleBufferTest, TheCutCharacterAtTheEndAndBytesOfNoCharacterAreWrittenToo) {
  RecordingConsole console;
  {
    ConsoleBuffer buffer(console.writer());
    std::ostream out(&buffer);
    out << "ab\xff" << std::flush;  // no character begins with 0xFF: nothing to wait for
    out << "c\xe2\x82" << std::flush;
    EXPECT_EQ(console.pieces, (std::vector<std::string>{"ab\xff", "c"}));
  }
  // The buffer's end writes the two bytes that still wait for a third.
  EXPECT_EQ(console.pieces, (std::vector<std::string>{"ab\xff", "c", "\xe2\x82"}));
}

TEST(ConsoleBufferTest, AWriteTheConsoleRefusedIsTheOutputFailure) {
  RecordingConsole console;
  ConsoleBuffer buffer(console.writer());
  std::ostream out(&buffer);
  out << "fertig\n";
  EXPECT_EQ(output_failure(out), "");
  console.refuse = true;
  out << "Pr\u00fcfung\n";
  EXPECT_EQ(output_failure(out),
            "cannot write standard output: " + std::generic_category().message(EIO));
}

}  // namespace
}  // namespace kestrova::cli
