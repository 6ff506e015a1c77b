// The search engines and vector stores read natively: Elasticsearch and OpenSearch, Manticore
// (source and sink), and the Qdrant, Weaviate and Milvus sources.

#include <initializer_list>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compilers/services/service_connector_internal.h"
#include "engine/readers/host_reach.h"

namespace sorbel {

namespace {

// A property with a fixed set of values: absent (or not text) gives `fallback`; any other text
// must be one of `choices` exactly, so that a mistyped mode is refused instead of quietly
// running as another one.
Result<std::string> search_choice(const ServiceNodeArgs& args, std::string_view key, std::string_view fallback,
                                  std::initializer_list<std::string_view> choices) {
  std::optional<std::string> value = json_get_string(args.props, key);
  if (!value) return std::string(fallback);
  if (one_of(*value, choices)) return *value;
  std::string listed;
  for (std::string_view choice : choices) listed += (listed.empty() ? "" : ", ") + std::string(choice);
  return service_component_refusal(args, fmt::format("{} {} is not one of: {}", key, debug_quoted(*value), listed));
}

// The search's query object as the compact text the stage sends: the object the node holds, or
// the text of one the form stores. None when absent or blank.
Result<std::optional<std::string>> search_query(const ServiceNodeArgs& args) {
  auto query = prop_record_forms(args.props, "query");
  if (!query) return service_component_refusal(args, query.error());
  if (!*query) return std::optional<std::string>();
  return std::optional<std::string>(json_to_compact(**query));
}

}  // namespace

Result<PlanStage> compile_elastic_source(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  TRY_ASSIGN(const std::string endpoint, service_required_text(args, "endpoint"));
  TRY_ASSIGN(const std::string index, service_required_text(args, "index"));
  TRY_ASSIGN(const std::string mode, search_choice(args, "paginationMode", "from_size", {"from_size", "search_after"}));
  Json sort = nullptr;
  if (mode == "search_after") {
    // A blank sort pages on the shard order; a sort that is written (the array, or the text
    // the form stores) must be the list the search takes, each entry a field name or an object,
    // since paging on anything but what was asked for returns another order.
    auto listed = prop_json_list_forms(props, "sort");
    if (!listed) return service_component_refusal(args, listed.error());
    if (*listed && !(*listed)->empty()) {
      sort = Json::array();
      for (std::size_t i = 0; i < (*listed)->size(); ++i) {
        Json& entry = (**listed)[i];
        const bool field = entry.is_string() && !trim_view(entry.get_ref<const std::string&>()).empty();
        if (!field && !(entry.is_object() && !entry.empty()))
          return service_component_refusal(
              args, list_entry_error("sort", i, "is neither a field name nor an object such as {\"created_at\":\"asc\"}"));
        sort.push_back(std::move(entry));
      }
    } else {
      sort = Json::array({Json{{"_shard_doc", "asc"}}});
    }
  }
  TRY_ASSIGN(const std::optional<std::string> query, search_query(args));
  const std::optional<std::string> api_key = prop_non_empty_text(props, "apiKey");
  declare_url_host(endpoint, "endpoint", api_key ? "apiKey" : "");
  Json settings{{"node_id", args.node.id},
                {"endpoint", endpoint},
                {"index", index},
                {"api_key", service_text_or_null(api_key)},
                {"query", service_text_or_null(query)},
                {"sort", std::move(sort)},
                {"size", service_count(props, "size", 1000)},
                {"max_pages", service_count(props, "maxPages", 100)}};
  return native_stage(args.common, kElasticSourceKind, std::move(settings));
}

Result<PlanStage> compile_manticore_source(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  TRY_ASSIGN(const std::string endpoint, service_required_text(args, "endpoint"));
  TRY_ASSIGN(const std::string table, service_required_text(args, "table"));
  TRY_ASSIGN(const std::optional<std::string> query, search_query(args));
  const std::optional<std::string> password = prop_non_empty_text(props, "password");
  declare_url_host(endpoint, "endpoint", password ? "password" : "");
  Json settings{{"node_id", args.node.id},
                {"endpoint", endpoint},
                {"table", table},
                {"query", service_text_or_null(query)},
                {"username", service_text_or_null(prop_non_empty_text(props, "username"))},
                {"password", service_text_or_null(password)},
                {"limit", service_count(props, "limit", 1000)},
                {"max_pages", service_count(props, "maxPages", 100)}};
  return native_stage(args.common, kManticoreSourceKind, std::move(settings));
}

Result<PlanStage> compile_manticore_sink(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  TRY_ASSIGN(const std::string upstream, required_main_input(args));
  TRY_ASSIGN(const std::string endpoint, service_required_text(args, "endpoint"));
  TRY_ASSIGN(const std::string table, service_required_text(args, "table"));
  TRY_ASSIGN(const std::string mode, search_choice(args, "writeMode", "insert", {"insert", "replace"}));
  const std::optional<std::string> password = prop_non_empty_text(props, "password");
  declare_url_host(endpoint, "endpoint", password ? "password" : "");
  Json settings{{"relation", upstream},
                {"endpoint", endpoint},
                {"table", table},
                {"mode", mode},
                {"username", service_text_or_null(prop_non_empty_text(props, "username"))},
                {"password", service_text_or_null(password)},
                {"batch_size", service_count(props, "batchSize", 1000)}};
  return native_sink_stage(args.common, kManticoreSinkKind, std::move(settings), upstream);
}

namespace {

// What the three vector stores' sources read alike: the store's address and the collection (or
// class) to read, both required, the API key ("" when absent), the store's own query settings
// and the paging counts.
struct VectorSource {
  std::string_view id, kind;
  const char* address_prop;
  const char* address_key;
  const char* address_refusal;
  const char* name_prop;  // also the record's key
  bool filtered;          // Milvus: the record holds the query's filter and output fields
  bool with_vector;       // Qdrant, Weaviate: the record says whether vectors are read too
};

constexpr VectorSource kVectorSources[] = {
    {"src.qdrant", kQdrantSourceKind, "clusterUrl", "cluster_url", "clusterUrl required (e.g. http://localhost:6333)",
     "collection", false, true},
    {"src.weaviate", kWeaviateSourceKind, "endpoint", "endpoint", "endpoint required (e.g. http://localhost:8080)",
     "class", false, true},
    {"src.milvus", kMilvusSourceKind, "endpoint", "endpoint", "endpoint required", "collection", true, false},
};

}  // namespace

Result<PlanStage> compile_vector_source(const ServiceNodeArgs& args) {
  const VectorSource* source = component_row(kVectorSources, args.component_id);
  if (source == nullptr) return std::unexpected(not_in_build_error(args.component_id));
  const Json& props = args.props;
  std::optional<std::string> address = prop_non_empty_text(props, source->address_prop);
  if (!address) return service_component_refusal(args, source->address_refusal);
  TRY_ASSIGN(const std::string name, service_required_text(args, source->name_prop));
  Json settings{{"node_id", args.node.id}, {source->address_key, *address}, {source->name_prop, name}};
  settings["api_key"] = json_get_string(props, "apiKey").value_or("");
  declare_url_host(*address, source->address_prop, settings["api_key"].get_ref<const std::string&>().empty() ? "" : "apiKey");
  if (source->filtered) {
    settings["filter"] = prop_non_blank_text(props, "filter").value_or("id > 0");
    settings["output_fields"] = prop_string_list(props, "outputFields");
  }
  settings["page_size"] = service_count(props, "pageSize", 100);
  settings["max_pages"] = service_count(props, "maxPages", 100);
  if (source->with_vector) settings["with_vector"] = prop_bool(props, "withVector", false);
  return native_stage(args.common, source->kind, std::move(settings));
}

}  // namespace sorbel
