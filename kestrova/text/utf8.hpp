// UTF-8 reading for texts that come from outside: server replies and failure messages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// The well-formed sequence at the start of `text` (which is not empty): its code point and
// its length in bytes, or a length of 0 when the first byte does not start one (a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF or a sequence cut
// short).
struct Utf8Sequence {
  char32_t code_point;
  std::size_t length;
};
Utf8Sequence read_utf8_sequence(std::string_view text);

// The code points of `text`, or absent when it is not well-formed UTF-8 (a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF or a sequence cut
// short).
std::optional<std::u32string> decode_utf8(std::string_view text);

// Whether `text` is well-formed UTF-8 by the rules of read_utf8_sequence, checked in runs of
// ASCII at a time (history files are long). `cut_short` when the only fault is a multi-byte
// character whose last bytes are missing at the very end.
enum class Utf8Check { valid, invalid, cut_short };
Utf8Check check_utf8(std::string_view text);

// The UTF-8 form of `code_points` (each below U+110000 and no surrogate).
std::string encode_utf8(std::u32string_view code_points);

// The number of characters in `text`; each byte that does not belong to a well-formed
// sequence counts as one.
std::size_t character_count(std::string_view text);

// The first `count` characters of `text` as well-formed UTF-8: each byte that does not
// belong to a well-formed sequence counts as one character and becomes U+FFFD, so that the
// result can always be written into a JSON line.
std::string first_characters(std::string_view text, std::size_t count);

// White space as Unicode defines it for trimming (the tab to the carriage return, the
// separators U+001C to U+001F, the space, U+0085, the no-break spaces, the spaces of
// U+2000 to U+200A, the line and paragraph separators, the ideographic space).
bool is_white_space(char32_t c);
// `text` without the white space at its end, or at both ends.
std::u32string_view trim_white_space_end(std::u32string_view text);
std::u32string_view trim_white_space(std::u32string_view text);

// `text` decoded; each byte that does not belong to a well-formed sequence becomes U+FFFD.
std::u32string decode_utf8_lossy(std::string_view text);

// `text` for a message, a terminal or a notification: bytes that are no UTF-8 and control
// characters (U+0000 to U+001F, U+007F and U+0080 to U+009F) as \xNN escapes of their bytes,
// so that the message itself stays printable text and no escape sequence reaches a terminal.
// A result longer than `limit` characters is cut to its first `limit` - 3 and "..." (an escape
// is never cut apart); a text within the limit without such bytes stays as it is.
std::string printable_text(std::string_view text, std::size_t limit = std::string_view::npos);

// The most characters that a text from outside (a server's reply, a failure's message) is
// shown in on a terminal or in a notification: the event log's cut of a failure's message.
inline constexpr std::size_t SHOWN_TEXT_LIMIT = 500;

}  // namespace kestrova
