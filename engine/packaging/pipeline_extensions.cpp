#include "engine/packaging/pipeline_extensions.h"

#include "engine/plan/layers/extension_route.h"


#include <nlohmann/json.hpp>
#include <utility>

#include "engine/readers/catalog_entries.h"

namespace sorbel {
namespace {

struct ExtensionOfComponent {
  std::string_view id;
  std::string_view extension;
};

constexpr ExtensionOfComponent kComponentExtensions[] = {
    ExtensionOfComponent{"src.excel", "excel"},          {"snk.excel", "excel"},
    {"src.iceberg", "iceberg"},                          {"snk.iceberg", "iceberg"},
    {"src.delta", "delta"},                              {"src.spatial", "spatial"},
    {"snk.spatial", "spatial"},                          {"xf.join.spatial", "spatial"},
    {"xf.geo.distance", "spatial"},                      {"xf.geo.length", "spatial"},
    {"xf.geo.perimeter", "spatial"},                     {"xf.geo.area", "spatial"},
    {"xf.geo.buffer", "spatial"},                        {"xf.geo.intersects", "spatial"},
    {"xf.geo.flip", "spatial"},                          {"xf.ai.vector_search", "vss"},
    {"xf.ai.text_search", "fts"},                        {"xf.ip.parse", "inet"},
    {"src.sqlite", "sqlite_scanner"},                    {"snk.sqlite", "sqlite_scanner"},
    {"src.ducklake", "ducklake"},                        {"snk.ducklake", "ducklake"},
    {"src.quack", "quack"},                              {"snk.quack", "quack"},
    {"src.json", "json"},                                {"snk.json", "json"},
    {"src.jsonl", "json"},                               {"snk.jsonl", "json"},
    {"src.parquet", "parquet"},                          {"snk.parquet", "parquet"},
};

constexpr ExtensionOfComponent kConnectorWordExtensions[] = {
    ExtensionOfComponent{"postgres", "postgres_scanner"}, {"cockroach", "postgres_scanner"},
    {"redshift", "postgres_scanner"},                     {"pgvector", "postgres_scanner"},
    {"mysql", "mysql_scanner"},                           {"mariadb", "mysql_scanner"},
    {"s3", "httpfs"},                                     {"gcs", "httpfs"},
    {"http", "httpfs"},                                   {"https", "httpfs"},
    {"minio", "httpfs"},                                  {"r2", "httpfs"},
    {"b2", "httpfs"},                                     {"azureblob", "httpfs"},
};

// Names DuckDB's LOAD accepts for an extension whose file carries another name: setup SQL says
// "LOAD postgres", the extension folder holds postgres_scanner.duckdb_extension.
constexpr ExtensionOfComponent kExtensionAliases[] = {
    {"postgres", "postgres_scanner"}, {"mysql", "mysql_scanner"}, {"sqlite", "sqlite_scanner"},
    {"sqlite3", "sqlite_scanner"},    {"http", "httpfs"},         {"https", "httpfs"},
    {"s3", "httpfs"},                 {"md", "motherduck"},
};

std::string extension_file_name(std::string name) {
  for (const auto& alias : kExtensionAliases)
    if (alias.id == name) return std::string(alias.extension);
  return name;
}

}  // namespace

std::string_view component_extension(std::string_view component_id) {
  for (const auto& row : kComponentExtensions)
    if (row.id == component_id) return row.extension;
  std::string_view word = component_id;
  if (word.starts_with("src.")) {
    word.remove_prefix(4);
  } else if (word.starts_with("snk.")) {
    word.remove_prefix(4);
  }
  for (const auto& row : kConnectorWordExtensions)
    if (row.id == word) return row.extension;
  return {};
}

namespace {

void add_node_extensions(const PipelineNode& node, std::set<std::string>& names) {
  const std::string id = node.data.componentId.value_or("");
  if (auto table = component_extension(id); !table.empty()) names.emplace(table);
  const Json properties = node.data.properties ? node.data.properties->get() : Json();
  for (auto& name : load_extensions_of(id, properties)) names.insert(extension_file_name(std::move(name)));
}

}  // namespace

std::set<std::string> pipeline_extensions(const PipelineDoc& doc) {
  std::set<std::string> names;
  for (const auto& node : doc.nodes) add_node_extensions(node, names);
  return names;
}

std::set<std::string> extensions_without_layer(const PipelineDoc& doc) {
  std::set<std::string> names;
  for (const auto& node : doc.nodes)
    if (!has_extension_layer(node.data.componentId.value_or(""))) add_node_extensions(node, names);
  return names;
}

}  // namespace sorbel
