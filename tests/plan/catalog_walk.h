#pragma once
// The walks of the whole catalog through the node compiler (what a stage reaches, what guards
// its values): a node of any component, with properties that let most of them compile.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/doc/catalog_fields.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/readers/catalog_entries.h"

namespace sorbel::catalog_walk {

// The folder a walk compiles in, made as `folder` and the current folder while this lives (some
// compilers read the file a field names, relative to it); the earlier current folder comes back
// at the end.
class WalkFolder {
 public:
  explicit WalkFolder(std::filesystem::path folder) : before_(std::filesystem::current_path()) {
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
  }
  WalkFolder(const WalkFolder&) = delete;
  WalkFolder& operator=(const WalkFolder&) = delete;
  ~WalkFolder() { std::filesystem::current_path(before_); }

 private:
  std::filesystem::path before_;
};

inline PipelineNode walk_node(const std::string& component, Json props, bool typed) {
  PipelineNode n;
  n.id = "n1";
  n.data.label = "L";
  n.data.componentId = component;
  n.data.properties = JsonValue(std::move(props));
  if (typed) n.data.schema = std::vector<Column>{Column{"a", ColumnType::Int64}};
  return n;
}

// A value for a field the node needs, so that the node compiles and the probed field is read.
inline Json filler(const CatalogField& field) {
  if (field.default_text && !field.default_text->empty()) {
    if (field.kind == FieldKind::Integer || field.kind == FieldKind::Number || field.kind == FieldKind::Bool) {
      Json parsed = Json::parse(*field.default_text, nullptr, false);
      if (!parsed.is_discarded()) return parsed;
    }
    return *field.default_text;
  }
  switch (field.kind) {
    case FieldKind::Integer:
    case FieldKind::Number: return 1;
    case FieldKind::Bool: return false;
    case FieldKind::Select: return field.options.empty() ? Json("x") : Json(field.options.front());
    case FieldKind::Columns: return Json::array({"a"});
    case FieldKind::KeyValue: return Json::object();
    default: break;
  }
  const std::string& k = field.key;
  for (std::string_view word : {"url", "Url", "uri", "Uri", "endpoint", "Endpoint"})
    if (k.find(word) != std::string::npos) return "http://127.0.0.1:9/base";
  if (k == "host") return "127.0.0.1";
  if (k.find("ath") != std::string::npos || k.find("ile") != std::string::npos) return "filler.csv";
  return "a";
}

// `props` with every required field of `entry` it lacks filled in (filler).
inline Json with_required(const CatalogEntry& entry, Json props) {
  for (const CatalogField& field : entry.fields)
    if (field.required && !props.contains(field.key)) props[field.key] = filler(field);
  return props;
}

// The properties of a node of `entry` that compiles with most of its fields read: every required
// field and the settings most families need.
inline Json base_props(const CatalogEntry& entry) {
  return with_required(entry, Json{{"predicate", "a > 1"}, {"columns", Json::array({"a"})}, {"column", "a"},
                                   {"tableName", "t"},     {"table", "t"},                 {"leftKey", "a"},
                                   {"rightKey", "a"},      {"message", "m"},               {"query", "SELECT 1"},
                                   {"host", "127.0.0.1"},  {"database", "db"},             {"dataset", "d"}});
}

}  // namespace sorbel::catalog_walk
