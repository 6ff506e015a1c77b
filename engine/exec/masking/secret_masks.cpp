#include "engine/exec/masking/secret_masks.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/context/engine_settings.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/base/files/file_text.h"
#include "engine/base/sql/text.h"
#include "engine/base/secrecy.h"
#include "engine/base/url/userinfo.h"
#include "engine/plan/asset_identity.h"
#include "engine/plan/plan_helpers.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Workspace records: large ones exist, but none near this.
constexpr std::size_t kMaskSourceFileCap = std::size_t{64} << 20;

std::optional<Json> read_json_file(const fs::path& path) {
  auto text = read_utf8_text_file(path, kMaskSourceFileCap);
  if (!text) return std::nullopt;
  try {
    return Json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A placeholder reference is a name, not a secret; a blank value hides nothing.
bool is_literal_secret(const std::string& value) {
  std::string_view t = trim_view(value);
  return !t.empty() && !t.starts_with("${");
}

std::vector<std::string> context_secrets(const fs::path& workspace) {
  std::vector<std::string> out;
  auto repo = read_json_file(workspace / "repository.json");
  if (!repo || !repo->is_array()) return out;
  for (const auto& item : *repo) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    auto id = item.find("id");
    if (type == item.end() || !type->is_string() || *type != "context") continue;
    if (id == item.end() || !id->is_string()) continue;
    auto ctx = read_json_file(workspace / "contexts" / (id->get<std::string>() + ".json"));
    if (!ctx || !ctx->is_object()) continue;
    auto vars = ctx->find("variables");
    if (vars == ctx->end() || !vars->is_array()) continue;
    for (const auto& v : *vars) {
      if (!v.is_object()) continue;
      auto secret = v.find("secret");
      auto value = v.find("value");
      if (secret == v.end() || !secret->is_boolean() || !secret->get<bool>()) continue;
      if (value == v.end() || !value->is_string()) continue;
      const auto& text = value->get_ref<const std::string&>();
      if (is_literal_secret(text)) out.push_back(text);
    }
  }
  return out;
}

// The credentials written into a value's own form: passwords in URLs ("amqp://user:pw@host",
// "nats://a:b@h1,nats://c:d@h2"), credential parameters ("?token=...", libpq "password=...",
// ODBC "PWD=..."). A broker address is not a secret-named property, yet a client's error may
// quote it.
std::vector<std::string> mask_passwords_in_addresses(std::string_view value) {
  std::vector<std::string> out;
  for (std::string_view credential : credential_values(value))
    if (is_literal_secret(std::string(credential))) out.emplace_back(credential);
  return out;
}

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool ascii_alnum(char c) { return is_ascii_upper(c) || ascii_lower_or_digit(c); }

}  // namespace

std::string secret_mask_name(std::string_view key) {
  std::string name = "SORBEL_";
  bool prev_lower = false;
  for (char c : key) {
    if (is_ascii_upper(c) && prev_lower) name += '_';
    if (ascii_alnum(c)) {
      name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    } else if (!name.ends_with('_')) {
      name += '_';
    }
    prev_lower = ascii_lower_or_digit(c);
  }
  while (name.ends_with('_')) name.pop_back();
  return name;
}

std::vector<SecretMask> load_repository_contexts(const std::optional<fs::path>& workspace,
                                                 const std::vector<PipelineNode>& nodes) {
  std::vector<SecretMask> masks;
  if (workspace)
    for (auto& s : context_secrets(*workspace)) masks.push_back({std::move(s), "SORBEL_CONTEXT_SECRET"});
  for (const auto& node : nodes) {
    if (!node.data.properties || !(*node.data.properties)->is_object()) continue;
    for (const auto& [key, value] : (*node.data.properties)->items()) {
      if (!value.is_string()) continue;
      const auto& text = value.get_ref<const std::string&>();
      for (auto& password : mask_passwords_in_addresses(text))
        masks.push_back({std::move(password), "${" + secret_mask_name(key + "_password") + "}"});
      if (!is_secret_property_name(key) || !is_literal_secret(text)) continue;
      masks.push_back({text, "${" + secret_mask_name(key) + "}"});
    }
  }
  std::stable_sort(masks.begin(), masks.end(), [](const SecretMask& a, const SecretMask& b) {
    return a.secret_value.size() > b.secret_value.size();
  });
  std::vector<SecretMask> out;
  for (auto& m : masks) {
    if (!out.empty() && out.back().secret_value == m.secret_value) continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> secret_mask_pairs(
    const std::vector<SecretMask>& masks) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(masks.size());
  for (const auto& m : masks) pairs.emplace_back(m.secret_value, m.mask_text);
  return pairs;
}

std::optional<fs::path> run_workspace() {
  if (auto ws = current_engine_settings().workspace_text()) return fs::path(*ws);
  return std::nullopt;
}

}  // namespace sorbel
