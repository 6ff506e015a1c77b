#pragma once
// The streaming JSON text reader behind parse_json_text and the pipeline document reader.
// It reads straight from the text (no intermediate value) so that a refused document is
// reported at the exact line and column where reading stopped, and so that a key given twice
// in one record can still be seen.
//
// Errors travel as a thrown JsonReadError inside this area only; the public entry points
// catch it and return a text. An error raised by a record rule (missing field, invalid type
// reported by a value check) is created without a position and receives the cursor position
// of the innermost value reader it passes through.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel::json_internal {

struct JsonReadError {
  std::string message;
  std::size_t line = 0;  // 0 while the position is not known yet
  std::size_t column = 0;
  std::string display() const;
};

// A number as read from text.
struct ParsedNumber {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Texts describing a found value inside "invalid type: {}, expected {}".
std::string unexpected_string(std::string_view s);
std::string unexpected_number(const ParsedNumber& n);
std::string unexpected_json(const Json& v);

JsonReadError invalid_type(std::string_view found, std::string_view expected);
JsonReadError invalid_value(std::string_view found, std::string_view expected);
JsonReadError invalid_length(std::size_t length, std::string_view expected);

class JsonTextReader {
 public:
  // `max_nesting`: how many levels of arrays and objects may stand inside each other.
  explicit JsonTextReader(std::string_view text, int max_nesting = 127)
      : text_(text), remaining_depth_(max_nesting + 1) {}

  // Cursor: peek and next give -1 at the end of the text.
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  void eat() { ++index_; }
  int next() {
    int c = peek();
    if (c >= 0) ++index_;
    return c;
  }
  // Skips white space; returns the next byte without consuming it (-1 at the end).
  int parse_whitespace();
  // Bytes of the text consumed so far: where the next value starts once white space is skipped.
  std::size_t offset() const { return index_; }

  // An error about the bytes consumed so far / about the byte just peeked.
  JsonReadError error(std::string message) const;
  JsonReadError peek_error(std::string message) const;
  // Gives a position-less error the current position.
  void fix_position(JsonReadError& e) const;
  // Reads the value at the cursor only to describe it, then throws the invalid-type error
  // (or the syntax error met while reading it).
  [[noreturn]] void throw_invalid_type(std::string_view expected);

  // Nesting: enter before consuming an opening bracket; throws past the reader's limit.
  void enter_nested();
  void leave_nested() { ++remaining_depth_; }

  void parse_ident(std::string_view rest);
  // After an optional '-' has been eaten: reads the rest of the number.
  ParsedNumber parse_integer(bool positive);
  // parse_integer that keeps nothing: the same numbers are refused; one without an exponent whose
  // whole part cannot pass the double range is only checked, not converted.
  void skip_number(bool positive);
  // After the opening quote has been eaten: reads the string and its closing quote.
  std::string parse_str(bool validate = true);
  // parse_str that keeps nothing: the same strings are refused, and one without an escape is
  // only checked, not copied.
  void skip_str();
  void parse_object_colon();
  void end_seq();
  void end_map();
  // Only white space may follow the top-level value.
  void end();
  void ignore_value();

  // Sequence and map access. `first` starts true for each container. next_element leaves the
  // cursor on the element and returns false at the closing bracket; next_key returns false at
  // the closing brace and otherwise reads the key into `key`.
  bool next_element(bool& first);
  bool next_key(bool& first, std::string& key);

  // Typed value readers, each as strict as its record rule.
  // deserialize_any's numbers: integers that fit 64 bits and doubles, or, with exact_numbers,
  // the form json_number_value gives them (a number beyond a double's range then reads too).
  Json deserialize_any();
  bool exact_numbers = false;
  std::string deserialize_str(std::string_view expected);
  bool deserialize_bool(std::string_view expected);
  ParsedNumber deserialize_number(std::string_view expected);
  // True (and consumes the literal) when the next value is null.
  bool take_null();

  // Runs `body` inside a container whose opening bracket is at the cursor, then `end`; an
  // error raised by `body` is positioned after the attempt to close the container, as the
  // record rules expect ("missing field" is reported at the closing brace).
  template <class Body, class End>
  void nested(Body&& body, End&& end_fn) {
    enter_nested();
    eat();
    try {
      body();
    } catch (JsonReadError& e) {
      leave_nested();
      try {
        end_fn();
      } catch (const JsonReadError&) {
      }
      fix_position(e);
      throw;
    }
    leave_nested();
    end_fn();
  }

 private:
  ParsedNumber parse_number(bool positive, std::uint64_t significand, std::size_t start);
  ParsedNumber parse_decimal(bool positive, std::size_t start);
  ParsedNumber parse_exponent(bool positive, std::size_t start);
  ParsedNumber finish_float(bool positive, std::size_t start);
  void parse_escape(std::string& out, bool validate);
  unsigned decode_hex_escape();
  void ignore_integer();

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_;
};

}  // namespace sorbel::json_internal
