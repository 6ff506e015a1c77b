#pragma once
// Reading records from JSON values with the reader messages every record form shares
// ("missing field `{}`", "invalid type: {}, expected {}", ...). Failures travel as a thrown
// RecordReadError inside the records code only; each public reader catches it and returns the
// text.
//
// A record is read from a JSON object (members in any order, unknown members skipped) or from
// a JSON array holding its members by position. A JSON value cannot hold a key twice, so the
// duplicate-field refusal belongs to reading text (read_json_text_checked).

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"

namespace sorbel::records_internal {

// The writing side shares one helper: a list of texts as a JSON array.
inline Json strings_value(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

struct RecordReadError {
  std::string message;
};

[[noreturn]] void fail(std::string message);
[[noreturn]] void fail_type(const Json& v, std::string_view expected);
[[noreturn]] void fail_unknown_variant(std::string_view name,
                                       std::initializer_list<std::string_view> names);

std::string str(const Json& v);
bool boolean(const Json& v);
std::uint64_t u64(const Json& v);
std::uint32_t u32(const Json& v);
std::int64_t i64(const Json& v);
double f64(const Json& v);
std::vector<std::string> strings(const Json& v);
// An object of text values; keys come out in byte order.
std::map<std::string, std::string> string_map(const Json& v);

// Reads a closed vocabulary: a string naming the value, or an object whose only member is
// named after the value and holds null. Returns the index of the name in `names`.
std::size_t variant_index(const Json& v, std::initializer_list<std::string_view> names);

template <class F>
auto list(const Json& v, F&& read) {
  using T = decltype(read(v));
  if (!v.is_array()) fail_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read(e));
  return out;
}

struct FieldSpec {
  std::string_view name;
  bool required = false;
};

// The members of one record, located by name (object form) or position (array form).
class Fields {
 public:
  Fields(const Json& v, std::string_view record, std::initializer_list<FieldSpec> specs);

  // The member's value, or nullptr when it is missing.
  const Json* get(std::size_t i) const { return slots_[i]; }
  // The member's value; a missing member fails with the missing-field message.
  const Json& req(std::size_t i) const;
  // The member's value unless it is missing or null.
  const Json* opt(std::size_t i) const {
    const Json* v = slots_[i];
    return v && !v->is_null() ? v : nullptr;
  }

  template <class F>
  auto optional(std::size_t i, F&& read) const -> std::optional<decltype(read(Json()))> {
    if (const Json* v = opt(i)) return read(*v);
    return std::nullopt;
  }

 private:
  std::vector<std::string_view> names_;
  std::vector<const Json*> slots_;
};

// Runs a reader body and turns its failure into the returned text.
template <class T, class F>
std::expected<T, std::string> guarded(F&& body) {
  try {
    return body();
  } catch (const RecordReadError& e) {
    return std::unexpected(e.message);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Walks JSON text that is known to be well formed and reports its shape to `visitor`:
// open(is_object) and close() around every object and array, and key(raw) for every member
// name, raw being the text between its quotes. Returns false, having stopped, as soon as a
// name holds an escape (its raw text is not its value): the caller then needs an exact pass.
// A fraction of the cost of a second full parse, for the duplicate-member checks below.
template <class Visitor>
bool walk_json_shape(std::string_view text, Visitor& visitor) {
  struct Level {
    bool object;
    bool expect_key;
  };
  std::vector<Level> levels;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '{':
      case '[':
        visitor.open(c == '{');
        levels.push_back({c == '{', c == '{'});
        break;
      case '}':
      case ']':
        visitor.close();
        if (!levels.empty()) levels.pop_back();
        break;
      case ',':
        if (!levels.empty() && levels.back().object) levels.back().expect_key = true;
        break;
      case '"': {
        std::size_t start = i + 1;
        bool escaped = false;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') {
            escaped = true;
            ++i;
          }
        }
        if (!levels.empty() && levels.back().expect_key) {
          if (escaped) return false;
          levels.back().expect_key = false;
          visitor.key(text.substr(start, i - start));
        }
        break;
      }
      default: break;
    }
  }
  return true;
}

// Parses JSON text with the system reader and refuses a member named in `fields` given twice
// in one object ("duplicate field `{}`"), which a parsed value can no longer show. Other
// repeated members are left alone: a record skips members it does not name.
Json read_json_text_checked(std::string_view text, std::span<const std::string_view> fields);
inline Json read_json_text_checked(std::string_view text, std::initializer_list<std::string_view> fields) {
  return read_json_text_checked(text, std::span<const std::string_view>(fields.begin(), fields.size()));
}

}  // namespace sorbel::records_internal
