/*
 * Resolves one reference name without ever failing: a numeric name is parsed and range-checked,
 * any other is compared with five fixed names, and each rejection returns the same string built at
 * the start.
 */
#include "engine/base/xml/entity.h"

#include <charconv>
#include <cstdint>

#include "engine/base/utf8.h"

namespace sorbel {

std::string resolve_xml_entity(std::string_view name) {
  const std::string as_written = "&" + std::string(name) + ";";
  if (name.starts_with("#")) {
    std::string_view digits = name.substr(1);
    int base = 10;
    if (digits.starts_with("x")) {
      digits.remove_prefix(1);
      base = 16;
    }
    // from_chars takes no "+" but would take a "-"; neither is a reference.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return as_written;
    std::uint32_t cp = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
    // Overflow of 32 bits sets ec, and stopping early means a stray character: "#12z" parses as
    // 12, halts at "z" and comes back as "&#12z;".
    if (ec != std::errc() || end != digits.data() + digits.size()) return as_written;
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return as_written;
    std::string out;
    utf8_append(out, static_cast<char32_t>(cp));
    return out;
  }
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  return as_written;
}

}  // namespace sorbel
