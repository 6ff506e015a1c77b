#include "engine/exec/duckdb/row_texts.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"
#include "engine/base/json/text.h"
#include "engine/base/row_text_frame.h"
#include "engine/base/utf8.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

// Named rather than anonymous: the reader's state, declared in the header, holds a transcoder.
namespace duckdb_row_text_internal {

// Rewrites DuckDB's output of one result (white space, one array of rows, white space) into
// row texts: every string is decoded and written again by the system's JSON writer, every
// number read and written again, the non-finite tokens become null, so that each text is byte
// for byte what the JSON value of the general reader renders. Whatever it does not take on (any
// reading error, a key given twice in one object, more than one result, a top-level value that
// is not an array) makes it give up, and the general reader decides: the rare cases keep its
// results and its errors without a second implementation of them.
//
// The output is fed piece by piece as DuckDB prints it, so the rewriting runs while DuckDB
// still works. DuckDB prints one row per line, and a string holds no raw line break, so whole
// lines are read as they come; a row that does not read from the lines at hand waits for more
// (a row spread over lines, or a bad one, which then fails at the end).
class RowTextTranscoder {
 public:
  RowTextTranscoder(std::string_view column, DuckdbRowTexts& out) : column_(column), out_(out), text_(out.text) {
    if (!column_.empty()) append_json_string(column_quoted_, column_);
  }

  // Takes the next piece of output.
  void feed(std::string_view piece) {
    if (state_ == State::Failed) return;
    const std::size_t searched = pending_.size();
    pending_.append(piece);
    const std::size_t newline = pending_.rfind('\n');
    if (newline == std::string::npos || newline < searched) return;
    advance(newline + 1, false);
    // A row that keeps waiting far beyond any row's length is left to the general reader.
    if (pending_.size() > kMaxPending) state_ = State::Failed;
  }

  // After the last piece: whether the output read as one array of rows, all taken.
  bool finish() {
    if (state_ == State::Failed) return false;
    advance(pending_.size(), true);
    if (state_ == State::Failed) return false;
    s_ = pending_;
    pos_ = 0;
    skip_ws();
    return pos_ == s_.size() && (state_ == State::Done || state_ == State::Start);
  }

 private:
  enum class State { Start, FirstItem, NextItem, AfterItem, Done, Failed };
  static constexpr std::size_t kMaxPending = std::size_t{64} << 20;

  // Reads what `pending_` holds up to `limit`, then drops what was read.
  void advance(std::size_t limit, bool final) {
    s_ = std::string_view(pending_).substr(0, limit);
    pos_ = 0;
    step(final);
    if (state_ != State::Failed) pending_.erase(0, pos_);
  }

  void step(bool final) {
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) return;
      const char c = s_[pos_];
      switch (state_) {
        case State::Start:
          if (c != '[') return fail();
          ++pos_;
          state_ = State::FirstItem;
          break;
        case State::FirstItem:
          if (c == ']') {
            ++pos_;
            state_ = State::Done;
            break;
          }
          state_ = State::NextItem;
          [[fallthrough]];
        case State::NextItem: {
          if (c == ']') return fail();  // a trailing comma
          const std::size_t at = pos_;
          if (!row()) {
            // Not readable from the lines at hand: wait for more, unless there is no more.
            pos_ = at;
            if (final) fail();
            return;
          }
          state_ = State::AfterItem;
          break;
        }
        case State::AfterItem:
          if (c == ']') {
            state_ = State::Done;
          } else if (c == ',') {
            state_ = State::NextItem;
          } else {
            return fail();
          }
          ++pos_;
          break;
        case State::Done: return fail();  // a second result: the general reader takes it
        case State::Failed: return;
      }
    }
  }

  void fail() { state_ = State::Failed; }

  // The general reader's nesting limit.
  static constexpr int kMaxDepth = 128;

  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }

  bool row() {
    found_column_ = false;
    const std::size_t text_mark = text_.size();
    const std::size_t column_mark = out_.column_text.size();
    const bool ok = s_[pos_] == '{' ? object(2, true) : value(1);
    if (!ok) {
      text_.resize(text_mark);
      out_.column_text.resize(column_mark);
      keys_.clear();
      return false;
    }
    out_.row_ends.push_back(text_.size());
    if (!column_.empty()) {
      out_.column_present.push_back(found_column_ ? 1 : 0);
      out_.column_ends.push_back(out_.column_text.size());
    }
    return true;
  }

  bool value(int depth) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '[': return array(depth + 1);
      case '{': return object(depth + 1, false);
      case '"': return string_token();
      case 't': return literal("true", "true");
      case 'f': return literal("false", "false");
      case 'n': return literal("null", "null");
      // DuckDB's bare tokens for non-finite floats, which no row text holds: the general reader
      // names the column and the row.
      case 'N':
      case 'I': return false;
      case '-':
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == 'I') return false;
        return number();
      default: return number();
    }
  }

  bool literal(std::string_view word, std::string_view written) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    text_.append(written);
    return true;
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    text_.push_back('[');
    skip_ws();
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == ']') {
      ++pos_;
      text_.push_back(']');
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ']') {
        ++pos_;
        text_.push_back(']');
        return true;
      }
      if (s_[pos_] != ',') return false;
      ++pos_;
      text_.push_back(',');
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') return false;
    }
  }

  bool object(int depth, bool top) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    text_.push_back('{');
    skip_ws();
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == '}') {
      ++pos_;
      text_.push_back('}');
      return true;
    }
    const std::size_t keys_mark = keys_.size();
    for (;;) {
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      const std::size_t key_start = text_.size();
      if (!string_token()) return false;
      keys_.push_back(Span{key_start, text_.size() - key_start});
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      text_.push_back(':');
      skip_ws();
      const bool is_column = top && !column_quoted_.empty() &&
                             std::string_view(text_).substr(key_start, keys_.back().size) == column_quoted_;
      const std::size_t value_start = text_.size();
      const char first = pos_ < s_.size() ? s_[pos_] : '\0';
      if (!value(depth)) return false;
      if (is_column) take_column(first, value_start);
      skip_ws();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == '}') {
        ++pos_;
        text_.push_back('}');
        break;
      }
      if (s_[pos_] != ',') return false;
      ++pos_;
      text_.push_back(',');
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') return false;
    }
    const bool distinct = distinct_keys(keys_mark, top);
    keys_.resize(keys_mark);
    return distinct;
  }

  // The message text of the column's value: a string's own text (the decoded string just read),
  // else the value's text as written; JSON null is no message.
  void take_column(char first, std::size_t value_start) {
    if (first == 'n') return;
    found_column_ = true;
    if (first == '"') {
      out_.column_text.append(scratch_);
    } else {
      out_.column_text.append(std::string_view(text_).substr(value_start));
    }
  }

  // Whether the object's keys (its written key texts, which differ exactly when the keys do)
  // are distinct. Rows mostly repeat the previous row's keys, which then need no sorting.
  bool distinct_keys(std::size_t mark, bool top) {
    const std::size_t n = keys_.size() - mark;
    if (n < 2) return true;
    auto key_at = [&](std::size_t i) { return std::string_view(text_).substr(keys_[i].start, keys_[i].size); };
    if (top && last_top_keys_.size() == n) {
      bool same = true;
      for (std::size_t i = 0; i < n && same; ++i) same = key_at(mark + i) == last_top_keys_[i];
      if (same) return true;
    }
    sorted_.clear();
    for (std::size_t i = mark; i < keys_.size(); ++i) sorted_.push_back(key_at(i));
    std::sort(sorted_.begin(), sorted_.end());
    if (std::adjacent_find(sorted_.begin(), sorted_.end()) != sorted_.end()) return false;
    if (top) {
      last_top_keys_.clear();
      for (std::size_t i = mark; i < keys_.size(); ++i) last_top_keys_.emplace_back(key_at(i));
    }
    return true;
  }

  bool hex4(unsigned& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      value = value * 16 + d;
      ++pos_;
    }
    return true;
  }

  // Decodes the string at the quote into scratch_ and writes it again.
  bool string_token() {
    scratch_.clear();
    ++pos_;
    for (;;) {
      const std::size_t start = pos_;
      while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      scratch_.append(s_.substr(start, pos_ - start));
      if (pos_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        append_json_string(text_, scratch_);
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const Utf8Char ch = utf8_decode_strict(s_, pos_);
        if (!ch.valid) return false;
        scratch_.append(s_.substr(pos_, ch.len));
        pos_ += ch.len;
        continue;
      }
      ++pos_;  // the backslash
      if (pos_ >= s_.size()) return false;
      switch (s_[pos_++]) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
            pos_ += 2;
            unsigned low;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8_append(scratch_, cp);
          break;
        }
        default: return false;
      }
    }
  }

  // A number as the general reader takes it (json_number_value: an integer that fits 64 bits
  // stays one, a double what a double holds, anything else its own text) and as the writer
  // writes that value.
  bool number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    auto digit_at = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    if (!digit_at(pos_)) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit_at(pos_)) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit_at(pos_)) return false;
      while (digit_at(pos_)) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit_at(pos_)) return false;
      while (digit_at(pos_)) ++pos_;
    }
    append_json_number_as_read(text_, s_.substr(start, pos_ - start));
    return true;
  }

  struct Span {
    std::size_t start;
    std::size_t size;
  };

  State state_ = State::Start;
  std::string pending_;  // output not read yet
  std::string_view s_;   // the part of it being read
  std::size_t pos_ = 0;
  std::string_view column_;
  std::string column_quoted_;
  DuckdbRowTexts& out_;
  std::string& text_;
  std::string scratch_;
  bool found_column_ = false;
  std::vector<Span> keys_;
  std::vector<std::string_view> sorted_;
  std::vector<std::string> last_top_keys_;
};

// Reads the row texts our DuckDB program prints in place of a JSON array
// (engine/base/row_text_frame.h), from just after the result's opening byte, piece by piece: the
// texts are copied as they are, nothing is read as JSON.
class RowTextFrameReader {
 public:
  RowTextFrameReader(bool with_column, DuckdbRowTexts& out) : with_column_(with_column), out_(out) {}

  void feed(std::string_view piece) {
    std::size_t i = 0;
    while (i < piece.size() && error_.empty()) {
      switch (state_) {
        case State::RecordStart: {
          const char c = piece[i];
          if (c == kRowTextsEnd) {
            state_ = State::After;
            ++i;
          } else if (c == kRowTextsNonFinite) {
            state_ = State::NonFiniteLength;
            message_length_ = 0;
            length_digits_ = 0;
            non_finite_column_.clear();
            ++i;
          } else if (c == kRowTextsMessage && with_column_) {
            state_ = State::MessageLength;
            message_length_ = 0;
            length_digits_ = 0;
            ++i;
          } else {
            state_ = State::RowStart;
          }
          break;
        }
        case State::RowStart:
          if (piece[i] != '{') {
            error_ = "a row text is not an object";
            break;
          }
          state_ = State::RowText;
          break;
        case State::MessageLength: {
          const char c = piece[i++];
          if (c == kRowTextsMessageEnd && length_digits_ > 0) {
            state_ = message_length_ == 0 ? State::RowStart : State::MessageBytes;
            has_message_ = true;
          } else if (c >= '0' && c <= '9' && length_digits_ < 18) {
            message_length_ = message_length_ * 10 + static_cast<std::size_t>(c - '0');
            ++length_digits_;
          } else {
            error_ = "a message length is not a number";
          }
          break;
        }
        case State::NonFiniteLength: {
          const char c = piece[i++];
          if (c == kRowTextsMessageEnd && length_digits_ > 0) {
            state_ = State::NonFiniteName;
            if (message_length_ == 0) refuse_non_finite();
          } else if (c >= '0' && c <= '9' && length_digits_ < 18) {
            message_length_ = message_length_ * 10 + static_cast<std::size_t>(c - '0');
            ++length_digits_;
          } else {
            error_ = "a column name's length is not a number";
          }
          break;
        }
        case State::NonFiniteName: {
          const std::size_t take = std::min(message_length_, piece.size() - i);
          non_finite_column_.append(piece.substr(i, take));
          message_length_ -= take;
          i += take;
          if (message_length_ == 0) refuse_non_finite();
          break;
        }
        case State::MessageBytes: {
          const std::size_t take = std::min(message_length_, piece.size() - i);
          out_.column_text.append(piece.substr(i, take));
          message_length_ -= take;
          i += take;
          if (message_length_ == 0) state_ = State::RowStart;
          break;
        }
        case State::RowText: {
          const void* found = std::memchr(piece.data() + i, '\n', piece.size() - i);
          if (found == nullptr) {
            out_.text.append(piece.substr(i));
            i = piece.size();
            break;
          }
          const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - piece.data());
          out_.text.append(piece.substr(i, end - i));
          i = end + 1;
          out_.row_ends.push_back(out_.text.size());
          ++rows_read_;
          if (with_column_) {
            out_.column_present.push_back(has_message_ ? 1 : 0);
            out_.column_ends.push_back(out_.column_text.size());
          }
          has_message_ = false;
          state_ = State::RecordStart;
          break;
        }
        case State::After:
          // Only white space may follow: the program prints one result for the one query.
          if (!is_ws(piece[i])) error_ = "more output follows the rows";
          ++i;
          break;
      }
    }
  }

  // The refusal of a row that holds a non-finite number, once the program marked one.
  const std::optional<EngineError>& refusal() const { return refusal_; }

  // Empty when the output held one whole result, else what is wrong with it.
  std::string finish() {
    if (error_.empty() && state_ != State::After) error_ = "the rows end before the end of the result";
    return error_;
  }

 private:
  enum class State { RecordStart, NonFiniteLength, NonFiniteName, MessageLength, MessageBytes, RowStart, RowText, After };

  // The program marks a row before its record: the row is the next one. Reading stops there.
  void refuse_non_finite() {
    refusal_ = non_finite_refusal(non_finite_column_, rows_read_ + 1);
    error_ = "a row holds a non-finite number";
  }

  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  bool with_column_;
  DuckdbRowTexts& out_;
  State state_ = State::RecordStart;
  std::size_t message_length_ = 0;
  int length_digits_ = 0;
  bool has_message_ = false;
  std::string error_;
  std::uint64_t rows_read_ = 0;
  std::string non_finite_column_;
  std::optional<EngineError> refusal_;
};

}  // namespace duckdb_row_text_internal

using namespace duckdb_row_text_internal;

std::string_view DuckdbRowTexts::row(std::size_t i) const {
  const std::size_t start = i == 0 ? 0 : row_ends[i - 1];
  return std::string_view(text).substr(start, row_ends[i] - start);
}

std::optional<std::string_view> DuckdbRowTexts::column(std::size_t i) const {
  if (i >= column_present.size() || column_present[i] == 0) return std::nullopt;
  const std::size_t start = i == 0 ? 0 : column_ends[i - 1];
  return std::string_view(column_text).substr(start, column_ends[i] - start);
}

std::optional<std::string> json_column_message_text(const Json& row, std::string_view column) {
  if (column.empty() || !row.is_object()) return std::nullopt;
  auto it = row.find(column);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return json_to_compact(*it);
}

std::expected<Json, std::string> parse_row_text(std::string_view text) { return parse_json_text_exact(text); }

Result<void> refuse_non_finite_rows(const std::vector<JsonValue>& rows, std::uint64_t first_row) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!json_holds_non_finite(*rows[i])) continue;
    const std::optional<std::string> column = first_non_finite_member(*rows[i]);
    return std::unexpected(non_finite_refusal(column.value_or("(the row)"), first_row + i));
  }
  return {};
}

DuckdbRowTexts row_texts_of(const std::vector<JsonValue>& rows, std::string_view message_column) {
  DuckdbRowTexts out;
  out.row_ends.reserve(rows.size());
  for (const JsonValue& row : rows) {
    append_json_compact(out.text, *row);
    out.row_ends.push_back(out.text.size());
    if (message_column.empty()) continue;
    std::optional<std::string> message = json_column_message_text(*row, message_column);
    if (message) out.column_text += *message;
    out.column_present.push_back(message ? 1 : 0);
    out.column_ends.push_back(out.column_text.size());
  }
  return out;
}

namespace {

// Rows [first, last) of `rows`, their offsets counted from their own start.
DuckdbRowTexts row_texts_slice(const DuckdbRowTexts& rows, std::size_t first, std::size_t last) {
  DuckdbRowTexts part;
  part.row_ends.reserve(last - first);
  const std::size_t start = first == 0 ? 0 : rows.row_ends[first - 1];
  part.text.assign(rows.text, start, rows.row_ends[last - 1] - start);
  for (std::size_t i = first; i < last; ++i) part.row_ends.push_back(rows.row_ends[i] - start);
  if (!rows.column_ends.empty()) {
    const std::size_t column_start = first == 0 ? 0 : rows.column_ends[first - 1];
    part.column_text.assign(rows.column_text, column_start, rows.column_ends[last - 1] - column_start);
    for (std::size_t i = first; i < last; ++i) {
      part.column_ends.push_back(rows.column_ends[i] - column_start);
      part.column_present.push_back(rows.column_present[i]);
    }
  }
  return part;
}

// The general reader's rows as texts.
Result<DuckdbRowTexts> row_texts_by_json_values(std::string_view output, std::string_view message_column) {
  DuckdbJsonArrays parsed = parse_duckdb_json(output);
  if (parsed.error) return std::unexpected(duckdb_json_error(*parsed.error));
  if (parsed.arrays.empty()) return DuckdbRowTexts{};
  TRY(refuse_non_finite_rows(parsed.arrays.front()));
  return row_texts_of(parsed.arrays.front(), message_column);
}

}  // namespace

// The output decides how it is read: row texts after their opening byte, anything else (a
// DuckDB program that prints JSON only, or a result our program prints as JSON) as JSON. Only
// white space is held back until the first other byte tells.
struct DuckdbRowTextReader::State {
  enum class Mode { Undecided, Json, Frames };

  explicit State(std::string_view column)
      : message_column(column), transcoder(message_column, texts), frames(!message_column.empty(), texts) {}
  std::string message_column;
  DuckdbRowTexts texts;
  RowTextTranscoder transcoder;
  RowTextFrameReader frames;
  Mode mode = Mode::Undecided;
  // JSON: the output so far as DuckDB wrote it, for the general reader. Undecided: the white
  // space so far.
  std::string output;
  std::function<void()> on_first_row;
  // Row texts: the rows at the front of `texts` already taken. They are dropped at the next
  // piece, once for all batches taken from the one before: dropping them batch by batch moved
  // the rest of the held text each time.
  std::size_t taken = 0;

  // Drops the rows taken.
  void drop_taken() {
    if (taken == 0) return;
    const auto n = static_cast<std::ptrdiff_t>(taken);
    const std::size_t text_end = texts.row_ends[taken - 1];
    texts.text.erase(0, text_end);
    texts.row_ends.erase(texts.row_ends.begin(), texts.row_ends.begin() + n);
    for (std::size_t& end : texts.row_ends) end -= text_end;
    if (!texts.column_ends.empty()) {
      const std::size_t column_end = texts.column_ends[taken - 1];
      texts.column_text.erase(0, column_end);
      texts.column_ends.erase(texts.column_ends.begin(), texts.column_ends.begin() + n);
      texts.column_present.erase(texts.column_present.begin(), texts.column_present.begin() + n);
      for (std::size_t& end : texts.column_ends) end -= column_end;
    }
    taken = 0;
  }

  void feed_json(std::string_view piece) {
    output.append(piece);
    transcoder.feed(piece);
  }

  void feed(std::string_view piece) {
    drop_taken();
    if (mode == Mode::Undecided) {
      const std::size_t first = piece.find_first_not_of(" \t\r\n");
      if (first == std::string_view::npos) {
        output.append(piece);
        return;
      }
      if (piece[first] == kRowTextsBegin) {
        mode = Mode::Frames;
        output.clear();
        piece.remove_prefix(first + 1);
      } else {
        mode = Mode::Json;
        std::string held = std::move(output);
        output.clear();
        feed_json(held);
      }
    }
    if (mode == Mode::Json) {
      feed_json(piece);
    } else {
      frames.feed(piece);
    }
    if (on_first_row && !texts.empty()) std::exchange(on_first_row, nullptr)();
  }

  Result<DuckdbRowTexts> finish(std::string_view whole_output) {
    drop_taken();
    if (mode == Mode::Frames) {
      if (frames.refusal()) return std::unexpected(*frames.refusal());
      if (std::string error = frames.finish(); !error.empty())
        return query_error(fmt::format("the DuckDB output could not be read as row texts: {}", error));
      return std::move(texts);
    }
    if (transcoder.finish()) return std::move(texts);
    return row_texts_by_json_values(whole_output, message_column);
  }
};

DuckdbRowTextReader::DuckdbRowTextReader(std::string_view message_column)
    : state_(std::make_unique<State>(message_column)) {}

DuckdbRowTextReader::~DuckdbRowTextReader() = default;

void DuckdbRowTextReader::on_first_row(std::function<void()> call) { state_->on_first_row = std::move(call); }

void DuckdbRowTextReader::feed(std::string_view piece) { state_->feed(piece); }

Result<DuckdbRowTexts> DuckdbRowTextReader::finish(std::string_view output) { return state_->finish(output); }

Result<DuckdbRowTexts> DuckdbRowTextReader::finish() {
  // As run_duckdb_cli hands its output over: invalid UTF-8 replaced.
  if (state_->mode == State::Mode::Json && !is_valid_utf8(state_->output))
    return state_->finish(utf8_lossy(state_->output));
  return state_->finish(state_->output);
}

const std::string& DuckdbRowTextReader::output() const { return state_->output; }

std::size_t DuckdbRowTextReader::held_rows() const {
  // JSON rows come at `finish` only.
  return state_->mode == State::Mode::Frames ? state_->texts.size() - state_->taken : 0;
}

DuckdbRowTexts DuckdbRowTextReader::take_rows(std::size_t most) {
  State& state = *state_;
  const std::size_t first = state.taken;
  const std::size_t count = std::min(most, state.texts.size() - first);
  if (state.mode != State::Mode::Frames || count == 0) return {};
  state.taken = first + count;
  return row_texts_slice(state.texts, first, first + count);
}

Result<DuckdbRowTexts> read_duckdb_row_texts(std::string_view output, std::string_view message_column) {
  DuckdbRowTextReader reader(message_column);
  reader.feed(output);
  return reader.finish(output);
}


Result<std::uint64_t> duckdb_stream_row_texts(const EngineContext& ctx, const std::optional<std::string>& database,
                                              std::string_view sql, std::string_view message_column,
                                              std::size_t batch_rows,
                                              const std::function<Result<void>(const DuckdbRowTexts&)>& on_batch) {
  batch_rows = std::max<std::size_t>(batch_rows, 1);
  DuckdbRowTextReader reader(message_column);
  std::optional<EngineError> stopped;
  std::uint64_t handed = 0;
  // Hands `rows` on a batch at a time.
  auto hand_on = [&](const DuckdbRowTexts& rows) {
    for (std::size_t first = 0; first < rows.size() && !stopped; first += batch_rows) {
      const std::size_t last = std::min(rows.size(), first + batch_rows);
      auto done = first == 0 && last == rows.size() ? on_batch(rows) : on_batch(row_texts_slice(rows, first, last));
      if (!done) {
        stopped = std::move(done.error());
        return;
      }
      handed += last - first;
    }
  };
  auto ran = run_duckdb_row_stream(
      ctx, database, sql, message_column,
      [&](std::string_view piece) {
        if (stopped) return;
        reader.feed(piece);
        while (!stopped && reader.held_rows() >= batch_rows) hand_on(reader.take_rows(batch_rows));
      },
      &reader.output());
  if (stopped) return std::unexpected(std::move(*stopped));
  if (!ran) return std::unexpected(std::move(ran.error()));
  TRY_ASSIGN(DuckdbRowTexts rest, reader.finish());
  hand_on(rest);
  if (stopped) return std::unexpected(std::move(*stopped));
  return handed;
}

Result<DuckdbRowTexts> duckdb_query_row_texts(const EngineContext& ctx, const std::optional<std::string>& database,
                                              std::string_view sql, std::string_view message_column,
                                              std::function<void()> on_first_row) {
  DuckdbRowTextReader reader(message_column);
  if (on_first_row) reader.on_first_row(std::move(on_first_row));
  TRY(run_duckdb_row_stream(ctx, database, sql, message_column, [&](std::string_view piece) { reader.feed(piece); },
                            &reader.output()));
  return reader.finish();
}

}  // namespace sorbel
