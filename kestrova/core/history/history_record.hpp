// One line of the report history read as a record, straight into the texts that the archives
// and the pages show, without building a JSON tree. It is the one reading of a history line:
// the archives, the pages and the history command (through history_record_json) all take
// what it accepts, and the archive text of every value is written here only.
//
// The reader accepts exactly the JSON texts that nlohmann's strict parser accepts (white
// space around the value, no comments, strings of well-formed UTF-8 with the escapes of
// JSON, numbers by the JSON grammar) and reads numbers the way it does: a number without
// fraction or exponent is a whole number when it fits 64 bits (signed when negative,
// unsigned otherwise) and a double otherwise; one that underflows is zero (or subnormal).
// It differs in one rule only: a number beyond the range of a double (1e400, -1e400, a
// whole number of 400 digits), which makes the library refuse the whole text, is read as
// null, so that the record holding it stays a record and every view shows the same null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

enum class RecordValueKind : std::uint8_t { null, boolean, integer, number, string, object, array };

// One member of a record.
struct RecordField {
  std::string_view key;  // the decoded key
  // The archive value (as the archives show it, for any key but checked_at): "" for null,
  // "True" or "False", the decimal digits of a whole number, format_float of other numbers,
  // the decoded text of a string, the archive JSON form of an object or an array. Empty
  // when the line was read for its keys only.
  std::string_view text;
  std::string_view raw;  // the value's JSON text in the line
  RecordValueKind kind;  // null for a number beyond the range of a double
  bool zero;             // a number whose value is zero
  bool beyond_double;    // the value is or holds a number beyond the range of a double
};

// The JSON text of a member's value with every number beyond the range of a double written
// as null: `field.raw` itself when it holds none, else the text in `scratch`. The JSON
// library reads it to the value the record reader found.
std::string_view record_json_text(const RecordField& field, std::string& scratch);

class RecordReader {
 public:
  enum class Mode {
    keys,   // checks the line and decodes the keys; the values' texts stay empty
    values  // also produces every value's archive text
  };

  // Reads `line` as one JSON value; true when it is an object. A line that is no JSON text,
  // or a JSON value of another kind, gives false.
  bool read(std::string_view line, Mode mode = Mode::values);

  // The members of the object last read, in their stored order; a key that occurs more than
  // once is listed each time (the last one is the record's value, as find() gives it).
  const std::vector<RecordField>& fields() const { return fields_; }
  const RecordField* find(std::string_view key) const;

 private:
  struct Member {
    std::size_t key_begin, key_end;    // the decoded key in keys_
    std::size_t text_begin, text_end;  // the member's archive text in its output
  };

  void skip_space();
  bool string(std::string* out);
  bool number(std::string* out, RecordValueKind& kind, bool& zero);
  bool literal(std::string_view word);
  bool nested(std::string* out);
  bool nested_object(std::string* out);
  bool nested_array(std::string* out);
  bool top_value(RecordField& field, std::size_t& text_begin, std::size_t& text_end);

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  bool render_ = true;
  bool beyond_double_ = false;  // the top-level value being read holds such a number
  std::size_t depth_ = 0;       // levels of arrays and objects open, the record itself the first
  std::string keys_;            // decoded top-level keys, reserved to the line's size so views stay
  std::string texts_;           // archive texts of the top-level values
  std::string nested_keys_;     // decoded keys of nested objects, a stack
  std::string reorder_;         // scratch for sorting an object's members
  std::string scratch_;         // a nested string's decoded text
  std::vector<std::size_t> order_;  // scratch for sorting an object's members
  std::vector<Member> members_;     // members of the nested objects being read, a stack
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // text spans of fields_
  std::vector<RecordField> fields_;
};

}  // namespace kestrova
