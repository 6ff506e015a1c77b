#pragma once
// The pipeline document: the records a pipeline file is made of, field for field in the
// order the file format lists them. Reading and writing live in doc_reader.h / doc_writer.h.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

// Highest document format version this build reads.
inline constexpr std::uint32_t kMaxFormatVersion = 1;

enum class ColumnType {
  String, Int32, Int64, Float32, Float64, Bool, Date, Timestamp, Time, Decimal, Json, Binary,
  Geometry
};
enum class ParamType { String, Integer, Number, Boolean, Date, Datetime, Secret };

struct Position {
  double x = 0;
  double y = 0;
  bool operator==(const Position&) const = default;
};

// The precision and scale a decimal column is declared with: "decimal(38,2)" in a document.
// 1 <= precision <= 38 (DuckDB's widest DECIMAL), 0 <= scale <= precision.
struct DecimalDigits {
  std::uint8_t precision = 18;
  std::uint8_t scale = 3;
  bool operator==(const DecimalDigits&) const = default;
};

// DuckDB's own DECIMAL without a width, which a bare "decimal" column has always read as.
inline constexpr DecimalDigits kBareDecimalDigits{18, 3};
inline constexpr int kMaxDecimalPrecision = 38;

struct Column {
  std::string name;
  ColumnType type = ColumnType::String;
  bool nullable = true;
  std::optional<bool> primaryKey;
  std::optional<std::string> format;
  std::vector<std::string> tags;
  // Only on a decimal column, and only when its type gave them ("decimal(38,2)"); a bare
  // "decimal" has none. Kept last so that the records' positional initialisers stay as they are.
  std::optional<DecimalDigits> decimal;
  bool operator==(const Column&) const = default;
};

struct NodeData {
  std::string label;
  std::optional<std::string> subtitle;
  std::optional<std::string> componentId;
  std::optional<JsonValue> properties;
  std::optional<std::vector<Column>> schema;
  std::optional<std::vector<JsonValue>> sampleRows;
  std::optional<bool> disabled;
  std::optional<std::string> alias;
  bool operator==(const NodeData&) const = default;
};

struct PipelineNode {
  std::string id;
  std::optional<std::string> type;
  Position position;
  NodeData data;
  bool operator==(const PipelineNode&) const = default;
};

struct EdgeData {
  std::string connectionType;
  std::optional<std::string> label;
  std::optional<std::string> condition;
  bool operator==(const EdgeData&) const = default;
};

struct PipelineEdge {
  std::string id;
  std::string source;
  std::string target;
  std::optional<std::string> sourceHandle;
  std::optional<std::string> targetHandle;
  std::optional<std::string> type;
  std::optional<EdgeData> data;
  bool operator==(const PipelineEdge&) const = default;
};

struct ParamSpec {
  ParamType type = ParamType::String;
  bool required = false;
  std::optional<std::string> default_;  // JSON key "default"
  std::vector<std::string> enum_;       // JSON key "enum"
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<std::string> pattern;
  std::optional<std::string> description;
  bool operator==(const ParamSpec&) const = default;
};

struct PipelineDoc {
  std::uint32_t formatVersion = 0;
  std::vector<PipelineNode> nodes;
  std::vector<PipelineEdge> edges;
  std::string resourcePool;
  std::map<std::string, ParamSpec> parameters;  // byte order of the names
  std::optional<std::uint64_t> maxRunSeconds;
  bool operator==(const PipelineDoc&) const = default;
};

// Lower-case JSON names of the closed vocabularies, and their inverses (nullopt when unknown).
// How every message that concerns a node names it: "{label} ({component} / {id})". A node without
// a label is named "{id} ({component})", so the id is always there.
std::string node_display_name(std::string_view label, std::string_view component, std::string_view id);
std::string node_display_name(const PipelineNode& node);

const char* column_type_name(ColumnType t);
// The type's own name, capitalised ("Int32", "Json"): how the editor and agents are shown a
// column's type beside a completion; never stored in a document.
const char* column_type_variant_name(ColumnType t);
std::optional<ColumnType> column_type_from_name(std::string_view name);

// A column's type as a document holds it: the lower-case name, or "decimal(p,s)" for a decimal
// column declared with its digits.
std::string column_type_text(const Column& column);
// The type and digits of a decimal type text: "decimal(p,s)", "decimal(p)" (scale 0) or
// "numeric(p,s)", in any letter case, blanks allowed around the words and numbers. None for a
// text of another shape; none with `error` set ("`{text}`: the precision must be ...") for one
// of this shape whose digits are not whole numbers or out of range.
struct ColumnTypeText {
  ColumnType type = ColumnType::String;
  std::optional<DecimalDigits> decimal;
};
std::optional<ColumnTypeText> decimal_type_from_text(std::string_view text, std::string* error);
// The digits a decimal column reads with: its own, or DuckDB's DECIMAL(18,3) when it gave none.
DecimalDigits decimal_digits(const Column& column);

// The column type a column of DuckDB type `type_name` carries, for every face that labels
// columns (previews, the editor's run stream, DESCRIBE columns, test-case schemas): the name is
// upper-cased, cut at its first "(" and trimmed. HUGEINT, UHUGEINT and UBIGINT are decimal, since
// int64 cannot hold their values; any name the table lacks is string.
ColumnType column_type_of_duckdb_type(std::string_view type_name);
const char* param_type_name(ParamType t);
std::optional<ParamType> param_type_from_name(std::string_view name);

// The refusal text for a document whose format version is above kMaxFormatVersion.
std::string format_version_refusal(std::uint64_t version);

// The run name of a workspace pipeline file: the file name without its last extension, decoded
// as UTF-8 with invalid bytes replaced, or "pipeline" when that is empty. The runner, the
// console and the MCP server all name a file's run by it, so that a run of one file from any
// of them takes the same lock, log folder, run history and saved-state folder; the document's
// display `name` plays no part.
std::string pipeline_file_run_name(const std::filesystem::path& file);

}  // namespace sorbel
