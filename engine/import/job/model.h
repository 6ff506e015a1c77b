#pragma once
// The legacy job model: what the job reader takes out of one Talend job file (components,
// connections, context values, subjob starts), the imported job it builds from them, and the
// findings (ImportIssue) that every conversion step appends for a person to look at.
//
// Plain data shared by every step of the import; the steps themselves live in their own files.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/doc/pipeline_doc.h"

namespace sorbel {

// One row of a TABLE parameter: elementRef (a column of the parameter table, such as
// "SCHEMA_COLUMN") to its value text.
using TalendTableRow = std::map<std::string, std::string>;

// An entry of a mapper input table or var table: (name, expression).
struct MapperEntry {
  std::string name;
  std::string expression;
  bool operator==(const MapperEntry&) const = default;
};

// An entry of a mapper output table: (name, expression, type).
struct MapperOutputEntry {
  std::string name;
  std::string expression;
  std::string type;
  bool operator==(const MapperOutputEntry&) const = default;
};

struct MapperInputTable {
  std::string name;  // empty when the file gives none
  bool innerJoin = false;
  std::vector<MapperEntry> entries;
  // Which lookup rows of a key the job uses, as written (UNIQUE_MATCH, FIRST_MATCH,
  // ALL_MATCHES, ALL_ROWS, ...); empty when the file gives none.
  std::string matchingMode;
  // The Java condition of the table's active expression filter (the rows it lets in); empty
  // when the filter is off or blank.
  std::string filter = {};
  bool operator==(const MapperInputTable&) const = default;
};

struct MapperOutputTable {
  std::string name;
  std::vector<MapperOutputEntry> entries;
  // The rows the output catches instead of the joined rows that pass its filter: the rows no
  // other output took (reject="true"), the main rows an inner-join lookup found no match for
  // (rejectInnerJoin="true"), or the rows whose expressions failed (isErrorRejectTable="true").
  bool reject = false;
  bool rejectInnerJoin = false;
  bool errorReject = false;
  bool operator==(const MapperOutputTable&) const = default;
};

// An active output filter of a mapper: (output table name, filter expression as written).
struct MapperOutputFilter {
  std::string table;
  std::string expression;
  bool operator==(const MapperOutputFilter&) const = default;
};

// A column of a component's metadata: (name, legacy type word such as "id_String") and, for a
// date, its Java date pattern as written (usually a quoted literal: "\"dd-MM-yyyy\""); empty
// when the column has none.
struct TalendColumn {
  std::string name;
  std::string type;
  std::string pattern;
  bool operator==(const TalendColumn&) const = default;
};

// (length, precision) of a decimal column.
struct DecimalSize {
  std::uint32_t length = 0;
  std::uint32_t precision = 0;
  bool operator==(const DecimalSize&) const = default;
};

// One node or jobletNodes element of a job file.
struct TalendComponent {
  std::string componentName;
  // The UNIQUE_NAME parameter; a component without one is named componentName + "_" + its
  // 1-based position once the whole file is read.
  std::string uniqueName;
  // The name of the job the component belongs to, which its Java values read as jobName; set
  // by the job import, empty when the component is read on its own.
  std::string jobName;
  std::map<std::string, std::string> params;  // later parameters of one name replace earlier
  std::map<std::string, std::vector<TalendTableRow>> tables;  // TABLE parameters only
  std::vector<TalendColumn> columns;
  std::vector<std::string> columnNames;  // the names of `columns`, same order
  std::map<std::string, DecimalSize> decimalSizes;
  double x = 0;
  double y = 0;

  // Mapper (tMap) data; empty for every other component.
  std::vector<MapperInputTable> inputTables;
  std::vector<MapperEntry> varEntries;
  std::vector<MapperOutputTable> outputTables;
  std::vector<MapperOutputEntry> outputEntries;  // every output table's entries, file order
  std::vector<MapperOutputFilter> outputFilters;
  // Column types the expression translators see: "table.entry" (a later entry replaces the
  // type) and the bare entry name (the first entry of that name keeps its type).
  std::map<std::string, std::string> mapperSchema;

  bool operator==(const TalendComponent&) const = default;
};

// One connection element of a job file.
struct TalendConnection {
  std::string source;
  std::string target;
  std::optional<std::string> connectorName;
  std::optional<std::string> label;
  bool operator==(const TalendConnection&) const = default;
};

// Everything the reader takes out of one job file, in file order.
struct TalendJobModel {
  std::vector<TalendComponent> components;
  std::vector<TalendConnection> connections;
  // Context parameter name to value text, exactly as written (encrypted values included); the
  // first definition of a name wins, so several contexts yield the first context's values.
  std::map<std::string, std::string> contexts;
  // The legacy type of each of those parameters as written ("id_String", "id_Password"...),
  // from the same definition; empty when the file gives none.
  std::map<std::string, std::string> contextTypes;
  std::vector<std::string> subjobStarts;  // UNIQUE_NAME values inside subjob elements
  bool operator==(const TalendJobModel&) const = default;
};

// A finding of the import: one point of a converted job that a person has to look at. The
// alternatives are listed in their fixed tag order (0 to 10); the first field of each is the id
// of the node concerned. Nothing in an issue stops the conversion.
struct ImportIssue {
  struct Unmapped {  // 0
    std::string node;
    std::string component;  // the legacy component name
    bool operator==(const Unmapped&) const = default;
  };
  struct Repository {  // 1
    std::string node;
    std::string detail;  // the component name, or a reason
    bool operator==(const Repository&) const = default;
  };
  struct EncryptedValue {  // 2
    std::string node;
    std::string what;         // the parameter or property
    std::string placeholder;  // the "${ENV:...}" text naming the environment variable
    bool operator==(const EncryptedValue&) const = default;
  };
  struct UntranslatedColumn {  // 3
    std::string node;
    std::string column;
    std::string expression;
    bool operator==(const UntranslatedColumn&) const = default;
  };
  struct ReturnsRows {  // 4
    std::string node;
    bool operator==(const ReturnsRows&) const = default;
  };
  struct JavaBody {  // 5
    std::string node;
    bool onlyPrints = false;
    bool operator==(const JavaBody&) const = default;
  };
  struct SetsFromRow {  // 6
    std::string node;
    std::vector<std::string> names;
    bool operator==(const SetsFromRow&) const = default;
  };
  struct WriteAction {  // 7
    std::string node;
    std::string action;
    std::string mode;
    bool operator==(const WriteAction&) const = default;
  };
  struct DatabaseChange {  // 8
    std::string node;
    std::string statement;  // the statement word, such as DELETE
    bool operator==(const DatabaseChange&) const = default;
  };
  struct UnlabelledLink {  // 9
    std::string node;
    std::string target;
    std::vector<std::string> outputs;  // the mapper's output node ids
    bool operator==(const UnlabelledLink&) const = default;
  };
  // A finding that fits none of the variants above (a password written in clear text, a loop
  // left in its job, a loop bound that is no number): the step that finds it writes the whole
  // sentence after the node id. Rendering: "{}: {}" (node, text).
  struct Note {  // 10
    std::string node;
    std::string text;
    bool operator==(const Note&) const = default;
  };

  using Variant = std::variant<Unmapped, Repository, EncryptedValue, UntranslatedColumn, ReturnsRows, JavaBody,
                               SetsFromRow, WriteAction, DatabaseChange, UnlabelledLink, Note>;
  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, ImportIssue>)
  ImportIssue(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: an alternative stands for its issue

  // The tag, 0 to 10, in the order above.
  std::size_t tag() const { return value.index(); }
  // The id of the node concerned.
  const std::string& node() const {
    return std::visit([](const auto& v) -> const std::string& { return v.node; }, value);
  }
  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  V* as() {
    return std::get_if<V>(&value);
  }

  bool operator==(const ImportIssue&) const = default;
};

// The result of importing one job file.
struct TalendJob {
  std::string name;  // the job name the import command chose
  std::vector<PipelineNode> nodes;
  std::vector<PipelineEdge> edges;
  std::vector<ImportIssue> issues;  // in the order the steps found them
  // Iterate-loop bodies split off as child jobs, written beside the job; nested bodies are
  // already flattened into this list.
  std::vector<TalendJob> bodies;
  // componentName to the number of components of the file with that name, mapped or not.
  std::map<std::string, std::size_t> componentCounts;
  // The job's context variables as the document's parameters, their defaults the job's values
  // (context_parameters); the loop bodies declare the same.
  std::map<std::string, ParamSpec> parameters;

  bool operator==(const TalendJob&) const = default;
};

}  // namespace sorbel
