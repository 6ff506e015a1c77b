#include "engine/connectors/documents/xml/xsd_contract_forms.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"

namespace sorbel {

std::optional<std::string> xsd_workspace_refusal(const std::filesystem::path& workspace) {
  std::error_code ec;
  if (std::filesystem::is_directory(workspace, ec)) return std::nullopt;
  return fmt::format("{} is not a directory. Name the workspace with --workspace.", workspace.string());
}

std::string xsd_contracts_json(const std::vector<XsdContract>& contracts) {
  Json list = Json::array();
  for (const auto& [uri, fingerprint] : contracts)
    list.push_back(Json{{"uri", uri}, {"fingerprint", fingerprint}});
  return json_to_pretty(list) + "\n";
}

std::string xsd_contracts_text(const std::filesystem::path& workspace,
                               const std::vector<XsdContract>& contracts) {
  if (contracts.empty())
    return fmt::format("no accepted XSD contracts under {}\n", xsd_contracts_path(workspace).string());
  std::string out;
  for (const auto& [uri, fingerprint] : contracts) out += fmt::format("{} {}\n", uri, fingerprint);
  return out;
}

}  // namespace sorbel
