// One writer for all JSON forms. nlohmann's dump() is not used: its separators, its float
// digits and its escapes differ from the forms the files, the server and the archive expect.
//
// Strings are taken to hold UTF-8. Where characters outside ASCII are written as themselves
// (every form but the request body) the bytes of a string are copied through unchanged, so
// invalid UTF-8 comes out exactly as it went in. The request-body form has to decode the
// text to escape it; there each byte that is not part of a well-formed UTF-8 sequence is
// written as \ufffd and decoding goes on with the next byte, so the body is always valid
// ASCII JSON.

#include "kestrova/text/json_forms.hpp"
#include "kestrova/text/json_forms_internal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/text/json_limits.hpp"
#include "kestrova/text/json_string.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova {
namespace {

// How one form lays its text out.
struct Style {
  std::size_t indent;         // spaces per level, one member or item per line; 0: one line
  std::string_view item_sep;  // after each member or item but the last
  std::string_view key_sep;   // between a key and its value
  bool ascii_only;            // every character outside ASCII as \uXXXX
  bool sort_keys;             // members of every object in character code order
};

constexpr Style kConfigStyle{2, ",", ": ", false, false};
constexpr Style kJsonlStyle{0, ",", ":", false, false};
constexpr Style kRequestStyle{0, ", ", ": ", true, false};
constexpr Style kArchiveStyle{0, ", ", ": ", false, true};

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

void unicode_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(unit >> shift) & 0xFu];
}

// One ASCII character inside a JSON string.
void append_ascii(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    default:
      if (static_cast<std::uint8_t>(c) < 0x20) {
        unicode_escape(out, static_cast<std::uint8_t>(c));
      } else {
        out += c;
      }
  }
}

class Writer {
 public:
  explicit Writer(const Style& style) : style_(style) {}

  std::string take() { return std::move(out_); }

  void value(const Json& v, std::size_t depth) {
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        return;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        integer(v.get<Json::number_integer_t>());
        return;
      case Json::value_t::number_unsigned:
        integer(v.get<Json::number_unsigned_t>());
        return;
      case Json::value_t::number_float:
        out_ += format_float(v.get<Json::number_float_t>());
        return;
      case Json::value_t::string:
        string(v.get_ref<const Json::string_t&>());
        return;
      case Json::value_t::array:
        array(v, depth);
        return;
      case Json::value_t::object:
        object(v, depth);
        return;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        break;
    }
    // Neither comes out of parsing JSON text; writing something made up for them would hide
    // the fault that produced them.
    throw std::invalid_argument("a binary or discarded JSON value has no text form");
  }

 private:
  template <typename Integer>
  void integer(Integer number) {
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    out_.append(buffer.data(), result.ptr);
  }

  // Before each member or item: its own line in the indented form.
  void begin_line(std::size_t depth) {
    if (style_.indent == 0) return;
    out_ += '\n';
    out_.append(depth * style_.indent, ' ');
  }

  // Writing recurses once per level: a value deeper than any that reading lets in is a
  // fault of the caller, refused before the stack runs out.
  static void check_depth(std::size_t depth) {
    if (depth >= MAX_JSON_DEPTH) {
      throw std::length_error("a JSON value is nested deeper than " +
                              std::to_string(MAX_JSON_DEPTH) + " levels");
    }
  }

  void array(const Json& v, std::size_t depth) {
    check_depth(depth);
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const Json& item : v) {
      if (!first) out_ += style_.item_sep;
      first = false;
      begin_line(depth + 1);
      value(item, depth + 1);
    }
    begin_line(depth);
    out_ += ']';
  }

  void object(const Json& v, std::size_t depth) {
    check_depth(depth);
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    using Member = Json::object_t::value_type;
    const auto& members = v.get_ref<const Json::object_t&>();
    std::vector<const Member*> order;
    order.reserve(members.size());
    for (const Member& member : members) order.push_back(&member);
    if (style_.sort_keys) {
      // std::string compares its chars as unsigned char, so UTF-8 keys come out in code
      // point order.
      std::stable_sort(order.begin(), order.end(),
                       [](const Member* a, const Member* b) { return a->first < b->first; });
    }

    out_ += '{';
    bool first = true;
    for (const Member* member : order) {
      if (!first) out_ += style_.item_sep;
      first = false;
      begin_line(depth + 1);
      string(member->first);
      out_ += style_.key_sep;
      value(member->second, depth + 1);
    }
    begin_line(depth);
    out_ += '}';
  }

  void string(std::string_view text) {
    if (!style_.ascii_only) {
      append_json_string(out_, text);
      return;
    }
    out_ += '"';
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      const auto byte = static_cast<std::uint8_t>(c);
      if (byte >= 0x80) {
        const Utf8Sequence sequence = read_utf8_sequence(text.substr(i));
        if (sequence.length == 0) {
          unicode_escape(out_, kReplacementCharacter);
          ++i;
        } else if (sequence.code_point > 0xFFFF) {
          const std::uint32_t offset = sequence.code_point - 0x10000;
          unicode_escape(out_, 0xD800 + (offset >> 10));
          unicode_escape(out_, 0xDC00 + (offset & 0x3FFu));
          i += sequence.length;
        } else {
          unicode_escape(out_, sequence.code_point);
          i += sequence.length;
        }
        continue;
      }
      append_ascii(out_, c);
      ++i;
    }
    out_ += '"';
  }

  const Style& style_;
  std::string out_;
};

std::string write(const Json& value, const Style& style) {
  Writer writer(style);
  writer.value(value, 0);
  return writer.take();
}

}  // namespace

std::string to_config_json(const Json& value) { return write(value, kConfigStyle); }

std::string to_jsonl(const Json& value) { return write(value, kJsonlStyle); }

std::string to_request_body(const Json& value) { return write(value, kRequestStyle); }

std::string to_archive_json(const Json& value) { return write(value, kArchiveStyle); }

std::string to_output_json(const Json& value) { return write(value, kConfigStyle) + '\n'; }

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs that need no escape are copied whole.
    std::size_t run = i;
    while (run < text.size()) {
      const auto byte = static_cast<std::uint8_t>(text[run]);
      if (byte < 0x20 || byte == '"' || byte == '\\') break;
      ++run;
    }
    out.append(text, i, run - i);
    if (run == text.size()) break;
    append_ascii(out, text[run]);
    i = run + 1;
  }
  out += '"';
}

// The shortest digits that read back to the same double come from std::to_chars in its
// scientific form ("d.ddde±XX"); they are then laid out in fixed notation for decimal
// exponents from -4 to 15 and in exponent notation outside that range. Non-finite values
// have no JSON form and become null.
std::string format_float(double value) {
  if (!std::isfinite(value)) return "null";

  // The longest result is "-d.ddddddddddddddddde-308" (25 characters).
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));

  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e_pos = text.find('e');
  std::string digits(1, text[0]);
  if (e_pos > 1) digits.append(text.substr(2, e_pos - 2));  // skip the point
  const bool negative_exponent = text[e_pos + 1] == '-';
  int magnitude = 0;
  std::from_chars(text.data() + e_pos + 2, text.data() + text.size(), magnitude);
  const int exponent = negative_exponent ? -magnitude : magnitude;

  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += negative_exponent ? '-' : '+';
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const auto whole_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole_digits) {
      out += digits;
      out.append(whole_digits - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, whole_digits);
      out += '.';
      out.append(digits, whole_digits);
    }
  }
  return out;
}

}  // namespace kestrova
