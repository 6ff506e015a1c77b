#pragma once
// XML Schema sets as a source of columns: the root schema and every document it pulls in
// (import, include, redefine), bounded in depth, count and size, kept inside the root's folder
// when local and off the network; then the columns of the element a row path names.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/doc/pipeline_doc.h"

namespace sorbel {

struct XsdLoadContext {
  bool rootIsRemote = false;
  std::string rootFolder;  // the root location before its last "/", "." without one, empty when remote
  // Every document pulled in besides the root, in load order: (location, text).
  std::vector<std::pair<std::string, std::string>> documents;
};

struct XsdField {
  std::string name;
  std::optional<std::string> typeName;
  bool repeated = false;
  bool optional = false;
  bool operator==(const XsdField&) const = default;
};

struct XsdAttribute {
  std::string name;
  std::optional<std::string> typeName;
  bool nullable = true;
  bool operator==(const XsdAttribute&) const = default;
};

struct XsdComplexType {
  std::vector<XsdField> fields;
  std::vector<XsdAttribute> attributes;
  bool operator==(const XsdComplexType&) const = default;
};

struct XsdSchemaSet {
  std::map<std::string, std::optional<std::string>> elements;
  std::map<std::string, XsdComplexType> complexTypes;
  std::map<std::string, std::optional<std::string>> simpleTypes;
};

struct XsdColumns {
  std::vector<Column> columns;
  std::vector<std::string> pulledIn;
};

inline constexpr std::size_t kXsdMaxChain = 16;
inline constexpr std::size_t kXsdMaxDocuments = 64;
inline constexpr std::size_t kXsdMaxTotalBytes = 8u << 20;

// Loads the set rooted at `root_text` (already read from `root_location`, backslashes turned
// into "/") and derives the columns of the element `row_path` names. Every error text begins
// with "xsd: " and names the chain by which the failing document was reached.
std::expected<XsdColumns, std::string> load_xsd_schema_set(std::string_view root_text, std::string_view row_path,
                                                           std::string_view root_location, XsdLoadContext& context);

std::string_view xsd_local_name(std::string_view name);
// `reference` resolved against the URL `base`; none when no location can be formed.
std::optional<std::string> join_schema_url(std::string_view base, std::string_view reference);
std::string normalize_schema_path(std::string_view path);

// Remembers `fingerprint` for `location`; failures are ignored.
void record_xsd_contract(const std::filesystem::path& workspace, std::string_view location, std::string_view fingerprint);

// Columns of the row type (the second phase of load_xsd_schema_set).
std::expected<std::vector<Column>, std::string> derive_xsd_columns(const XsdSchemaSet& set, std::string_view row_path);
const XsdComplexType* xsd_element_complex_type(const XsdSchemaSet& set, std::string_view element);
const XsdComplexType* xsd_field_complex_type(const XsdSchemaSet& set, const XsdField& field);
std::optional<ColumnType> resolve_xsd_simple_type(const XsdSchemaSet& set, std::string_view type_name);
std::optional<ColumnType> xsd_builtin_column_type(std::string_view type_name);

// A text in double quotes with backslash escapes, as the messages show names.
std::string xsd_quoted(std::string_view text);

}  // namespace sorbel
