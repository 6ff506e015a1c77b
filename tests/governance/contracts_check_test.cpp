// The routines behind `contracts check`: a node's declared schema from a document, the wording
// of a change, and the cursors that parse documents and find an asset's readers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/governance/contracts_check.h"

namespace sorbel {
namespace {

TEST(ContractsCheck, NodeSchemaComesFromTheFirstNodeWithTheId) {
  const Json doc = Json::parse(R"({"nodes": [
    {"id": "a", "data": {"schema": [{"name": "x", "type": "int64", "nullable": false}]}},
    {"id": "dup", "data": {"label": "first, no schema"}},
    {"id": "dup", "data": {"schema": [{"name": "y", "type": "string"}]}},
    {"id": "odd", "data": {"schema": [{"name": "z", "type": "money"}]}}]})");
  auto a = node_schema_from_doc(doc, "a");
  ASSERT_TRUE(a);
  // The size is asserted before the element reads below, which would be undefined on an empty
  // vector.
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].name, "x");
  EXPECT_EQ((*a)[0].type, ColumnType::Int64);
  EXPECT_FALSE((*a)[0].nullable);
  // The search stops at the first "dup", which has no schema. The second one's schema must not be
  // used in its place.
  EXPECT_FALSE(node_schema_from_doc(doc, "dup"));
  // "money" is not a known column type. One such column makes the whole schema absent, not a
  // schema with that column left out.
  EXPECT_FALSE(node_schema_from_doc(doc, "odd"));
  EXPECT_FALSE(node_schema_from_doc(doc, "absent"));
  // "nodes" is an object here, so its key "a" is not taken for a node id and the answer is absent,
  // not an error.
  EXPECT_FALSE(node_schema_from_doc(Json::parse(R"({"nodes": {"a": {}}})"), "a"));
}

TEST(ContractsCheck, ChangeWording) {
  // The kind picks the verb and the first list becomes "read by a, b". The severity does not
  // appear in the sentence.
  ContractChange removed{"/lake/s.parquet", {.kind = ColumnChangeKind::Removed, .column = "c"},
                         ChangeSeverity::Breaking, {"a", "b"}, {}};
  EXPECT_EQ(contract_change_text(removed), "/lake/s.parquet removes c, read by a, b");
  // The same change with its readers taken away must say outright that nothing reads the asset,
  // instead of ending after the column name.
  removed.affected.clear();
  EXPECT_EQ(contract_change_text(removed),
            "/lake/s.parquet removes c, and nothing in this workspace reads it");

  // The last list holds pipelines downstream for which no column lineage exists. They are named in
  // a clause of their own, so the sentence can say that nothing reads the column and still ask for
  // "later" to be revalidated.
  const ContractChange typed{
      "t",
      {.kind = ColumnChangeKind::TypeChanged, .column = "c", .from = "int64", .to = "int32"},
      ChangeSeverity::PotentiallyBreaking,
      {},
      {"later"}};
  EXPECT_EQ(contract_change_text(typed),
            "t changes c from int64 to int32, and nothing in this workspace reads it; revalidate "
            "later (downstream, no column lineage to prove it either way)");
  // from and to stay unset, since this wording needs just the column name.
  const ContractChange nulls{"t", {.kind = ColumnChangeKind::NullabilityRelaxed, .column = "c"},
                             ChangeSeverity::PotentiallyBreaking, {"r"}, {}};
  EXPECT_EQ(contract_change_text(nulls), "t lets c be null, read by r");
  const ContractChange added{"t", {.kind = ColumnChangeKind::Added, .column = "n"},
                             ChangeSeverity::Compatible, {}, {}};
  EXPECT_EQ(contract_change_text(added), "t adds n, and nothing in this workspace reads it");
}

// Only a breaking change fails the check, unless --strict makes any reported change fail it;
// the machine-readable answers carry the same findings whichever form is asked for.
TEST(ContractsCheck, VerdictAndAnswerForms) {
  const ContractChange breaking{"t", {.kind = ColumnChangeKind::Removed, .column = "c"},
                                ChangeSeverity::Breaking, {}, {}};
  const ContractChange possible{"t", {.kind = ColumnChangeKind::NullabilityRelaxed, .column = "d"},
                                ChangeSeverity::PotentiallyBreaking, {}, {}};
  struct Case {
    std::vector<ContractChange> changes;
    bool strict;
    bool fails;
  };
  // An empty list passes even under strict. The potentially breaking change alone passes until
  // strict is set. In the last case the breaking change comes second, so a verdict taken from the
  // first entry would be wrong.
  for (const Case& c : {Case{{}, true, false}, Case{{possible}, false, false}, Case{{possible}, true, true},
                        Case{{possible, breaking}, false, true}}) {
    EXPECT_EQ(contracts_check_fails(c.changes, c.strict), c.fails)
        << c.changes.size() << " change(s), strict " << c.strict;
  }

  const std::vector<ContractChange> both{breaking, possible};
  EXPECT_EQ(contracts_output(CheckReportFormat::Text, "main", both), contracts_text("main", both));
  const Json report = Json::parse(contracts_output(CheckReportFormat::Json, "main", both));
  EXPECT_EQ(report["command"], "contracts");
  // "failed" counts both changes, while "breaking" below counts just the removal, so the two
  // numbers differ for the same list.
  EXPECT_EQ(report["failed"], 2);
  EXPECT_EQ(report["base"], "main");
  EXPECT_EQ(report["breaking"], 1);
  // For these two formats the test pins the final newline and the rule name of the lesser finding,
  // which shows that it is not dropped in favour of the breaking one.
  for (CheckReportFormat format : {CheckReportFormat::Junit, CheckReportFormat::Sarif}) {
    const std::string out = contracts_output(format, "main", both);
    EXPECT_TRUE(out.ends_with("\n"));
    EXPECT_NE(out.find("contract-potentially-breaking"), std::string::npos) << out;
  }
}

TEST(ContractsCheck, WideningPairs) {
  EXPECT_TRUE(is_widening(ColumnType::Int32, ColumnType::Int64));
  EXPECT_TRUE(is_widening(ColumnType::Date, ColumnType::Timestamp));
  EXPECT_TRUE(is_widening(ColumnType::Bool, ColumnType::String));
  EXPECT_FALSE(is_widening(ColumnType::Int64, ColumnType::Int32));
  // Float64 is no widening of Int64 because a double holds whole numbers exactly only up to 2^53:
  // 9007199254740993 would come back as 9007199254740992.
  EXPECT_FALSE(is_widening(ColumnType::Int64, ColumnType::Float64));
  // Json to String is refused although Bool to String is accepted, so String is not a widening of
  // every type.
  EXPECT_FALSE(is_widening(ColumnType::Json, ColumnType::String));
}

TEST(ContractsCheck, ParsedDocumentsAndReadersOfAnAsset) {
  std::vector<NamedPipelineDoc> docs;
  docs.push_back({"w", Json::parse(R"({"nodes": []})")});
  // This node has a number for an id and lacks the other members, so the document does not parse.
  // It sits between two good ones to show that the cursor passes over it and goes on.
  docs.push_back({"bad", Json::parse(R"({"nodes": [{"id": 1}]})")});
  docs.push_back({"r", Json::parse(R"({"nodes": [{"id": "n", "position": {"x": 0, "y": 0}, "data": {"label": "L"}}]})")});
  ParsedDocCursor parsing{docs};
  // Each call moves the cursor on and hands out one parsed document. An empty answer means the
  // input is used up, not that a document failed.
  std::vector<NamedTypedDoc> parsed;
  while (auto d = parse_pipeline_docs(parsing)) parsed.push_back(std::move(*d));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].name, "w");
  EXPECT_EQ(parsed[1].name, "r");
  EXPECT_EQ(parsed[1].doc.nodes.at(0).data.label, "L");

  const Touch writer{"w", "out", "snk.parquet", "/a", TouchDirection::Write};
  const Touch own{"w", "in", "src.parquet", "/a", TouchDirection::Read};
  const Touch r1{"r", "in1", "src.parquet", "/a", TouchDirection::Read};
  const Touch unparsed{"bad", "in", "src.parquet", "/a", TouchDirection::Read};
  const Touch r2{"r", "in2", "src.parquet", "/a", TouchDirection::Read};
  // The list holds pointers, so the touches above must outlive the cursor. `own` is passed over
  // because it belongs to the writer's pipeline, and `unparsed` because "bad" has no entry in
  // `parsed`.
  const std::vector<const Touch*> reads{&own, &r1, &unparsed, &r2};
  ReaderDocCursor reading{reads, &writer, parsed};
  std::vector<std::string> names;
  while (auto d = reader_pipeline_docs(reading)) names.push_back(d->name);
  // Two touches of the same pipeline give its document twice: the cursor answers per read and does
  // not remove duplicates.
  EXPECT_EQ(names, (std::vector<std::string>{"r", "r"}));
}

}  // namespace
}  // namespace sorbel
