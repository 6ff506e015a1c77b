#include "engine/doc/value_record_reader.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "engine/base/json/text.h"
#include "engine/base/json/stream.h"

namespace sorbel::records_internal {

void fail(std::string message) { throw RecordReadError{std::move(message)}; }

void fail_type(const Json& v, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", json_internal::unexpected_json(v), expected));
}

void fail_unknown_variant(std::string_view name, std::initializer_list<std::string_view> names) {
  std::string expected;
  if (names.size() == 1) {
    expected = fmt::format("`{}`", *names.begin());
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", *names.begin(), *(names.begin() + 1));
  } else {
    expected = "one of ";
    bool first = true;
    for (auto n : names) {
      if (!first) expected += ", ";
      first = false;
      expected += fmt::format("`{}`", n);
    }
  }
  fail(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

std::string str(const Json& v) {
  if (!v.is_string()) fail_type(v, "a string");
  return v.get<std::string>();
}

bool boolean(const Json& v) {
  if (!v.is_boolean()) fail_type(v, "a boolean");
  return v.get<bool>();
}

namespace {

std::uint64_t unsigned_of(const Json& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= max) return u;
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0 && static_cast<std::uint64_t>(i) <= max) return static_cast<std::uint64_t>(i);
  } else {
    fail_type(v, expected);
  }
  fail(fmt::format("invalid value: {}, expected {}", json_internal::unexpected_json(v), expected));
}

}  // namespace

std::uint64_t u64(const Json& v) { return unsigned_of(v, UINT64_MAX, "u64"); }
std::uint32_t u32(const Json& v) {
  return static_cast<std::uint32_t>(unsigned_of(v, UINT32_MAX, "u32"));
}

std::int64_t i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    fail(fmt::format("invalid value: {}, expected i64", json_internal::unexpected_json(v)));
  }
  fail_type(v, "i64");
}

double f64(const Json& v) {
  if (!v.is_number()) fail_type(v, "f64");
  return v.get<double>();
}

std::vector<std::string> strings(const Json& v) { return list(v, str); }

std::map<std::string, std::string> string_map(const Json& v) {
  if (!v.is_object()) fail_type(v, "a map");
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = str(it.value());
  return out;
}

std::size_t variant_index(const Json& v, std::initializer_list<std::string_view> names) {
  auto find = [&](const std::string& name) -> std::size_t {
    std::size_t i = 0;
    for (auto n : names) {
      if (n == name) return i;
      ++i;
    }
    fail_unknown_variant(name, names);
  };
  if (v.is_string()) return find(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1) fail("invalid value: map, expected map with a single key");
    auto it = v.begin();
    std::size_t index = find(it.key());
    if (!it.value().is_null()) fail_type(it.value(), "unit");
    return index;
  }
  fail_type(v, "string or map");
}

Fields::Fields(const Json& v, std::string_view record, std::initializer_list<FieldSpec> specs)
    : slots_(specs.size(), nullptr) {
  names_.reserve(specs.size());
  for (const auto& s : specs) names_.push_back(s.name);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == it.key()) {
          slots_[i] = &it.value();
          break;
        }
      }
    }
    return;
  }
  if (v.is_array()) {
    std::size_t i = 0;
    for (const auto& s : specs) {
      if (i < v.size()) {
        slots_[i] = &v[i];
      } else if (s.required) {
        fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                         record, specs.size()));
      }
      ++i;
    }
    if (v.size() > specs.size()) {
      fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    }
    return;
  }
  fail_type(v, fmt::format("struct {}", record));
}

const Json& Fields::req(std::size_t i) const {
  if (!slots_[i]) fail(fmt::format("missing field `{}`", names_[i]));
  return *slots_[i];
}

Json read_json_text_checked(std::string_view text, std::span<const std::string_view> fields) {
  auto parsed = parse_json_text(text);
  if (!parsed) fail(std::move(parsed).error());
  // The text is known to be well formed; a second pass only looks at the keys.
  struct Shape {
    std::span<const std::string_view> fields;
    std::vector<std::vector<std::string_view>> seen;  // per open container
    void open(bool) { seen.emplace_back(); }
    void close() {
      if (!seen.empty()) seen.pop_back();
    }
    void key(std::string_view key) {
      if (seen.empty()) return;
      bool watched = false;
      for (auto f : fields) watched = watched || f == key;
      if (!watched) return;
      auto& names = seen.back();
      if (std::find(names.begin(), names.end(), key) != names.end())
        fail(fmt::format("duplicate field `{}`", key));
      names.push_back(key);
    }
  } shape{fields, {}};
  if (walk_json_shape(text, shape)) return std::move(*parsed);
  // A member name with an escape: compare decoded names.
  std::vector<std::set<std::string>> open;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& value) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty()) {
          const auto& key = value.get_ref<const std::string&>();
          bool watched = false;
          for (auto f : fields) watched = watched || f == key;
          if (watched && !open.back().insert(key).second) {
            fail(fmt::format("duplicate field `{}`", key));
          }
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    Json ignored = Json::parse(text.begin(), text.end(), watch);
    (void)ignored;
  } catch (const Json::exception&) {
    // Only the system reader's verdict on syntax counts, and it accepted the text.
  }
  return std::move(*parsed);
}

}  // namespace sorbel::records_internal
