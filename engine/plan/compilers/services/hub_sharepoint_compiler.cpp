// The Hugging Face Hub sink and the SharePoint source and sink.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/doc/node_props.h"
#include "engine/context/service_endpoint.h"
#include "engine/plan/compilers/services/service_connector_internal.h"
#include "engine/readers/host_reach.h"

namespace sorbel {

namespace {

// "mode": list (also absent or empty) or file; anything else is refused rather than read as
// a list, so that a mistyped "File" is not sent to the wrong place.
Result<bool> sharepoint_file_mode(const ServiceNodeArgs& args) {
  const std::optional<std::string> mode = json_get_string(args.props, "mode");
  if (!mode || mode->empty() || *mode == "list") return false;
  if (*mode == "file") return true;
  return service_component_refusal(args, fmt::format("mode must be list or file, not {}", debug_quoted(*mode)));
}

Result<std::string> sharepoint_required(const ServiceNodeArgs& args, std::string_view key) {
  auto text = require_text_prop(args.props, args.component_id, key);
  if (!text) return service_refusal(args, text.error());
  return std::move(*text);
}

// The site and the account both SharePoint stages sign in with, after what they read.
Result<void> sharepoint_site_settings(const ServiceNodeArgs& args, Json& settings) {
  TRY_ASSIGN(std::string site, sharepoint_required(args, "siteUrl"));
  TRY_ASSIGN(std::string user, sharepoint_required(args, "username"));
  // The session signs in there with the password (NTLM), and sends every request there.
  declare_url_host(trim_view(site), "siteUrl", "password");
  settings["site_url"] = std::move(site);
  settings["username"] = std::move(user);
  settings["password"] = json_get_string(args.props, "password").value_or("");
  return {};
}

}  // namespace

Result<PlanStage> compile_huggingface_sink(const ServiceNodeArgs& args) {
  TRY_ASSIGN(const std::string relation, required_main_input(args));

  const std::string repo_prop = json_get_string(args.props, "repo").value_or("");
  std::string_view repo = trim_view(repo_prop);
  while (repo.starts_with("hf://")) repo.remove_prefix(5);
  while (repo.starts_with("datasets/")) repo.remove_prefix(9);
  while (repo.starts_with('/')) repo.remove_prefix(1);
  while (repo.ends_with('/')) repo.remove_suffix(1);
  const std::string repo_text(repo);
  if (repo_text.find('/') == std::string::npos) return service_component_refusal(args, "repo required as user/dataset");

  const std::optional<std::string> token = json_get_string(args.props, "token");
  if (!token || trim_view(*token).empty())
    return service_component_refusal(args, "a write-scoped token is required to push to the Hub");

  const std::string path_prop = json_get_string(args.props, "path").value_or("");
  std::string_view path = trim_view(path_prop);
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::string path_text = path.empty() ? std::string("data/train.parquet") : std::string(path);

  std::optional<std::string> message = json_get_string(args.props, "commitMessage");
  if (!message || trim_view(*message).empty()) message = "Add " + path_text;
  std::optional<std::string> revision = json_get_string(args.props, "revision");
  if (!revision || trim_view(*revision).empty()) revision = "main";

  // The file goes into the dataset's repository on the Hub, with the token.
  declare_path(fmt::format("hf://datasets/{}/{}", repo_text, path_text), ReachAccess::Write, ReachShape::File,
               "repo");
  // An unusable SORBEL_HF_ENDPOINT fails the stage before it connects anywhere.
  if (Result<std::string> hub = hub_base_url()) declare_url_host(*hub, "repo", "token");

  Json settings = Json::object();
  settings["relation"] = relation;
  settings["repo"] = repo_text;
  settings["path"] = path_text;
  settings["revision"] = *revision;
  settings["token"] = *token;
  settings["commit_message"] = *message;
  settings["private"] = prop_bool(args.props, "private", false);
  return native_sink_stage(args.common, kHuggingFaceSinkKind, std::move(settings), relation);
}

Result<PlanStage> compile_sharepoint_source(const ServiceNodeArgs& args) {
  TRY_ASSIGN(const bool file, sharepoint_file_mode(args));
  Json settings = Json::object();
  settings["node_id"] = args.node.id;
  if (file) {
    TRY_ASSIGN(std::string file_url, sharepoint_required(args, "fileUrl"));
    settings["mode"] = "file";
    settings["file_url"] = std::move(file_url);
    settings["format"] = service_text_or_null(prop_non_empty_text(args.props, "format"));
  } else {
    TRY_ASSIGN(std::string list, sharepoint_required(args, "listName"));
    settings["mode"] = "list";
    settings["list_name"] = std::move(list);
    settings["select"] = service_text_or_null(prop_non_blank_text(args.props, "select"));
    settings["filter"] = service_text_or_null(prop_non_blank_text(args.props, "filter"));
  }
  TRY(sharepoint_site_settings(args, settings));
  const std::uint64_t page_size = value_as_u64(find_prop(args.props, "pageSize")).value_or(0);
  settings["page_size"] = page_size == 0 ? 1000 : std::min<std::uint64_t>(page_size, 5000);

  return native_stage(args.common, kSharePointSourceKind, std::move(settings));
}

Result<PlanStage> compile_sharepoint_sink(const ServiceNodeArgs& args) {
  TRY_ASSIGN(const std::string relation, required_main_input(args));
  TRY_ASSIGN(const bool file, sharepoint_file_mode(args));
  Json settings = Json::object();
  settings["relation"] = relation;
  if (file) {
    TRY_ASSIGN(std::string folder, sharepoint_required(args, "folderUrl"));
    TRY_ASSIGN(std::string name, sharepoint_required(args, "fileName"));
    settings["mode"] = "file";
    settings["folder_url"] = std::move(folder);
    settings["file_name"] = std::move(name);
    settings["format"] = service_text_or_null(prop_non_empty_text(args.props, "format"));
    settings["overwrite"] = prop_bool(args.props, "overwrite", true);
  } else {
    TRY_ASSIGN(std::string list, sharepoint_required(args, "listName"));
    settings["mode"] = "list";
    settings["list_name"] = std::move(list);
  }
  TRY(sharepoint_site_settings(args, settings));
  return native_sink_stage(args.common, kSharePointSinkKind, std::move(settings), relation);
}

}  // namespace sorbel
