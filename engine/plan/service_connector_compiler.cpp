#include "engine/plan/service_connector_compiler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql_text.h"
#include "engine/base/text.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/readers/http_options.h"

namespace sorbel {

namespace {

using ServiceCompileFn = Result<PlanStage> (*)(const ServiceNodeArgs& args);

// A native stage with the given settings, on the common fields: no SQL of its own.
[[maybe_unused]] PlanStage service_native_stage(const PlanStage& common, std::string_view kind, Json settings) {
  PlanStage stage = common;
  stage.sql.clear();
  stage.native = NativeStage{std::string(kind), JsonValue(std::move(settings))};
  return stage;
}

// ---- REST and GraphQL sources ----

// ---- REST sink, and the webhook, GraphQL, bulk and vector-store sinks that run on it ----

// ---- Search engines and vector stores ----

// ---- Salesforce and DHIS2 ----

// ---- Hugging Face and SharePoint ----

std::unexpected<EngineError> hub_sharepoint_refusal(const ServiceNodeArgs& args, std::string_view message) {
  return config_error(compile_error_text(args.node, args.component_id,
                                         fmt::format("{}: {}", args.component_id, message)));
}

// The sink fields of a stage that reads `relation` and writes nothing the run reads back.
PlanStage hub_sharepoint_sink_stage(const ServiceNodeArgs& args, std::string_view kind, Json settings,
                                    const std::string& relation) {
  PlanStage stage = service_native_stage(args.common, kind, std::move(settings));
  stage.input_relation = relation;
  stage.main_input = relation;
  stage.sink.emplace();
  return stage;
}

// "mode": list (also absent or empty) or file; anything else is refused rather than read as
// a list, so that a mistyped "File" is not sent to the wrong place.
Result<bool> sharepoint_file_mode(const ServiceNodeArgs& args) {
  const std::optional<std::string> mode = json_get_string(args.props, "mode");
  if (!mode || mode->empty() || *mode == "list") return false;
  if (*mode == "file") return true;
  return hub_sharepoint_refusal(args, fmt::format("mode must be list or file, not {}", debug_quoted(*mode)));
}

Result<std::string> sharepoint_required(const ServiceNodeArgs& args, std::string_view key) {
  auto text = require_text_prop(args.props, args.component_id, key);
  if (!text) return config_error(compile_error_text(args.node, args.component_id, text.error()));
  return std::move(*text);
}

Json sharepoint_optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Result<PlanStage> compile_huggingface_sink(const ServiceNodeArgs& args) {
  const std::optional<std::string> relation = main_input_relation(args.inputs);
  if (!relation) return config_error(missing_main_input_error(args.node));

  const std::string repo_prop = json_get_string(args.props, "repo").value_or("");
  std::string_view repo = trim_view(repo_prop);
  while (repo.starts_with("hf://")) repo.remove_prefix(5);
  while (repo.starts_with("datasets/")) repo.remove_prefix(9);
  while (repo.starts_with('/')) repo.remove_prefix(1);
  while (repo.ends_with('/')) repo.remove_suffix(1);
  const std::string repo_text(repo);
  if (repo_text.find('/') == std::string::npos) return hub_sharepoint_refusal(args, "repo required as user/dataset");

  const std::optional<std::string> token = json_get_string(args.props, "token");
  if (!token || trim_view(*token).empty())
    return hub_sharepoint_refusal(args, "a write-scoped token is required to push to the Hub");

  const std::string path_prop = json_get_string(args.props, "path").value_or("");
  std::string_view path = trim_view(path_prop);
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::string path_text = path.empty() ? std::string("data/train.parquet") : std::string(path);

  std::optional<std::string> message = json_get_string(args.props, "commitMessage");
  if (!message || trim_view(*message).empty()) message = "Add " + path_text;
  std::optional<std::string> revision = json_get_string(args.props, "revision");
  if (!revision || trim_view(*revision).empty()) revision = "main";

  Json settings = Json::object();
  settings["relation"] = *relation;
  settings["repo"] = repo_text;
  settings["path"] = path_text;
  settings["revision"] = *revision;
  settings["token"] = *token;
  settings["commit_message"] = *message;
  settings["private"] = prop_bool(args.props, "private", false);
  return hub_sharepoint_sink_stage(args, kHuggingFaceSinkKind, std::move(settings), *relation);
}

Result<PlanStage> compile_sharepoint_source(const ServiceNodeArgs& args) {
  TRY_ASSIGN(const bool file, sharepoint_file_mode(args));
  Json settings = Json::object();
  settings["node_id"] = args.node.id;
  if (file) {
    TRY_ASSIGN(std::string file_url, sharepoint_required(args, "fileUrl"));
    settings["mode"] = "file";
    settings["file_url"] = std::move(file_url);
    settings["format"] = sharepoint_optional_text(prop_non_empty_text(args.props, "format"));
  } else {
    TRY_ASSIGN(std::string list, sharepoint_required(args, "listName"));
    settings["mode"] = "list";
    settings["list_name"] = std::move(list);
    settings["select"] = sharepoint_optional_text(prop_non_blank_text(args.props, "select"));
    settings["filter"] = sharepoint_optional_text(prop_non_blank_text(args.props, "filter"));
  }
  TRY_ASSIGN(std::string site, sharepoint_required(args, "siteUrl"));
  TRY_ASSIGN(std::string user, sharepoint_required(args, "username"));
  settings["site_url"] = std::move(site);
  settings["username"] = std::move(user);
  settings["password"] = json_get_string(args.props, "password").value_or("");
  const std::uint64_t page_size = value_as_u64(find_prop(args.props, "pageSize")).value_or(0);
  settings["page_size"] = page_size == 0 ? 1000 : std::min<std::uint64_t>(page_size, 5000);

  PlanStage stage = service_native_stage(args.common, kSharePointSourceKind, std::move(settings));
  stage.input_relation.reset();
  return stage;
}

Result<PlanStage> compile_sharepoint_sink(const ServiceNodeArgs& args) {
  const std::optional<std::string> relation = main_input_relation(args.inputs);
  if (!relation) return config_error(missing_main_input_error(args.node));
  TRY_ASSIGN(const bool file, sharepoint_file_mode(args));
  Json settings = Json::object();
  settings["relation"] = *relation;
  if (file) {
    TRY_ASSIGN(std::string folder, sharepoint_required(args, "folderUrl"));
    TRY_ASSIGN(std::string name, sharepoint_required(args, "fileName"));
    settings["mode"] = "file";
    settings["folder_url"] = std::move(folder);
    settings["file_name"] = std::move(name);
    settings["format"] = sharepoint_optional_text(prop_non_empty_text(args.props, "format"));
    settings["overwrite"] = prop_bool(args.props, "overwrite", true);
  } else {
    TRY_ASSIGN(std::string list, sharepoint_required(args, "listName"));
    settings["mode"] = "list";
    settings["list_name"] = std::move(list);
  }
  TRY_ASSIGN(std::string site, sharepoint_required(args, "siteUrl"));
  TRY_ASSIGN(std::string user, sharepoint_required(args, "username"));
  settings["site_url"] = std::move(site);
  settings["username"] = std::move(user);
  settings["password"] = json_get_string(args.props, "password").value_or("");
  return hub_sharepoint_sink_stage(args, kSharePointSinkKind, std::move(settings), *relation);
}

namespace {

// ---- Redis and DynamoDB ----

// ---- MongoDB ----

// ---- Dispatch ----

// The REST and GraphQL API sources (is_rest_api_source, is_graphql_source); null while this
// build does not compile them.
constexpr ServiceCompileFn kRestApiSourceCompile = nullptr;

struct ServiceCompileEntry {
  std::string_view id;
  ServiceCompileFn compile;  // null: owned, not compiled in this build yet
};

// Every exact id this compiler owns.
constexpr ServiceCompileEntry kServiceConnectors[] = {
    // REST, GraphQL and webhook, and the sinks that run on the REST sink
    {"snk.rest", nullptr},
    {"snk.webhook", nullptr},
    {"snk.graphql", nullptr},
    {"snk.pinecone", nullptr},
    {"snk.qdrant", nullptr},
    {"snk.weaviate", nullptr},
    {"snk.milvus", nullptr},
    {"snk.elastic", nullptr},
    {"snk.opensearch", nullptr},

    // Search engines and vector stores
    {"src.elastic", nullptr},
    {"src.opensearch", nullptr},
    {"src.manticore", nullptr},
    {"snk.manticore", nullptr},
    {"src.qdrant", nullptr},
    {"src.weaviate", nullptr},
    {"src.milvus", nullptr},

    // Salesforce and DHIS2
    {"snk.salesforce", nullptr},
    {"snk.salesforce.bulk", nullptr},
    {"src.salesforce.bulk", nullptr},
    {"snk.dhis2", nullptr},

    // Hugging Face and SharePoint
    {"snk.huggingface", compile_huggingface_sink},
    {"src.sharepoint", compile_sharepoint_source},
    {"snk.sharepoint", compile_sharepoint_sink},

    // Redis and DynamoDB
    {"snk.redis", nullptr},
    {"src.redis", nullptr},
    {"src.dynamodb", nullptr},

    // MongoDB
    {"snk.mongodb", nullptr},
    {"src.mongodb", nullptr},
};

const ServiceCompileEntry* service_entry(std::string_view id) {
  for (const ServiceCompileEntry& entry : kServiceConnectors)
    if (entry.id == id) return &entry;
  return nullptr;
}

bool is_service_api_source(std::string_view id) { return is_graphql_source(id) || is_rest_api_source(id); }

}  // namespace

bool is_service_connector(std::string_view component_id) {
  return service_entry(component_id) != nullptr || is_service_api_source(component_id);
}

bool service_connector_compiles(std::string_view component_id) {
  if (const ServiceCompileEntry* entry = service_entry(component_id)) return entry->compile != nullptr;
  return is_service_api_source(component_id) && kRestApiSourceCompile != nullptr;
}

Result<PlanStage> compile_service_connector(const ServiceNodeArgs& args) {
  ServiceCompileFn compile = nullptr;
  if (const ServiceCompileEntry* entry = service_entry(args.component_id)) compile = entry->compile;
  else if (is_service_api_source(args.component_id)) compile = kRestApiSourceCompile;
  if (compile == nullptr)
    return std::unexpected(EngineError::unsupported(
        fmt::format("{} is not available in this build yet", args.component_id)));
  return compile(args);
}

}  // namespace sorbel
