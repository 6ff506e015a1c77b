#include "engine/code/jq/landed_types.h"

#include <algorithm>

#include <fmt/format.h>

namespace sorbel {

// What the values seen at one place of the rows (a column, a member of an object, the items
// of an array) have been so far.
struct JsonTypeNode {
  enum class Kind { None, Bool, Int, Double, String, Object, List, Mixed };
  Kind kind = Kind::None;
  bool negative = false, non_negative = false;  // Int: the signs seen
  bool plain_text = false;                      // String: a value no other type could read
  std::vector<std::string> keys;                // Object: the members, first-seen order
  std::vector<std::unique_ptr<JsonTypeNode>> members;
  std::unique_ptr<JsonTypeNode> items;          // List
};

namespace {

using LandedKind = JsonTypeNode::Kind;

// Objects deeper than this, or with more members, are left to DuckDB (which may read the
// latter as a MAP).
constexpr int kLandedMaxDepth = 64;
constexpr std::size_t kLandedMaxMembers = 64;

bool landed_digit(char c) { return c >= '0' && c <= '9'; }
bool landed_hex_digit(char c) { return landed_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char landed_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool landed_same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (landed_lower(a[i]) != landed_lower(b[i])) return false;
  return true;
}

// Whether a character may stand anywhere in a string that one of the reader's candidate types
// takes (below): digits, hex digits, the separators of numbers, dates, times and UUIDs, the
// letters of their formats and of the words some casts read ("infinity", "epoch", AM/PM, UTC),
// and blanks.
bool landed_candidate_char(unsigned char c) {
  if (c < 0x20 || c == ' ' || landed_hex_digit(static_cast<char>(c))) return true;
  switch (c) {
    case '-': case '{': case '}': case '_': case '.': case '+': case ':': case '/':
    case 'T': case 't': case 'Z': case 'z': case 'M': case 'm': case 'P': case 'p': case 'X': case 'x':
    case 'O': case 'o': case 'I': case 'i': case 'N': case 'n': case 'Y': case 'y': case 'H': case 'h':
    case 'U': case 'u':
      return true;
    default:
      return false;
  }
}

// Whether the reader keeps a string as VARCHAR whatever the other values are: it tries every
// string of a column as a UUID, a time, a date and a timestamp in its candidate formats (and
// some versions as a number), and each of these starts, after blanks, with a digit, a sign, a
// point or "T", or is all hex digits, dashes and braces; and none holds a character outside
// landed_candidate_char. `raw` is the string's JSON text between its quotes; an escape stands
// for the character it writes, a \u escape for any.
bool landed_plain_text(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      if (!landed_candidate_char(static_cast<unsigned char>(raw[i]))) return true;
      continue;
    }
    if (++i >= raw.size()) return false;
    if (raw[i] == 'u') {
      i += 4;
      continue;
    }
    if (raw[i] == '"' || raw[i] == '\\') return true;  // '/', b, f, n, r, t: candidate characters
  }
  // A plain integer's digits (at most 20, a sign allowed) read as none of them either: no
  // separator for a date or a time, too few digits for a UUID.
  const std::size_t sign = !raw.empty() && (raw[0] == '-' || raw[0] == '+') ? 1 : 0;
  if (raw.size() > sign && raw.size() - sign <= 20 &&
      std::all_of(raw.begin() + static_cast<std::ptrdiff_t>(sign), raw.end(), landed_digit))
    return true;
  const std::size_t first = raw.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  const char c = raw[first];
  if (landed_digit(c) || c == '+' || c == '-' || c == '.' || c == 'T' || c == 't' || c == '\\') return false;
  return !std::all_of(raw.begin(), raw.end(),
                      [](char x) { return landed_hex_digit(x) || x == '-' || x == '{' || x == '}' || x == ' '; });
}

class LandedRowScanner {
 public:
  LandedRowScanner(const char* p, const char* end) : p_(p), end_(end) {}

  // One row into the root (an Object node of the columns); false when the types are lost.
  bool row(JsonTypeNode& root, bool first) {
    skip_space();
    if (!take('{')) return false;
    return object_members(root, first, 0, true) && at_end();
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) {
    skip_space();
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool at_end() {
    skip_space();
    return p_ == end_;
  }

  // A string's JSON text between its quotes, the opening quote taken; false at a bad end.
  bool string_text(std::string_view& raw) {
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') p_ += *p_ == '\\' ? 2 : 1;
    if (p_ >= end_) return false;
    raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  static bool merge(JsonTypeNode& node, LandedKind kind) {
    if (node.kind == kind) return true;
    if (node.kind == LandedKind::None) {
      node.kind = kind;
      return true;
    }
    if ((node.kind == LandedKind::Int || node.kind == LandedKind::Double) && (kind == LandedKind::Int || kind == LandedKind::Double)) {
      node.kind = LandedKind::Double;
      return true;
    }
    node.kind = LandedKind::Mixed;
    return false;
  }

  // The members of an object after its "{", into `node` (an Object node or a None one). The
  // first object at a place names the members; every later one must have the same members.
  bool object_members(JsonTypeNode& node, bool first, int depth, bool top) {
    std::vector<char> seen(node.members.size(), 0);
    std::size_t matched = 0, next = 0;
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return false;  // an empty object: the reader makes it a MAP
    }
    for (;;) {
      if (!take('"')) return false;
      std::string_view key;
      if (!string_text(key) || key.empty() || key.find('\\') != std::string_view::npos) return false;
      if (!take(':')) return false;
      std::size_t at = node.keys.size();
      if (next < node.keys.size() && node.keys[next] == key) {
        at = next;
      } else {
        for (std::size_t i = 0; i < node.keys.size(); ++i)
          if (node.keys[i] == key) at = i;
      }
      if (at == node.keys.size()) {
        if (!first || node.keys.size() >= kLandedMaxMembers) return false;
        for (const std::string& k : node.keys)
          if (landed_same_ignoring_case(k, key)) return false;
        node.keys.emplace_back(key);
        node.members.push_back(std::make_unique<JsonTypeNode>());
        seen.push_back(0);
      }
      if (seen[at]) return false;
      seen[at] = 1;
      ++matched;
      next = at + 1;
      if (!value(*node.members[at], depth + 1, top)) return false;
      skip_space();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (!take('}')) return false;
      break;
    }
    return matched == node.members.size();
  }

  // One value into `node`. `column` says the node is a column of the row, where values of
  // several kinds make a JSON column instead of losing the types.
  bool value(JsonTypeNode& node, int depth, bool column) {
    if (depth > kLandedMaxDepth) return false;
    skip_space();
    if (p_ >= end_) return false;
    const char c = *p_;
    if (node.kind == LandedKind::Mixed) return skip_value();
    LandedKind kind;
    if (c == '{') {
      kind = LandedKind::Object;
    } else if (c == '[') {
      kind = LandedKind::List;
    } else if (c == '"') {
      kind = LandedKind::String;
    } else if (c == 't' || c == 'f') {
      kind = LandedKind::Bool;
    } else if (c == 'n') {
      return word("null");
    } else {
      return number(node, column);
    }
    const bool first_object = kind == LandedKind::Object && node.kind == LandedKind::None;
    if (!merge(node, kind)) return column && skip_value();
    switch (kind) {
      case LandedKind::Object:
        ++p_;
        return object_members(node, first_object, depth, false);
      case LandedKind::List:
        ++p_;
        if (!node.items) node.items = std::make_unique<JsonTypeNode>();
        skip_space();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          return true;
        }
        for (;;) {
          if (!value(*node.items, depth + 1, false)) return false;
          skip_space();
          if (p_ < end_ && *p_ == ',') {
            ++p_;
            continue;
          }
          return take(']');
        }
      case LandedKind::String: {
        ++p_;
        std::string_view raw;
        if (!string_text(raw)) return false;
        if (!node.plain_text && landed_plain_text(raw)) node.plain_text = true;
        return true;
      }
      default:
        return word(c == 't' ? "true" : "false");
    }
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool number(JsonTypeNode& node, bool column) {
    const char* start = p_;
    bool fraction = false;
    std::size_t digits = 0;
    while (p_ < end_) {
      const char c = *p_;
      if (landed_digit(c)) {
        ++digits;
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+') {
        fraction = true;
      } else if (c != '-') {
        break;
      }
      ++p_;
    }
    if (p_ == start || digits == 0) return false;
    if (fraction) return merge(node, LandedKind::Double) || column;
    const bool negative = *start == '-';
    // Integers past 18 digits may be HUGEINT or DOUBLE, and -0 reads as neither sign.
    if (digits > 18 || (negative && p_ - start == 2 && start[1] == '0')) return false;
    if (!merge(node, LandedKind::Int)) return column;
    if (node.kind == LandedKind::Int) (negative ? node.negative : node.non_negative) = true;
    return true;
  }

  // Steps over one value of any shape.
  bool skip_value() {
    int depth = 0;
    for (;;) {
      skip_space();
      if (p_ >= end_) return false;
      const char c = *p_;
      if (c == '"') {
        ++p_;
        std::string_view raw;
        if (!string_text(raw)) return false;
      } else if (c == '{' || c == '[') {
        ++p_;
        ++depth;
        continue;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return false;
        ++p_;
        --depth;
      } else if (c == ',' || c == ':') {
        if (depth == 0) return false;
        ++p_;
        continue;
      } else {
        while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ') ++p_;
      }
      if (depth == 0) return true;
    }
  }

  const char* p_;
  const char* end_;
};

std::string landed_quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// The type the reader gives `node`; none when not certain. `column`: a column of the row.
std::optional<std::string> landed_type_of(const JsonTypeNode& node, bool column) {
  switch (node.kind) {
    case LandedKind::None:
    case LandedKind::Mixed:
      if (column) return "JSON";
      return std::nullopt;
    case LandedKind::Bool:
      return "BOOLEAN";
    case LandedKind::Int:
      return node.negative && node.non_negative ? "HUGEINT" : "BIGINT";
    case LandedKind::Double:
      return "DOUBLE";
    case LandedKind::String:
      if (node.plain_text) return "VARCHAR";
      return std::nullopt;
    case LandedKind::List: {
      if (!node.items) return std::nullopt;
      auto items = landed_type_of(*node.items, false);
      if (!items) return std::nullopt;
      return *items + "[]";
    }
    case LandedKind::Object: {
      if (node.members.empty()) return std::nullopt;
      std::string out = "STRUCT(";
      for (std::size_t i = 0; i < node.members.size(); ++i) {
        auto member = landed_type_of(*node.members[i], false);
        if (!member) return std::nullopt;
        if (i > 0) out += ", ";
        out += fmt::format("{} {}", landed_quoted_name(node.keys[i]), *member);
      }
      return out + ")";
    }
  }
  return std::nullopt;
}

}  // namespace

JsonRowTypes::JsonRowTypes() : root_(std::make_unique<JsonTypeNode>()) { root_->kind = LandedKind::Object; }
JsonRowTypes::JsonRowTypes(JsonRowTypes&&) noexcept = default;
JsonRowTypes& JsonRowTypes::operator=(JsonRowTypes&&) noexcept = default;
JsonRowTypes::~JsonRowTypes() = default;

void JsonRowTypes::add_row(std::string_view row) {
  if (lost_) return;
  LandedRowScanner scanner(row.data(), row.data() + row.size());
  if (!scanner.row(*root_, rows_ == 0)) lost_ = true;
  ++rows_;
}

std::optional<std::vector<LandedColumnType>> JsonRowTypes::columns() const {
  if (lost_ || rows_ == 0) return std::nullopt;
  std::vector<LandedColumnType> out;
  for (std::size_t i = 0; i < root_->members.size(); ++i) {
    auto type = landed_type_of(*root_->members[i], true);
    if (!type) return std::nullopt;
    out.push_back(LandedColumnType{root_->keys[i], std::move(*type)});
  }
  return out;
}

}  // namespace sorbel
