#include "engine/exec/spill/json_line.h"

#include <charconv>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

// What nlohmann writes for a byte below 0x20 and for the quote and the backslash; an empty entry
// for every byte that stands as it is.
constexpr std::string_view escape_of(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return {};
  }
}

bool append_json_string(std::string& out, std::string_view s) {
  bool checked = false;
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      if (c >= 0x80 && !checked) {
        if (!is_valid_utf8(s)) return false;
        checked = true;
      }
      continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (std::string_view e = escape_of(c); !e.empty()) {
      out.append(e);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return true;
}

template <typename Integer>
void append_integer(std::string& out, Integer v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, static_cast<std::size_t>(end - digits));
}

bool append_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out.append("null");
      return true;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return true;
    case Json::value_t::string:
      return append_json_string(out, v.get_ref<const std::string&>());
    case Json::value_t::number_integer:
      append_integer(out, v.get<std::int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      append_integer(out, v.get<std::uint64_t>());
      return true;
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_json_string(out, key)) return false;
        out.push_back(':');
        if (!append_value(out, item)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_value(out, item)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::value_t::binary:
      if (!is_exact_json_number(v)) return false;
      out.append(exact_json_number_text(v));
      return true;
    default:
      // Floating-point numbers (shortest round-trip digits, non-finite as null), rare in rows,
      // keep nlohmann's own rendering.
      out.append(v.dump());
      return true;
  }
}

}  // namespace

bool append_json_string_text(std::string& out, std::string_view s) { return append_json_string(out, s); }

bool append_json_text(std::string& out, const Json& value) {
  const std::size_t before = out.size();
  if (append_value(out, value)) return true;
  out.resize(before);
  return false;
}

}  // namespace sorbel
