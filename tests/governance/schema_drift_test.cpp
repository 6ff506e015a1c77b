// The drift report over a stand-in probe: statuses, counters, the comparison rules and which
// sources are probed at all. The real probe on real files is exercised end to end by the drift
// and review commands.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/governance/schema_drift.h"
#include "tests/support/columns.h"
#include "tests/support/json_literal.h"
#include "tests/support/pipeline_fixtures.h"

namespace sorbel {
namespace {

using testing_util::col;
using testing_util::J;
using testing_util::make_node;

// Builds a node whose declared schema may be absent (nullopt) or present but empty. The two are
// different inputs, and the status test passes both to show that they are reported alike.
PipelineNode drift_node(std::string id, std::string component, std::optional<std::vector<Column>> schema) {
  PipelineNode n = make_node(std::move(id), std::move(component), J(R"({"path": "x"})"));
  n.data.schema = std::move(schema);
  return n;
}

// Answers every probe from a table keyed by source kind and records what it was asked.
struct FakeProbe {
  // Each entry holds either live columns or an error, so a test can choose per source kind whether
  // the probe succeeds. Lookups do not consume an entry, so several nodes of one kind get the same
  // answer.
  std::map<std::string, Result<std::vector<Column>>> answers;
  // Kinds in call order, repeats included. It is filled before the lookup, so a kind with no
  // answer is recorded as well.
  std::vector<std::string> asked;
  // The returned function captures this, so the FakeProbe must outlive it and stay at the same
  // address. That is also how a test can read asked after the report is built.
  SourceSchemaProbe fn() {
    return [this](std::string_view kind, const Json&) -> Result<std::vector<Column>> {
      asked.emplace_back(kind);
      auto it = answers.find(std::string(kind));
      // A kind missing from the table gives a query error, the same kind of error that the status
      // test sees reported as unreadable.
      if (it == answers.end()) return query_error("no answer for " + std::string(kind));
      return it->second;
    };
  }
};

// With only a transform and a sink there is nothing to check, yet the report still carries the
// complete summary with zeros and an empty sources array instead of leaving keys out.
TEST(SchemaDrift, PipelineWithoutSourcesIsAnEmptyCleanReport) {
  FakeProbe probe;
  Json report = detect_schema_drift_with(probe.fn(), {make_node("t", "xf.filter"), make_node("o", "snk.csv")});
  EXPECT_EQ(report, J(R"({"ok": true, "hasDrift": false, "hasBreaking": false, "sources": [],
    "summary": {"sourcesChecked": 0, "sourcesWithDrift": 0, "breakingSources": 0,
                "notIntrospectable": 0, "unreadable": 0, "noDeclaredSchema": 0}})"));
  // Proves that the empty report comes from skipping the nodes, not from probes that failed.
  EXPECT_TRUE(probe.asked.empty());
}

// Every status in one report, in node order, with its counter, and the keys in their order.
TEST(SchemaDrift, EveryStatusLandsInExactlyOneCounter) {
  FakeProbe probe;
  // Two nodes below have a csv schema to compare or skip: match agrees with this answer exactly,
  // while empty and none never reach it.
  probe.answers.emplace("csv", std::vector<Column>{col("id", ColumnType::Int32), col("name", ColumnType::String)});
  probe.answers.emplace("parquet", std::vector<Column>{col("id", ColumnType::Int32), col("extra", ColumnType::Bool)});
  // The live name differs from the declared id only in case. Names compare exactly, so the pair
  // shows up as one missing and one added column, and the missing one makes the drift breaking.
  probe.answers.emplace("s3", std::vector<Column>{col("Id", ColumnType::Int32)});
  // The kind of error selects the status: an unsupported error becomes not_introspectable with a
  // fixed note, while the query error on the next line becomes unreadable with its text copied
  // into the note.
  probe.answers.emplace("rest", std::unexpected(EngineError::unsupported("cannot describe")));
  probe.answers.emplace("postgres", std::unexpected(EngineError::query("connection refused")));

  // Eight nodes, of which seven are sources; filter has to vanish from the report without
  // disturbing the order of the others.
  std::vector<PipelineNode> nodes = {
      drift_node("match", "src.csv", std::vector<Column>{col("id", ColumnType::Int32), col("name", ColumnType::String)}),
      drift_node("added", "src.parquet", std::vector<Column>{col("id", ColumnType::Int32)}),
      make_node("filter", "xf.filter"),
      drift_node("case", "src.minio", std::vector<Column>{col("id", ColumnType::Int32)}),
      drift_node("rest", "src.rest", std::vector<Column>{col("a", ColumnType::String)}),
      drift_node("db", "src.postgres", std::vector<Column>{col("a", ColumnType::String)}),
      drift_node("empty", "src.csv", std::vector<Column>{}),
      drift_node("none", "src.csv", std::nullopt),
  };
  Json report = detect_schema_drift_with(probe.fn(), nodes);
  // sourcesChecked counts only sources that were really compared: match, added and case make 3.
  // With 1 not introspectable, 1 unreadable and 2 without a schema, the counters add up to the 7
  // sources. Two of the three compared drifted, and only case is breaking, since an extra live
  // column alone is not.
  EXPECT_EQ(report, J(R"j({"ok": true, "hasDrift": true, "hasBreaking": true, "sources": [
    {"nodeId": "match", "label": "Label match", "componentId": "src.csv", "status": "match",
     "breaking": false, "missingColumns": [], "addedColumns": [], "typeChanges": []},
    {"nodeId": "added", "label": "Label added", "componentId": "src.parquet", "status": "drift",
     "breaking": false, "missingColumns": [], "addedColumns": ["extra"], "typeChanges": []},
    {"nodeId": "case", "label": "Label case", "componentId": "src.minio", "status": "drift",
     "breaking": true, "missingColumns": ["id"], "addedColumns": ["Id"], "typeChanges": []},
    {"nodeId": "rest", "label": "Label rest", "componentId": "src.rest",
     "status": "not_introspectable",
     "note": "live schema introspection is not available for this source type"},
    {"nodeId": "db", "label": "Label db", "componentId": "src.postgres", "status": "unreadable",
     "note": "could not read the source: query: connection refused"},
    {"nodeId": "empty", "label": "Label empty", "componentId": "src.csv",
     "status": "no_declared_schema",
     "note": "no declared schema to compare against (run Autodetect to capture one)"},
    {"nodeId": "none", "label": "Label none", "componentId": "src.csv",
     "status": "no_declared_schema",
     "note": "no declared schema to compare against (run Autodetect to capture one)"}],
    "summary": {"sourcesChecked": 3, "sourcesWithDrift": 2, "breakingSources": 1,
                "notIntrospectable": 1, "unreadable": 1, "noDeclaredSchema": 2}})j"));
  // minio is probed as s3; sources without a declared schema are never probed.
  EXPECT_EQ(probe.asked, (std::vector<std::string>{"csv", "parquet", "s3", "rest", "postgres"}));
}

// Only names and types count; a type change is breaking; a live name given twice compares its
// later column; types compare as column types, not as DuckDB's names.
TEST(SchemaDrift, ComparesNamesAndTypesOnly) {
  FakeProbe probe;
  Column nullable_differs = col("id", ColumnType::Int32);
  // These flags are set on the live side only. id must then appear in none of the three lists,
  // which shows that nullability and keys play no part.
  nullable_differs.nullable = false;
  nullable_differs.primaryKey = true;
  // The live order is amount, id, n, n against a declared id, amount, n, so position must not
  // matter. n comes first as String and then as Int64.
  probe.answers.emplace("csv", std::vector<Column>{col("amount", ColumnType::Decimal), nullable_differs,
                                                   col("n", ColumnType::String), col("n", ColumnType::Int64)});
  // Against the declared Int32, the repeated n has to give one type change to int64, not one per
  // occurrence, and the second n must not count as an added column.
  Json report = detect_schema_drift_with(
      probe.fn(), {drift_node("s", "src.csv", std::vector<Column>{col("id", ColumnType::Int32),
                                                             col("amount", ColumnType::Float64),
                                                             col("n", ColumnType::Int32)})});
  // A reference into report, which therefore has to stay alive for the checks below. Index 0 is
  // the only source passed in.
  const Json& s = report["sources"][0];
  EXPECT_EQ(s["status"], "drift");
  EXPECT_EQ(s["breaking"], true);
  EXPECT_EQ(s["missingColumns"], J("[]"));
  EXPECT_EQ(s["addedColumns"], J("[]"));
  // Both sides are written as lower-case column type names. The entry for n reports int64, the
  // type of its later live occurrence.
  EXPECT_EQ(s["typeChanges"], J(R"([{"column": "amount", "declared": "float64", "live": "decimal"},
                                     {"column": "n", "declared": "int32", "live": "int64"}])"));
}

// Counters work per node, not per source kind: both nodes share the single csv answer and still
// count separately. The declared a is missing and the live b is added, so each node is both
// drifted and breaking and raises both counters by one.
TEST(SchemaDrift, TwoBreakingSourcesCountTwice) {
  FakeProbe probe;
  probe.answers.emplace("csv", std::vector<Column>{col("b", ColumnType::String)});
  std::vector<Column> declared{col("a", ColumnType::String)};
  Json report = detect_schema_drift_with(probe.fn(), {drift_node("one", "src.csv", declared),
                                                      drift_node("two", "src.csv", declared)});
  EXPECT_EQ(report["summary"]["breakingSources"], 2);
  EXPECT_EQ(report["summary"]["sourcesWithDrift"], 2);
}

}  // namespace
}  // namespace sorbel
