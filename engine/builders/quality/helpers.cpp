#include "engine/builders/quality/helpers.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/builders/builder_helpers.h"
#include "engine/base/sql/text.h"

namespace sorbel::builders {

std::optional<double> number_text_value(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double out = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (p != text.data() + text.size() || text.empty()) return std::nullopt;
  // Out of range: the text still names a number, just one a double cannot hold.
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc()) return std::nullopt;
  return out;
}

std::expected<std::optional<std::string>, std::string> finite_number_prop(const Json& props, std::string_view key,
                                                                           std::string_view owner) {
  auto text = prop_number_text(props, key);
  if (!text) {
    // prop_number_text passes over the words inf and nan as if the property were absent; an
    // author who wrote them meant a bound, so silently dropping it would change the check.
    const Json* v = find_prop(props, key);
    if (v != nullptr && v->is_string()) {
      std::string_view t = trim_unicode(v->get_ref<const std::string&>());
      if (auto d = number_text_value(t); d && !std::isfinite(*d))
        return std::unexpected(fmt::format("{}: {} must be a finite number (got '{}')", owner, key, t));
    }
    return std::optional<std::string>();
  }
  auto value = number_text_value(*text);
  if (!value || !std::isfinite(*value))
    return std::unexpected(fmt::format("{}: {} must be a finite number (got '{}')", owner, key, *text));
  return text;
}

}  // namespace sorbel::builders
