/*
 * Finds the byte ranges of chosen values in JSON text in a single pass. json_scan splits the
 * pointers into tokens and hands them to a Scanner, which keeps the path of the current value and
 * compares it with those tokens. tracked_value descends only where a target may still lie, and
 * skip_value checks the syntax of the rest. The results are views, so the scanned text must
 * outlive them. append_json_without_space is separate and can compact such a range.
 */
#include "engine/base/json/scan.h"

#include "engine/base/json/stream.h"

namespace sorbel {

namespace {

using json_internal::JsonReadError;
using json_internal::JsonTextReader;

// A pointer as its reference tokens ("~1" and "~0" resolved); none when it is not a pointer.
std::optional<std::vector<std::string>> pointer_tokens(std::string_view pointer) {
  std::vector<std::string> tokens;
  // No tokens means the whole text, which differs from nullopt, the answer for a malformed
  // pointer.
  if (pointer.empty()) return tokens;
  if (pointer.front() != '/') return std::nullopt;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = pointer.find('/', start);
    const std::string_view raw = pointer.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                        : slash - start);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token.push_back(raw[i]);
        continue;
      }
      if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return std::nullopt;
      token.push_back(raw[i + 1] == '0' ? '~' : '/');
      ++i;
    }
    tokens.push_back(std::move(token));
    if (slash == std::string_view::npos) return tokens;
    start = slash + 1;
  }
}

// Equal paths count as a prefix too, so callers that need a strictly deeper path must also compare
// sizes or rule out equality.
bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& path) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] != path[i]) return false;
  return true;
}

// An array index token as a pointer writes it: digits without a leading zero.
std::string index_token(std::size_t index) { return std::to_string(index); }

// Good for one run: the reader only moves forward and the results go straight into `out`, which
// must outlive the scanner. reader_ and text_ cover the same bytes, so reader offsets can cut
// pieces out of text_.
class Scanner {
 public:
  Scanner(std::string_view text, std::optional<std::vector<std::string>> records,
          std::vector<std::optional<std::vector<std::string>>> lookups, JsonScan& out)
      : reader_(text), text_(text), records_(std::move(records)), lookups_(std::move(lookups)), out_(out) {
    // One slot per lookup, under the same index as in lookups_.
    out_.found.assign(lookups_.size(), std::nullopt);
  }

  void run() {
    // path_ is still empty here, so the empty pointer matches the top-level value.
    tracked_value();
    reader_.end();
  }

 private:
  // A value whose place may matter: it is a target, or lies on the way to one.
  void tracked_value() {
    // White space is skipped before the offset is taken, so that the range begins at the value's
    // first byte. At the end of the text c is -1, and skip_value below raises the error.
    const int c = reader_.parse_whitespace();
    const std::size_t start = reader_.offset();
    bool on_the_way = false;
    const bool is_records = records_ && *records_ == path_;
    if (!is_records && records_ && is_prefix(path_, *records_)) on_the_way = true;
    for (const auto& lookup : lookups_)
      if (lookup && lookup->size() > path_.size() && is_prefix(path_, *lookup)) on_the_way = true;

    if (is_records) {
      // A second match means that a key on the way was repeated. The later value replaces the
      // earlier one, hence the clear.
      if (matched_records_) out_.repeated_key = true;
      matched_records_ = true;
      out_.records.clear();
      if (c == '[') {
        reader_.nested(
            [&] {
              bool first = true;
              while (reader_.next_element(first)) {
                reader_.parse_whitespace();
                const std::size_t at = reader_.offset();
                skip_value();
                out_.records.push_back(text_.substr(at, reader_.offset() - at));
              }
            },
            [&] { reader_.end_seq(); });
      } else if (c == '{') {
        // skip_value returns the member count, so {} is read but gives no record.
        if (skip_value() > 0) out_.records.push_back(text_.substr(start, reader_.offset() - start));
      } else {
        skip_value();
      }
    } else if (on_the_way && c == '{') {
      reader_.nested(
          [&] {
            bool first = true;
            std::string key;
            std::vector<std::string> keys;
            while (reader_.next_key(first, key)) {
              for (const auto& k : keys)
                if (k == key) out_.repeated_key = true;
              keys.push_back(key);
              reader_.parse_object_colon();
              // path_ must name the member while its value is read and be restored afterwards. An
              // error skips the pop, which does not matter because json_scan then gives up the
              // whole scan.
              path_.push_back(key);
              tracked_value();
              path_.pop_back();
            }
          },
          [&] { reader_.end_map(); });
    } else if (on_the_way && c == '[') {
      reader_.nested(
          [&] {
            bool first = true;
            std::size_t index = 0;
            while (reader_.next_element(first)) {
              // Indexes are compared as text, so the token "0" matches an array's first element as
              // well as an object's key "0", while "01" matches no element.
              path_.push_back(index_token(index++));
              tracked_value();
              path_.pop_back();
            }
          },
          [&] { reader_.end_seq(); });
    } else {
      skip_value();
    }
    // This runs after the value was read, when its end is known. In {"a": 12} the lookup "/a" has
    // start 6 and end offset 8, which gives "12". A lookup equal to the records pointer is filled
    // here too.
    for (std::size_t i = 0; i < lookups_.size(); ++i)
      if (lookups_[i] && *lookups_[i] == path_) {
        if (out_.found[i]) out_.repeated_key = true;
        out_.found[i] = text_.substr(start, reader_.offset() - start);
      }
  }

  // Reads one value as parse_json_text would, keeping nothing but whether an object repeats a
  // key; returns how many members or elements it held (0 for a scalar).
  std::size_t skip_value() {
    const int c = reader_.parse_whitespace();
    if (c < 0) throw reader_.peek_error("EOF while parsing a value");
    switch (c) {
      // The first letter has chosen the literal, so only the remaining letters are checked.
      case 'n': reader_.eat(); reader_.parse_ident("ull"); return 0;
      case 't': reader_.eat(); reader_.parse_ident("rue"); return 0;
      case 'f': reader_.eat(); reader_.parse_ident("alse"); return 0;
      case '"': reader_.eat(); reader_.skip_str(); return 0;
      case '[': {
        std::size_t n = 0;
        reader_.nested(
            [&] {
              bool first = true;
              while (reader_.next_element(first)) {
                skip_value();
                ++n;
              }
            },
            [&] { reader_.end_seq(); });
        return n;
      }
      case '{': {
        std::size_t n = 0;
        // One list of keys per open object, reused from record to record.
        if (depth_ == keys_.size()) keys_.emplace_back();
        std::vector<std::string>& keys = keys_[depth_];
        keys.clear();
        ++depth_;
        reader_.nested(
            [&] {
              bool first = true;
              while (reader_.next_key(first, key_)) {
                for (std::size_t i = 0; i < n; ++i)
                  if (keys[i] == key_) out_.repeated_key = true;
                if (n < keys.size()) keys[n] = key_;
                else keys.push_back(key_);
                ++n;
                reader_.parse_object_colon();
                skip_value();
              }
            },
            [&] { reader_.end_map(); });
        --depth_;
        return n;
      }
      default: break;
    }
    if (c == '-') {
      // skip_number expects the minus sign to be consumed already; its argument says whether the
      // number is positive.
      reader_.eat();
      reader_.skip_number(false);
    } else if (c >= '0' && c <= '9') {
      reader_.skip_number(true);
    } else {
      throw reader_.peek_error("expected value");
    }
    return 0;
  }

  JsonTextReader reader_;
  std::string_view text_;
  std::optional<std::vector<std::string>> records_;
  std::vector<std::optional<std::vector<std::string>>> lookups_;
  JsonScan& out_;
  std::vector<std::string> path_;
  bool matched_records_ = false;
  std::vector<std::vector<std::string>> keys_;
  std::size_t depth_ = 0;
  // One buffer serves all depths. A nested object overwrites it, so a key must be compared and
  // stored before its value is read.
  std::string key_;
};

}  // namespace

std::optional<JsonScan> json_scan(std::string_view text, std::optional<std::string_view> records_pointer,
                                  const std::vector<std::string>& lookups) {
  // A malformed records pointer is treated like an absent one: the text is still checked and the
  // lookups still run.
  std::optional<std::vector<std::string>> records =
      records_pointer ? pointer_tokens(*records_pointer) : std::nullopt;
  std::vector<std::optional<std::vector<std::string>>> wanted;
  for (const std::string& lookup : lookups) {
    auto tokens = pointer_tokens(lookup);
    // Below the records nothing is tracked: those values are only skipped.
    if (tokens && records && tokens->size() > records->size() && is_prefix(*records, *tokens)) tokens.reset();
    // Pushed even when empty, so that each result keeps the index of its lookup.
    wanted.push_back(std::move(tokens));
  }
  // The views stored here point into `text` and not into the scanner, so they stay valid after it
  // is destroyed.
  JsonScan out;
  try {
    Scanner(text, std::move(records), std::move(wanted), out).run();
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
  return out;
}

// Relies on valid JSON and does no checking: {"a" : "x y"} becomes {"a":"x y"}, with the space
// inside the string kept.
void append_json_without_space(std::string& out, std::string_view json) {
  std::size_t at = 0;
  while (at < json.size()) {
    // Copy up to the next string or white space in one piece.
    std::size_t run = at;
    while (run < json.size()) {
      const char c = json[run];
      if (c == '"' || c == ' ' || c == '\n' || c == '\r' || c == '\t') break;
      ++run;
    }
    out.append(json.data() + at, run - at);
    at = run;
    if (at >= json.size()) break;
    if (json[at] != '"') {
      ++at;  // white space between tokens
      continue;
    }
    // A string: through its closing quote, escapes included.
    std::size_t end = at + 1;
    while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
    // The loop stops on the closing quote and the added 1 includes it. A backslash moves two
    // bytes, so an escaped quote does not end the string; the limit keeps `end` inside the text if
    // the string is cut off.
    end = std::min(end + 1, json.size());
    out.append(json.data() + at, end - at);
    at = end;
  }
}

}  // namespace sorbel
