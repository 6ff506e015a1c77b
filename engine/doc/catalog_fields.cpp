#include "engine/doc/catalog_fields.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace sorbel {

namespace {

constexpr std::array<std::pair<FieldKind, const char*>, 22> kFieldKindWords{{
    {FieldKind::Text, "text"},
    {FieldKind::Textarea, "textarea"},
    {FieldKind::Select, "select"},
    {FieldKind::Integer, "integer"},
    {FieldKind::Number, "number"},
    {FieldKind::Bool, "bool"},
    {FieldKind::Column, "column"},
    {FieldKind::Columns, "columns"},
    {FieldKind::KeyValue, "key-value"},
    {FieldKind::FilePath, "file-path"},
    {FieldKind::SavePath, "save-path"},
    {FieldKind::ConnectionRef, "connection-ref"},
    {FieldKind::PipelineRef, "pipeline-ref"},
    {FieldKind::RoutineRef, "routine-ref"},
    {FieldKind::Expression, "expression"},
    {FieldKind::Note, "note"},
    {FieldKind::DucklakeSnapshot, "ducklake-snapshot"},
    {FieldKind::Aggregations, "aggregations"},
    {FieldKind::Casts, "casts"},
    {FieldKind::RenameColumns, "rename-columns"},
    {FieldKind::FilterPredicate, "filter-predicate"},
    {FieldKind::SortKeys, "sort-keys"},
}};

const Json* member_of(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool true_member(const Json& object, const char* key) {
  const Json* v = member_of(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<FieldCondition> condition_of(const Json* when) {
  if (when == nullptr || !when->is_object()) return std::nullopt;
  const Json* key = member_of(*when, "key");
  if (key == nullptr || !key->is_string()) return std::nullopt;
  FieldCondition c;
  c.key = key->get<std::string>();
  if (const Json* equals = member_of(*when, "equals")) {
    if (equals->is_array()) {
      for (const Json& v : *equals) c.values.push_back(field_value_text(v));
    } else {
      c.values.push_back(field_value_text(*equals));
    }
  }
  if (const Json* empty = member_of(*when, "empty"); empty != nullptr && empty->is_boolean())
    c.empty = empty->get<bool>();
  if (c.values.empty() && !c.empty) return std::nullopt;
  return c;
}

}  // namespace

const char* field_kind_name(FieldKind kind) {
  for (const auto& [k, word] : kFieldKindWords)
    if (k == kind) return word;
  return "other";
}

FieldKind field_kind_of(std::string_view word) {
  for (const auto& [k, w] : kFieldKindWords)
    if (word == w) return k;
  return FieldKind::Other;
}

std::string field_value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::optional<CatalogField> catalog_field_of(const Json& field) {
  const Json* key = member_of(field, "key");
  if (key == nullptr || !key->is_string()) return std::nullopt;
  CatalogField f;
  f.key = key->get<std::string>();
  if (const Json* kind = member_of(field, "kind"); kind != nullptr && kind->is_string()) {
    f.kind_word = kind->get<std::string>();
    f.kind = field_kind_of(f.kind_word);
  }
  if (const Json* options = member_of(field, "options"); options != nullptr && options->is_array()) {
    for (const Json& option : *options) {
      if (option.is_string()) {
        f.options.push_back(option.get<std::string>());
      } else if (const Json* value = member_of(option, "value"); value != nullptr && value->is_string()) {
        f.options.push_back(value->get<std::string>());
      }
    }
  }
  f.allow_custom = true_member(field, "allowCustom");
  f.required = true_member(field, "required");
  f.secret = true_member(field, "secret");
  if (const Json* d = member_of(field, "defaultValue"); d != nullptr && !d->is_null())
    f.default_text = field_value_text(*d);
  f.visible_when = condition_of(member_of(field, "visibleWhen"));
  return f;
}

void for_each_manifest_field(const Json& manifest, const std::function<void(const Json&)>& visit) {
  if (!manifest.is_object()) return;
  auto sections = manifest.find("sections");
  if (sections == manifest.end() || !sections->is_array()) return;
  for (const Json& section : *sections) {
    if (!section.is_object()) continue;
    auto fields = section.find("fields");
    if (fields == section.end() || !fields->is_array()) continue;
    for (const Json& field : *fields) {
      if (field.is_object()) visit(field);
    }
  }
}

}  // namespace sorbel
