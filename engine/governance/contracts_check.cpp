/*
 * Finds changes in the columns that writing nodes declare, between a base revision and the
 * workspace, and rates how far they endanger readers. check_contracts diffs the two schemas of a
 * node with column_changes, searches the documents of the asset's readers for each changed column,
 * and lets severity_of judge. Changes rated compatible are dropped there, and the reporting
 * functions rely on it: their counts, rule names and wording treat whatever is not breaking as
 * possibly breaking. Two cursor functions hand out documents one per call until they return
 * nothing.
 */
#include "engine/governance/contracts_check.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "engine/doc/doc_reader.h"
#include "engine/lineage/affected_set.h"
#include "engine/lineage/catalog_queries.h"
#include "engine/lineage/revision_pipelines.h"

namespace sorbel {

namespace {

// The result points at a document held through docs, so the list has to outlive it. The first
// entry of that name wins; null means there is none.
const Json* first_doc_named(const std::vector<NamedPipelineDoc>& docs, const std::string& name) {
  for (const NamedPipelineDoc& d : docs)
    if (d.id == name) return &*d.doc;
  return nullptr;
}

// Whether a reader's document mentions a column: a node declares a schema column of exactly
// that name, or a text inside a node's properties holds it as a whole word.
bool doc_mentions_column(const PipelineDoc& doc, const std::string& column) {
  for (const PipelineNode& node : doc.nodes) {
    if (node.data.schema)
      for (const Column& c : *node.data.schema)
        if (c.name == column) return true;
    if (node.data.properties && json_mentions_word(**node.data.properties, column)) return true;
  }
  return false;
}

// Matches columns by exact name, so a rename gives one Removed and one Added entry. Removals, type
// changes and relaxed nullability come first, in base order, then additions in head order. One
// column can give two entries when both its type and its nullability changed.
std::vector<ColumnChange> column_changes(const std::vector<Column>& base,
                                         const std::vector<Column>& head) {
  // Two decimals: wider where neither the integer digits nor the scale shrink.
  const auto decimal_widening = [](const Column& from, const Column& to) {
    // Integer digits are precision minus scale. From (10,2) to (12,4) keeps 8 of them and adds
    // scale, so it is wider. From (10,2) to (10,4) leaves 6, and 12345678.90 no longer fits.
    const DecimalDigits a = decimal_digits(from), b = decimal_digits(to);
    return b.scale >= a.scale && b.precision - b.scale >= a.precision - a.scale;
  };
  std::vector<ColumnChange> out;
  const auto find = [](const std::vector<Column>& list, const std::string& name) {
    return std::find_if(list.begin(), list.end(), [&](const Column& c) { return c.name == name; });
  };
  for (const Column& before : base) {
    auto after = find(head, before.name);
    if (after == head.end()) {
      out.push_back({.kind = ColumnChangeKind::Removed, .column = before.name});
      continue;
    }
    // Comparing the texts too catches a change inside one type, such as new decimal digits.
    // is_widening looks at the types alone and answers false for equal ones, so that case goes to
    // decimal_widening.
    if (after->type != before.type || column_type_text(*after) != column_type_text(before))
      out.push_back({.kind = ColumnChangeKind::TypeChanged,
                     .column = before.name,
                     .from = column_type_text(before),
                     .to = column_type_text(*after),
                     .widening = after->type == before.type ? decimal_widening(before, *after)
                                                            : is_widening(before.type, after->type)});
    // Only loosening is recorded. A column that stops being nullable gives no entry, since a
    // reader prepared for nulls still works without them.
    if (after->nullable && !before.nullable)
      out.push_back({.kind = ColumnChangeKind::NullabilityRelaxed, .column = before.name});
  }
  for (const Column& after : head)
    if (find(base, after.name) == base.end())
      out.push_back(
          {.kind = ColumnChangeKind::Added, .column = after.name, .nullable = after.nullable});
  return out;
}

// read tells whether at least one reading pipeline mentions the column. A removal or a narrowing
// type change without such a reader is still reported, one step milder. Relaxed nullability sits a
// step lower throughout: potentially breaking when read, compatible when not.
ChangeSeverity severity_of(const ColumnChange& change, bool read) {
  switch (change.kind) {
    case ColumnChangeKind::Added:
      return ChangeSeverity::Compatible;
    case ColumnChangeKind::Removed:
      return read ? ChangeSeverity::Breaking : ChangeSeverity::PotentiallyBreaking;
    case ColumnChangeKind::TypeChanged:
      if (change.widening) return ChangeSeverity::Compatible;
      return read ? ChangeSeverity::Breaking : ChangeSeverity::PotentiallyBreaking;
    case ColumnChangeKind::NullabilityRelaxed:
      return read ? ChangeSeverity::PotentiallyBreaking : ChangeSeverity::Compatible;
  }
  return ChangeSeverity::Compatible;
}

Json contract_change_value(const ContractChange& c) {
  Json out = Json::object();
  out["asset"] = c.asset;
  out["change"] = column_change_kind_name(c.change.kind);
  out["column"] = c.change.column;
  switch (c.change.kind) {
    case ColumnChangeKind::Added:
      out["nullable"] = c.change.nullable;
      break;
    case ColumnChangeKind::TypeChanged:
      out["from"] = c.change.from;
      out["to"] = c.change.to;
      out["widening"] = c.change.widening;
      break;
    case ColumnChangeKind::Removed:
    case ColumnChangeKind::NullabilityRelaxed:
      break;
  }
  out["severity"] = change_severity_name(c.severity);
  Json affected = Json::array();
  for (const std::string& a : c.affected) affected.push_back(a);
  out["affected"] = std::move(affected);
  // affected is written even when empty, but revalidate only when it has entries, so whoever reads
  // the JSON must take a missing revalidate as an empty list.
  if (!c.revalidate.empty()) {
    Json revalidate = Json::array();
    for (const std::string& r : c.revalidate) revalidate.push_back(r);
    out["revalidate"] = std::move(revalidate);
  }
  return out;
}

std::size_t breaking_count(const std::vector<ContractChange>& changes) {
  return static_cast<std::size_t>(std::count_if(
      changes.begin(), changes.end(),
      [](const ContractChange& c) { return c.severity == ChangeSeverity::Breaking; }));
}

}  // namespace

// These words go into the JSON report through contract_change_value, so renaming one changes what
// readers of that report see.
const char* column_change_kind_name(ColumnChangeKind kind) {
  switch (kind) {
    case ColumnChangeKind::Added: return "added";
    case ColumnChangeKind::Removed: return "removed";
    case ColumnChangeKind::TypeChanged: return "typeChanged";
    case ColumnChangeKind::NullabilityRelaxed: return "nullabilityRelaxed";
  }
  return "added";
}

const char* change_severity_name(ChangeSeverity severity) {
  switch (severity) {
    case ChangeSeverity::Compatible: return "compatible";
    case ChangeSeverity::PotentiallyBreaking: return "potentiallyBreaking";
    case ChangeSeverity::Breaking: return "breaking";
  }
  return "compatible";
}

bool is_widening(ColumnType from, ColumnType to) {
  using T = ColumnType;
  switch (from) {
    // Float64 holds every 32-bit integer exactly. Float32 has only 24 significant bits, so
    // 16777217 would turn into 16777216, and it is not listed.
    case T::Int32: return to == T::String || to == T::Int64 || to == T::Float64 || to == T::Decimal;
    // Float64 is absent because it is exact for all integers only up to 2^53: 9007199254740993
    // would become 9007199254740992.
    case T::Int64: return to == T::String || to == T::Decimal;
    case T::Float32: return to == T::String || to == T::Float64;
    case T::Float64:
    case T::Bool:
    case T::Timestamp:
    case T::Time:
    case T::Decimal: return to == T::String;
    case T::Date: return to == T::String || to == T::Timestamp;
    case T::String:
    case T::Json:
    case T::Binary:
    case T::Geometry: return false;
  }
  return false;
}

// The first node with the id decides: if its data or schema is missing or unreadable, no later
// node of the same id is tried. An empty optional means the schema is unknown, which differs from
// a schema without columns; check_contracts skips the node instead of reporting all its columns as
// added or removed.
std::optional<std::vector<Column>> node_schema_from_doc(const Json& document,
                                                        std::string_view node_id) {
  if (!document.is_object()) return std::nullopt;
  auto nodes = document.find("nodes");
  if (nodes == document.end() || !nodes->is_array()) return std::nullopt;
  for (const Json& node : *nodes) {
    if (!node.is_object()) continue;
    auto id = node.find("id");
    if (id == node.end() || !id->is_string() || id->get_ref<const std::string&>() != node_id)
      continue;
    auto data = node.find("data");
    if (data == node.end() || !data->is_object()) return std::nullopt;
    auto schema = data->find("schema");
    if (schema == data->end()) return std::nullopt;
    auto columns = columns_from_value(*schema);
    if (!columns) return std::nullopt;
    return std::move(*columns);
  }
  return std::nullopt;
}

// Removing column total from asset orders, read by daily and weekly, gives "orders removes total,
// read by daily, weekly". The line carries no line break, so it can serve both as a finding's
// message and as a row of contracts_text.
std::string contract_change_text(const ContractChange& change) {
  const ColumnChange& c = change.change;
  std::string wording;
  switch (c.kind) {
    case ColumnChangeKind::Added: wording = fmt::format("adds {}", c.column); break;
    case ColumnChangeKind::Removed: wording = fmt::format("removes {}", c.column); break;
    case ColumnChangeKind::TypeChanged:
      wording = fmt::format("changes {} from {} to {}", c.column, c.from, c.to);
      break;
    case ColumnChangeKind::NullabilityRelaxed:
      wording = fmt::format("lets {} be null", c.column);
      break;
  }
  std::string line =
      change.affected.empty()
          ? fmt::format("{} {}, and nothing in this workspace reads it", change.asset, wording)
          : fmt::format("{} {}, read by {}", change.asset, wording,
                        fmt::join(change.affected, ", "));
  if (!change.revalidate.empty())
    line += fmt::format("; revalidate {} (downstream, no column lineage to prove it either way)",
                        fmt::join(change.revalidate, ", "));
  return line;
}

std::optional<NamedTypedDoc> parse_pipeline_docs(ParsedDocCursor& cursor) {
  while (!cursor.docs.empty()) {
    const NamedPipelineDoc& next = cursor.docs.front();
    // Shrinking the view before parsing guarantees progress: a document that does not read is
    // passed over, not tried again. next stays valid, because the span only views the list and the
    // element itself does not move.
    cursor.docs = cursor.docs.subspan(1);
    auto doc = pipeline_doc_from_value(*next.doc);
    if (doc) return NamedTypedDoc{next.id, std::move(*doc)};
  }
  return std::nullopt;
}

// Advances through the asset's read touches and pairs the next usable one with its parsed
// document. Touches whose pipeline has no parsed document are skipped.
std::optional<NamedTypedDoc> reader_pipeline_docs(ReaderDocCursor& cursor) {
  while (!cursor.reads.empty()) {
    const Touch& read = *cursor.reads.front();
    cursor.reads = cursor.reads.subspan(1);
    // A pipeline that reads back the asset it writes does not count as its own reader. With a null
    // writer nobody is left out.
    if (cursor.writer && read.pipelineId == cursor.writer->pipelineId) continue;
    auto doc = std::find_if(cursor.docs.begin(), cursor.docs.end(),
                            [&](const NamedTypedDoc& d) { return d.name == read.pipelineId; });
    if (doc == cursor.docs.end()) continue;
    return NamedTypedDoc{read.pipelineId, doc->doc};
  }
  return std::nullopt;
}

std::expected<std::vector<ContractChange>, std::string> check_contracts(
    const std::filesystem::path& workspace, const std::string& base) {
  auto base_docs = list_pipelines_at_revision(workspace, base);
  if (!base_docs) return std::unexpected(base_docs.error());
  const std::vector<NamedPipelineDoc> head_docs = load_workspace_pipeline_docs(workspace);
  const Catalog head = node_asset_touches(head_docs);
  // Parsed once ahead of the loop, because each writing touch searches this list for its readers.
  std::vector<NamedTypedDoc> parsed;
  ParsedDocCursor parsing{head_docs};
  while (auto doc = parse_pipeline_docs(parsing)) parsed.push_back(std::move(*doc));

  std::vector<ContractChange> found;
  for (const Touch& touch : head.touches) {
    if (touch.direction != TouchDirection::Write) continue;
    const Json* head_doc = first_doc_named(head_docs, touch.pipelineId);
    const Json* base_doc = first_doc_named(*base_docs, touch.pipelineId);
    // A comparison needs both sides; a pipeline that is new since the base revision has no earlier
    // columns to break.
    if (!head_doc || !base_doc) continue;
    const auto before = node_schema_from_doc(*base_doc, touch.nodeId);
    const auto after = node_schema_from_doc(*head_doc, touch.nodeId);
    if (!before || !after) continue;

    const std::vector<const Touch*> reads = asset_reader_touches(head.touches, touch.asset);
    std::vector<NamedTypedDoc> readers;
    ReaderDocCursor reading{reads, &touch, parsed};
    while (auto reader = reader_pipeline_docs(reading)) readers.push_back(std::move(*reader));

    std::vector<std::string> downstream;
    // Keeps pipelines two or more steps away and leaves out the writer itself, in case the graph
    // leads back to it.
    for (const Reached& r : catalog_impact(head, touch.asset).pipelines)
      if (r.depth >= 2 && r.id != touch.pipelineId) downstream.push_back(r.id);

    for (ColumnChange& change : column_changes(*before, *after)) {
      ContractChange c;
      c.asset = touch.asset;
      for (const NamedTypedDoc& reader : readers)
        if (!change.column.empty() && doc_mentions_column(reader.doc, change.column))
          c.affected.push_back(reader.name);
      // A direct reader is left out even when it does not mention the column, since its document
      // was already searched. The remaining names are advice only: severity below depends on
      // affected alone.
      for (const std::string& d : downstream)
        if (std::none_of(readers.begin(), readers.end(),
                         [&](const NamedTypedDoc& r) { return r.name == d; }))
          c.revalidate.push_back(d);
      // Has to run before the next line, which moves the contents out of change.
      c.severity = severity_of(change, !c.affected.empty());
      c.change = std::move(change);
      // This filter sets the rule for the whole list: an entry is either breaking or potentially
      // breaking.
      if (c.severity != ChangeSeverity::Compatible) found.push_back(std::move(c));
    }
  }
  return found;
}

std::vector<ReportFinding> contract_findings(const std::vector<ContractChange>& changes) {
  std::vector<ReportFinding> findings;
  for (const ContractChange& c : changes)
    findings.push_back({c.asset,
                        c.severity == ChangeSeverity::Breaking ? "contract-breaking"
                                                               : "contract-potentially-breaking",
                        false, contract_change_text(c), c.change.column, {}, {}});
  return findings;
}

Json contracts_report_extra(const std::string& base, const std::vector<ContractChange>& changes) {
  const std::size_t breaking = breaking_count(changes);
  Json extra = Json::object();
  extra["base"] = base;
  extra["breaking"] = breaking;
  // A plain difference is enough as long as the list holds no compatible entries: 5 changes with 2
  // breaking leave 3.
  extra["potentiallyBreaking"] = changes.size() - breaking;
  Json list = Json::array();
  for (const ContractChange& c : changes) list.push_back(contract_change_value(c));
  extra["changes"] = std::move(list);
  return extra;
}

std::string contracts_text(const std::string& base, const std::vector<ContractChange>& changes) {
  if (changes.empty()) return fmt::format("no breaking changes against {}\n", base);
  std::string out;
  for (const ContractChange& c : changes)
    out += fmt::format("{:<22} {}\n",
                       c.severity == ChangeSeverity::Breaking ? "breaking" : "possibly breaking",
                       contract_change_text(c));
  const std::size_t breaking = breaking_count(changes);
  out += fmt::format("\n{} breaking, {} possibly breaking, against {}\n", breaking,
                     changes.size() - breaking, base);
  return out;
}

std::string contracts_output(CheckReportFormat format, const std::string& base,
                             const std::vector<ContractChange>& changes) {
  // Text has to be answered here, since write_check_report returns an empty string for it.
  if (format == CheckReportFormat::Text) return contracts_text(base, changes);
  // The extra members are built for JSON alone; JUnit and SARIF carry the changes through the
  // findings.
  const Json extra = format == CheckReportFormat::Json ? contracts_report_extra(base, changes) : Json();
  return write_check_report(format, "contracts", contract_findings(changes), extra);
}

// With 0 breaking and 3 possibly breaking changes the check passes by default and fails under
// strict. One breaking change fails it either way, and an empty list passes.
bool contracts_check_fails(const std::vector<ContractChange>& changes, bool strict) {
  return breaking_count(changes) > 0 || (strict && !changes.empty());
}

}  // namespace sorbel
