#pragma once
// Column contracts of the nodes that write catalog assets: how their declared schemas changed
// since a git revision, and which pipelines that read those assets a change can break. The
// head side is the workspace's pipeline files on disk; the base side is read through git
// without checking anything out. Nothing is written.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/governance/check_report_format.h"
#include "engine/lineage/asset_catalog.h"
#include "engine/records/report_writers.h"
#include "engine/lineage/workspace_scan.h"

namespace sorbel {

enum class ColumnChangeKind { Added, Removed, TypeChanged, NullabilityRelaxed };

// One difference in one column. `nullable` means something for Added (the new column's),
// `from`, `to` and `widening` for TypeChanged.
struct ColumnChange {
  ColumnChangeKind kind = ColumnChangeKind::Added;
  std::string column;
  bool nullable = false;
  std::string from;
  std::string to;
  bool widening = false;
  bool operator==(const ColumnChange&) const = default;
};

enum class ChangeSeverity { Compatible = 0, PotentiallyBreaking = 1, Breaking = 2 };

struct ContractChange {
  std::string asset;  // the asset the changed node writes
  ColumnChange change;
  ChangeSeverity severity = ChangeSeverity::Compatible;
  std::vector<std::string> affected;    // readers that mention the column
  std::vector<std::string> revalidate;  // further downstream pipelines, no column lineage
  bool operator==(const ContractChange&) const = default;
};

// "added", "removed", "typeChanged", "nullabilityRelaxed".
const char* column_change_kind_name(ColumnChangeKind kind);
// "compatible", "potentiallyBreaking", "breaking".
const char* change_severity_name(ChangeSeverity severity);

// Whether a column type change from `from` to `to` loses nothing (int32 to int64, date to
// timestamp, anything but json, binary and geometry to string, ...).
bool is_widening(ColumnType from, ColumnType to);

// The declared schema of the first node whose `id` is the text `node_id`: none when `nodes`
// is no array, there is no such node, it has no `data.schema`, or the schema does not read as
// a list of columns.
std::optional<std::vector<Column>> node_schema_from_doc(const Json& document,
                                                        std::string_view node_id);

// One line, no line break: "{asset} {wording}, read by {affected, ...}" or "{asset}
// {wording}, and nothing in this workspace reads it", then "; revalidate {...} (downstream, no
// column lineage to prove it either way)" when there is anything to revalidate. The wording is
// "adds {}", "removes {}", "changes {} from {} to {}" or "lets {} be null".
std::string contract_change_text(const ContractChange& change);

// A pipeline document parsed into its typed form, under its name.
struct NamedTypedDoc {
  std::string name;
  PipelineDoc doc;
};

// The pairs whose document reads as a PipelineDoc, in order, each a copy; the rest are passed
// over without a message.
struct ParsedDocCursor {
  std::span<const NamedPipelineDoc> docs;
};
std::optional<NamedTypedDoc> parse_pipeline_docs(ParsedDocCursor& cursor);

// The read touches of one asset, the write touch being checked, and the parsed documents.
struct ReaderDocCursor {
  std::span<const Touch* const> reads;
  const Touch* writer = nullptr;
  std::span<const NamedTypedDoc> docs;
};
// For the next read touch of another pipeline than the writer's that has a parsed document:
// (the touch's pipeline id, a copy of the first document of that name). A pipeline reading the
// asset from several nodes comes once per read touch.
std::optional<NamedTypedDoc> reader_pipeline_docs(ReaderDocCursor& cursor);

// The changes since `base` that are not compatible, in the order found: for every write touch
// of the head catalog whose node declares a schema on both sides. Errors: the revision cannot
// be read (list_pipelines_at_revision's text).
std::expected<std::vector<ContractChange>, std::string> check_contracts(
    const std::filesystem::path& workspace, const std::string& base);

// One failed finding per change: the asset as the file, "contract-breaking" or
// "contract-potentially-breaking", contract_change_text as the message, the column as the
// node.
std::vector<ReportFinding> contract_findings(const std::vector<ContractChange>& changes);

// The extra members of the JSON report: base, breaking, potentiallyBreaking, changes.
Json contracts_report_extra(const std::string& base, const std::vector<ContractChange>& changes);

// The text report: "no breaking changes against {base}\n", or a line per change ("breaking" or
// "possibly breaking" padded to 22, then its text) and "\n{} breaking, {} possibly breaking,
// against {}\n".
std::string contracts_text(const std::string& base, const std::vector<ContractChange>& changes);

// The command's whole answer in `format`: contracts_text, or the report of contract_findings
// (the JSON one with contracts_report_extra merged in) under the command name "contracts".
std::string contracts_output(CheckReportFormat format, const std::string& base,
                             const std::vector<ContractChange>& changes);

// Whether the check fails: any breaking change, or with `strict` any reported change at all.
bool contracts_check_fails(const std::vector<ContractChange>& changes, bool strict);

}  // namespace sorbel
