#include "kestrova/core/history/history_record.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>
#include <system_error>

#include "kestrova/core/state/secrets.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/ascii.hpp"
#include "kestrova/text/json_forms.hpp"
#include "kestrova/text/json_limits.hpp"
#include "kestrova/text/json_string.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that stand for themselves inside a JSON string: printable ASCII but the quotation
// mark and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return table;
}();

// Whether any of the eight bytes at `p` is not plain (see kPlain), tested all at once.
bool needs_attention(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t quote = has_zero_byte(word ^ (kOnes * '"'));
  const std::uint64_t backslash = has_zero_byte(word ^ (kOnes * '\\'));
  const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;
  return ((quote | backslash | control) | (word & kHighs)) != 0;
}

// For a number that std::from_chars found out of the range of double: whether it is too
// large (it then has no value) rather than too small (it is then zero). The decimal
// exponent of its first significant digit tells.
bool too_large(const char* begin, const char* end) {
  const char* p = begin;
  if (*p == '-') ++p;
  const char* exponent_mark = std::find_if(p, end, [](char c) { return c == 'e' || c == 'E'; });
  const char* point = std::find(p, exponent_mark, '.');
  const char* first = std::find_if(p, exponent_mark, [](char c) { return c >= '1' && c <= '9'; });
  if (first == exponent_mark) return false;
  long long position = first < point ? point - first - 1 : -(first - point);
  long long exponent = 0;
  if (exponent_mark != end) {
    const char* q = exponent_mark + 1;
    const bool negative = *q == '-';
    if (*q == '-' || *q == '+') ++q;
    for (; q != end && exponent < 1000000; ++q) exponent = exponent * 10 + (*q - '0');
    if (negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

// Whether the JSON number [begin, end) lies beyond the range of a double.
bool beyond_double(const char* begin, const char* end) {
  double value = 0;
  return platform::read_double(begin, end, value).ec == std::errc::result_out_of_range &&
         too_large(begin, end);
}

}  // namespace

std::string_view record_json_text(const RecordField& field, std::string& scratch) {
  if (!field.beyond_double) return field.raw;
  // The reader accepted the text, so its strings and numbers need no more checking here.
  scratch.clear();
  const char* p = field.raw.data();
  const char* const end = p + field.raw.size();
  while (p < end) {
    const char* const start = p;
    if (*p == '"') {
      for (++p; p < end && *p != '"'; ++p) {
        if (*p == '\\') ++p;
      }
      if (p < end) ++p;
      scratch.append(start, p);
    } else if (*p == '-' || is_digit(*p)) {
      while (p < end &&
             (is_digit(*p) || *p == '-' || *p == '+' || *p == '.' || *p == 'e' || *p == 'E')) {
        ++p;
      }
      if (beyond_double(start, p)) {
        scratch += "null";
      } else {
        scratch.append(start, p);
      }
    } else {
      scratch += *p++;
    }
  }
  return scratch;
}

void RecordReader::skip_space() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

bool RecordReader::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  return true;
}

// At the opening quotation mark; appends the decoded text to `out` when given.
bool RecordReader::string(std::string* out) {
  ++p_;
  for (;;) {
    const char* run = p_;
    while (end_ - p_ >= 8 && !needs_attention(p_)) p_ += 8;
    while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    if (out) out->append(run, p_);
    if (p_ >= end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (++p_ >= end_) return false;
      char plain = 0;
      switch (*p_++) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          const auto hex4 = [this](std::uint32_t& unit) {
            if (end_ - p_ < 4) return false;
            unit = 0;
            for (int k = 0; k < 4; ++k) {
              const int digit = hex_digit_value(p_[k]);
              if (digit < 0) return false;
              unit = unit * 16 + static_cast<std::uint32_t>(digit);
            }
            p_ += 4;
            return true;
          };
          std::uint32_t unit = 0;
          if (!hex4(unit)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate must be followed by the escape of a low one.
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
          }
          if (out) {
            const auto code_point = static_cast<char32_t>(unit);
            *out += encode_utf8(std::u32string_view(&code_point, 1));
          }
          continue;
        }
        default:
          return false;
      }
      if (out) *out += plain;
      continue;
    }
    if (c < 0x20) return false;  // a control character must be escaped
    const std::size_t length =
        read_utf8_sequence(std::string_view(p_, static_cast<std::size_t>(end_ - p_))).length;
    if (length == 0) return false;
    if (out) out->append(p_, length);
    p_ += length;
  }
}

// Reads a number by the JSON grammar. `kind` tells how it reads: integer for a whole number
// that fits 64 bits, number for a double, null for a number beyond the range of a double. The
// text appended to `out` is the decimal digits or format_float of the double; nothing for null.
bool RecordReader::number(std::string* out, RecordValueKind& kind, bool& zero) {
  const char* begin = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ >= end_) return false;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return false;
  }
  bool plain = true;
  if (p_ < end_ && *p_ == '.') {
    plain = false;
    ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return false;
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    plain = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return false;
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }

  std::array<char, 24> digits{};
  if (plain) {
    bool integral = false;
    std::to_chars_result written{};
    if (negative) {
      std::int64_t value = 0;
      if (std::from_chars(begin, p_, value).ec == std::errc()) {
        zero = value == 0;
        written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
        integral = true;
      }
    } else {
      std::uint64_t value = 0;
      if (std::from_chars(begin, p_, value).ec == std::errc()) {
        zero = value == 0;
        written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
        integral = true;
      }
    }
    if (integral) {
      kind = RecordValueKind::integer;
      if (out) out->append(digits.data(), written.ptr);
      return true;
    }
    // Beyond 64 bits a whole number is read as a double.
  }
  double value = 0;
  const std::from_chars_result result = platform::read_double(begin, p_, value);
  if (result.ec == std::errc::result_out_of_range) {
    if (too_large(begin, p_)) {
      // No double holds it; the record keeps it as null (see the header).
      kind = RecordValueKind::null;
      zero = false;
      beyond_double_ = true;
      return true;
    }
    value = negative ? -0.0 : 0.0;
  } else if (result.ec != std::errc() || result.ptr != p_ || !std::isfinite(value)) {
    return false;
  }
  kind = RecordValueKind::number;
  zero = value == 0.0;
  if (out) *out += format_float(value);
  return true;
}

namespace {

// One level of nesting, counted for as long as it lives.
class Level {
 public:
  explicit Level(std::size_t& depth) : depth_(++depth) {}
  ~Level() { --depth_; }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

 private:
  std::size_t& depth_;
};

}  // namespace

// A value inside an object or an array, appended to `out` in the archive JSON form.
bool RecordReader::nested(std::string* out) {
  if (p_ >= end_) return false;
  switch (*p_) {
    case '{':
      return nested_object(out);
    case '[':
      return nested_array(out);
    case '"': {
      if (!out) return string(nullptr);
      scratch_.clear();
      if (!string(&scratch_)) return false;
      append_json_string(*out, scratch_);
      return true;
    }
    case 't':
      if (!literal("true")) return false;
      if (out) *out += "true";
      return true;
    case 'f':
      if (!literal("false")) return false;
      if (out) *out += "false";
      return true;
    case 'n':
      if (!literal("null")) return false;
      if (out) *out += "null";
      return true;
    default: {
      RecordValueKind kind{};
      bool zero = false;
      if (!number(out, kind, zero)) return false;
      if (out && kind == RecordValueKind::null) *out += "null";
      return true;
    }
  }
}

bool RecordReader::nested_array(std::string* out) {
  if (depth_ >= MAX_JSON_DEPTH) return false;
  const Level level(depth_);
  ++p_;
  skip_space();
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    if (out) *out += "[]";
    return true;
  }
  if (out) *out += '[';
  for (;;) {
    skip_space();
    if (!nested(out)) return false;
    skip_space();
    if (p_ >= end_) return false;
    if (*p_ == ',') {
      ++p_;
      if (out) *out += ", ";
      continue;
    }
    if (*p_ != ']') return false;
    ++p_;
    if (out) *out += ']';
    return true;
  }
}

// The members of an object come out sorted by key in character code order; a key that
// occurs more than once keeps its last value.
bool RecordReader::nested_object(std::string* out) {
  if (depth_ >= MAX_JSON_DEPTH) return false;
  const Level level(depth_);
  ++p_;
  skip_space();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    if (out) *out += "{}";
    return true;
  }
  const std::size_t first = members_.size();
  const std::size_t keys_mark = nested_keys_.size();
  const std::size_t body = out ? out->size() + 1 : 0;
  if (out) *out += '{';
  for (;;) {
    skip_space();
    if (p_ >= end_ || *p_ != '"') return false;
    const std::size_t key_begin = nested_keys_.size();
    if (!string(out ? &nested_keys_ : nullptr)) return false;
    const std::size_t key_end = nested_keys_.size();
    skip_space();
    if (p_ >= end_ || *p_ != ':') return false;
    ++p_;
    skip_space();
    const std::size_t member_start = out ? out->size() : 0;
    if (out && members_.size() > first) *out += ", ";
    const std::size_t text_begin = out ? out->size() : 0;
    const std::string_view key =
        std::string_view(nested_keys_).substr(key_begin, key_end - key_begin);
    // A secret's member (a server that echoed one) is left out at every depth.
    const bool secret = out && is_secret_member(key);
    if (out) {
      append_json_string(*out, key);
      *out += ": ";
    }
    if (!nested(out)) return false;  // may move nested_keys_, and so `key`
    if (secret) {
      out->resize(member_start);
    } else if (out) {
      members_.push_back(Member{key_begin, key_end, text_begin, out->size()});
    }
    skip_space();
    if (p_ >= end_) return false;
    if (*p_ == ',') {
      ++p_;
      continue;
    }
    if (*p_ != '}') return false;
    ++p_;
    break;
  }
  if (!out) return true;

  const auto key_of = [this](const Member& m) {
    return std::string_view(nested_keys_).substr(m.key_begin, m.key_end - m.key_begin);
  };
  bool in_order = true;
  for (std::size_t i = first + 1; i < members_.size() && in_order; ++i) {
    in_order = key_of(members_[i - 1]) < key_of(members_[i]);
  }
  if (!in_order) {
    order_.resize(members_.size() - first);
    std::iota(order_.begin(), order_.end(), first);
    std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      return key_of(members_[a]) < key_of(members_[b]);
    });
    reorder_.assign(*out, body, std::string::npos);
    out->resize(body);
    bool first_out = true;
    for (std::size_t i = 0; i < order_.size(); ++i) {
      // Of equal keys, only the last one read stands.
      if (i + 1 < order_.size() && key_of(members_[order_[i]]) == key_of(members_[order_[i + 1]])) {
        continue;
      }
      const Member& m = members_[order_[i]];
      if (!first_out) *out += ", ";
      first_out = false;
      out->append(reorder_, m.text_begin - body, m.text_end - m.text_begin);
    }
  }
  *out += '}';
  members_.resize(first);
  nested_keys_.resize(keys_mark);
  return true;
}

bool RecordReader::top_value(RecordField& field, std::size_t& text_begin, std::size_t& text_end) {
  if (p_ >= end_) return false;
  std::string* out = render_ ? &texts_ : nullptr;
  text_begin = texts_.size();
  const char* raw = p_;
  bool ok = false;
  field.zero = false;
  beyond_double_ = false;
  switch (*p_) {
    case '"':
      field.kind = RecordValueKind::string;
      ok = string(out);
      break;
    case '{':
      field.kind = RecordValueKind::object;
      ok = nested_object(out);
      break;
    case '[':
      field.kind = RecordValueKind::array;
      ok = nested_array(out);
      break;
    case 't':
      field.kind = RecordValueKind::boolean;
      ok = literal("true");
      if (ok && out) *out += "True";
      break;
    case 'f':
      field.kind = RecordValueKind::boolean;
      ok = literal("false");
      if (ok && out) *out += "False";
      break;
    case 'n':
      field.kind = RecordValueKind::null;
      ok = literal("null");
      break;
    default:
      ok = number(out, field.kind, field.zero);
  }
  field.beyond_double = beyond_double_;
  field.raw = std::string_view(raw, static_cast<std::size_t>(p_ - raw));
  text_end = texts_.size();
  return ok;
}

bool RecordReader::read(std::string_view line, Mode mode) {
  fields_.clear();
  spans_.clear();
  members_.clear();
  nested_keys_.clear();
  texts_.clear();
  keys_.clear();
  // Decoded keys are never longer than their JSON text, so the views into keys_ stay valid.
  keys_.reserve(line.size());
  render_ = mode == Mode::values;
  // A byte-order mark is no part of a line's text (only of the file's start, which the
  // line reader removes).
  if (line.starts_with(kByteOrderMark)) return false;
  // The record itself is the first level; nested values are read by recursion, and a line
  // nested deeper than MAX_JSON_DEPTH is no record.
  depth_ = 1;
  p_ = line.data();
  end_ = p_ + line.size();

  skip_space();
  if (p_ >= end_ || *p_ != '{') return false;  // no JSON, or a value that is no object
  ++p_;
  skip_space();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
  } else {
    for (;;) {
      skip_space();
      if (p_ >= end_ || *p_ != '"') return false;
      const std::size_t key_begin = keys_.size();
      if (!string(&keys_)) return false;
      skip_space();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      RecordField field{};
      field.key = std::string_view(keys_.data() + key_begin, keys_.size() - key_begin);
      std::size_t text_begin = 0;
      std::size_t text_end = 0;
      if (!top_value(field, text_begin, text_end)) return false;
      fields_.push_back(field);
      spans_.emplace_back(text_begin, text_end);
      skip_space();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      break;
    }
  }
  skip_space();
  if (p_ != end_) return false;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    fields_[i].text =
        std::string_view(texts_).substr(spans_[i].first, spans_[i].second - spans_[i].first);
  }
  return true;
}

const RecordField* RecordReader::find(std::string_view key) const {
  for (auto field = fields_.rbegin(); field != fields_.rend(); ++field) {
    if (field->key == key) return &*field;
  }
  return nullptr;
}

}  // namespace kestrova
