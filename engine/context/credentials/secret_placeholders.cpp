/*
 * Stops a run whose node properties still hold an environment placeholder where a secret belongs.
 * It walks each node's property tree and turns the first hit into a config error naming the node,
 * the field and the variable, but not the field's text. It changes nothing and does no filling, so
 * it is meaningful only after the placeholders have been expanded.
 */
#include "engine/context/credentials/secret_placeholders.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/base/url/userinfo.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/doc/secret_fields.h"

namespace sorbel {
namespace {

// The name of the first "${ENV:NAME}" in `text`, trimmed; none when there is none.
std::optional<std::string> first_env_placeholder(std::string_view text) {
  std::size_t at = text.find("${ENV:");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t close = text.find('}', at);
  if (close == std::string_view::npos) return std::nullopt;
  // The 6 is the length of "${ENV:". In "x${ENV:DB}" at is 1 and close is 9, so two characters are
  // taken from offset 7: "DB".
  return std::string(trim_view(text.substr(at + 6, close - at - 6)));
}

// Depth-first search that returns the member's key and the placeholder's name for the first hit.
std::optional<std::pair<std::string, std::string>> unresolved_secret(const Json& value,
                                                                     const std::string& field) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const Json& member = it.value();
      if (member.is_string()) {
        const std::string& text = member.get_ref<const std::string&>();
        if (is_secret_field(it.key())) {
          if (auto name = first_env_placeholder(text)) return std::pair{it.key(), *name};
        }
        // Under other keys a placeholder counts only inside a password that url_passwords finds in
        // the text; elsewhere in the string it is let through.
        for (std::string_view password : url_passwords(text))
          if (auto name = first_env_placeholder(password)) return std::pair{it.key(), *name};
      } else if (auto hit = unresolved_secret(member, it.key())) {
        return hit;
      }
    }
  } else if (value.is_array()) {
    for (const Json& element : value)
      if (auto hit = unresolved_secret(element, field)) return hit;
  }
  return std::nullopt;
}

}  // namespace

Result<void> refuse_unresolved_secret_placeholders(const std::vector<PipelineNode>& nodes) {
  for (const auto& node : nodes) {
    if (!node.data.properties) continue;
    if (auto hit = unresolved_secret(node.data.properties->get(), std::string())) {
      return config_error(fmt::format(
          "node '{}': {} still holds ${{ENV:{}}}, which is set neither in the environment nor in "
          "secrets.env; the run was stopped before connecting",
          node.id, hit->first, hit->second));
    }
  }
  return {};
}

}  // namespace sorbel
