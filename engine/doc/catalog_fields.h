#pragma once
// The fields of a component's manifest: what each property of a node may hold. The catalog
// marks every field with a kind, and select fields with the values they offer; the property
// check compares node properties with these facts and the component reference prints them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

// The kinds of field the catalog uses. `Other` stands for a kind word this engine does not
// know; such a field is not checked beyond its key.
enum class FieldKind {
  Text,
  Textarea,
  Select,
  Integer,
  Number,
  Bool,
  Column,
  Columns,
  KeyValue,
  FilePath,
  SavePath,
  ConnectionRef,
  PipelineRef,
  RoutineRef,
  Expression,
  Note,
  DucklakeSnapshot,
  Aggregations,
  Casts,
  RenameColumns,
  FilterPredicate,
  SortKeys,
  Other,
};

// The catalog's word for a kind: "text", "select", "key-value", "sort-keys", ...; "other" for
// Other.
const char* field_kind_name(FieldKind kind);

// The kind a catalog word names; Other for any word that is none of them.
FieldKind field_kind_of(std::string_view word);

// When a field applies: while the field `key` holds one of `values` ("equals"), or while it is
// empty or not ("empty"). A field the form hides does not have to be set.
struct FieldCondition {
  std::string key;
  std::vector<std::string> values;  // "equals": one or several texts
  std::optional<bool> empty;        // "empty": true or false
  bool operator==(const FieldCondition&) const = default;
};

// One field of a manifest section.
struct CatalogField {
  std::string key;
  FieldKind kind = FieldKind::Other;
  std::string kind_word;  // as the catalog writes it, kept for kinds this engine does not know
  // The values a select offers, in order (option objects give their "value", plain texts
  // themselves).
  std::vector<std::string> options;
  bool allow_custom = false;  // a select that also takes values outside its options
  bool required = false;
  bool secret = false;
  // The default as text: a string as written, any other JSON value as compact JSON.
  std::optional<std::string> default_text;
  std::optional<FieldCondition> visible_when;
  bool operator==(const CatalogField&) const = default;
};

// The field described by one manifest field object; none when it has no text "key". Members of
// the wrong type read as absent.
std::optional<CatalogField> catalog_field_of(const Json& field);

// Calls `visit` with each field object of a manifest (`{"sections": [{"fields": [...]}]}`), in
// order; a manifest, section or field of another shape is passed over.
void for_each_manifest_field(const Json& manifest, const std::function<void(const Json&)>& visit);

// A JSON value as the text a default or an option compares as: a string as written, anything
// else as compact JSON.
std::string field_value_text(const Json& value);

}  // namespace sorbel
