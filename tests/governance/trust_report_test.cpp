// The trust report over real documents compiled by the engine: findings, deductions, the
// score's caps and grades, and the drift check through a stand-in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/governance/trust_report.h"
#include "tests/support/json_literal.h"

namespace sorbel {
namespace {

using testing_util::J;

// Builds a node as raw JSON instead of a parsed type, so tests can also describe documents that
// the reader refuses.
Json trust_node(const std::string& id, const std::string& component, Json data_extra = Json::object()) {
  Json data = Json::object();
  data["label"] = id;
  data["componentId"] = component;
  // Runs after label and componentId are set, so an extra key of the same name would replace them.
  // Keys merge at the top level of data only.
  for (auto it = data_extra.begin(); it != data_extra.end(); ++it) data[it.key()] = it.value();
  // Filled in last, so that properties given by the caller are kept and a node without any still
  // has an object there.
  if (!data.contains("properties")) data["properties"] = Json::object();
  Json n = Json::object();
  n["id"] = id;
  n["type"] = "x";
  n["position"] = J(R"({"x": 0, "y": 0})");
  n["data"] = std::move(data);
  return n;
}

// The id is made from both ends, as in src-out, so a second edge between the same two nodes would
// repeat it.
Json trust_edge(const std::string& source, const std::string& target) {
  Json e = Json::object();
  e["id"] = source + "-" + target;
  e["source"] = source;
  e["target"] = target;
  return e;
}

// A source with a declared schema of `columns` feeding a CSV sink: compiles, no graph finding.
Json trust_base(const Json& columns = Json::array()) {
  // Tests rely on the positions set here: src is nodes[0] and out is nodes[1], and both nodes[0]
  // and erase(1) are used by index later.
  Json doc = Json::object();
  Json src_extra = J(R"({"properties": {"path": "in.csv"}})");
  // An empty array leaves the schema key out altogether instead of writing an empty schema.
  if (!columns.empty()) src_extra["schema"] = columns;
  doc["nodes"] = Json::array({trust_node("src", "src.csv", src_extra),
                              trust_node("out", "snk.csv", J(R"({"properties": {"path": "out.csv"}})"))});
  doc["edges"] = Json::array({trust_edge("src", "out")});
  return doc;
}

// Keeps the report's order and any repeats, so tests can compare whole sequences as well as count
// a code.
std::vector<std::string> finding_codes(const Json& report) {
  std::vector<std::string> out;
  for (const Json& f : report["findings"]) out.push_back(f["code"].get<std::string>());
  return out;
}

// Without a drift check the drift key is still present, as null, and costs nothing.
TEST(TrustReport, CleanPipelineScoresHundred) {
  Json report = build_trust_report(trust_base(), nullptr);
  EXPECT_EQ(report, J(R"j({"ok": true, "score": 100, "grade": "A", "compiles": true, "findings": [],
                          "drift": null, "summary": "100/100 (A) from 0 finding(s)"})j"));
}

// The single deduction of 60 would leave 40; the cap for a pipeline that does not compile pulls
// the score down to 20. The deduction in the finding stays 60, so it does not add up to the points
// lost.
TEST(TrustReport, DocumentThatIsNoPipelineIsCappedAtTwenty) {
  Json report = build_trust_report(J(R"({"nodes": 5, "edges": []})"), nullptr);
  EXPECT_EQ(report["score"], 20);
  EXPECT_EQ(report["grade"], "F");
  EXPECT_EQ(report["compiles"], false);
  EXPECT_EQ(report["summary"], "20/100 (F) from 1 finding(s)");
  ASSERT_EQ(report["findings"].size(), 1u);
  EXPECT_EQ(report["findings"][0]["code"], "does_not_compile");
  EXPECT_EQ(report["findings"][0]["severity"], "error");
  EXPECT_EQ(report["findings"][0]["deduction"], 60);
  // Only the fixed beginning is compared, since what follows is the reader's own error text.
  EXPECT_TRUE(report["findings"][0]["message"].get<std::string>().starts_with(
      "pipeline does not compile: invalid pipeline: "));
}

// A sink without input fails to compile unless it is disabled; a disabled one still has no
// incoming edge (15) and an unconnected transform is an orphan (8).
TEST(TrustReport, SinkWithoutInputAndOrphanScoreSeventySevenC) {
  Json doc = trust_base();
  // lone has no edges at all, yet it is expected to yield only the sink finding and not an orphan
  // finding too, so one node is not charged twice.
  doc["nodes"].push_back(trust_node("lone", "snk.csv", J(R"({"properties": {"path": "l.csv"}, "disabled": true})")));
  doc["nodes"].push_back(trust_node("stray", "code.sql", J(R"({"properties": {"sql": "SELECT 1"}})")));
  Json report = build_trust_report(doc, nullptr);
  EXPECT_EQ(report["compiles"], true) << report.dump();
  EXPECT_EQ(report["findings"], J(R"([
    {"code": "sink_without_input", "severity": "error", "deduction": 15,
     "message": "sink has no incoming edge, so it would write nothing"},
    {"code": "orphan_node", "severity": "warning", "deduction": 8,
     "message": "node is not connected to the rest of the pipeline"}])"));
  // 100 - 15 - 8 = 77. No cap applies because the document compiles.
  EXPECT_EQ(report["score"], 77);
  EXPECT_EQ(report["grade"], "C");
  EXPECT_EQ(report["summary"], "77/100 (C) from 2 finding(s)");
}

// One row of the score table. The fields switch on separate deductions, so that a row can combine
// them and pin the resulting sum.
struct ScoreCase {
  const char* name;
  int orphans;       // unconnected code.sql nodes, 8 each
  bool pii;          // a PII-looking declared column, 10
  bool no_sink;      // the sink removed (8), which also silences the PII finding
  int drift_breaking;  // breaking sources the stand-in drift check reports
  std::uint64_t score;
  const char* grade;
};

class TrustScores : public testing::TestWithParam<ScoreCase> {};

TEST_P(TrustScores, DeductionsGiveScoreAndGrade) {
  const ScoreCase& c = GetParam();
  Json doc = trust_base(c.pii ? J(R"([{"name": "id", "type": "int64"}, {"name": "Customer_E-Mail", "type": "string"},
                                      {"name": "mail", "type": "string"}])")
                              : J(R"([{"name": "id", "type": "int64"}])"));
  // Index 1 is the sink. The edges have to go with it, or src-out would point at a node that is
  // gone. src is then unconnected but is not charged as an orphan, so the row loses only 8.
  if (c.no_sink) {
    doc["nodes"].erase(1);
    doc["edges"] = Json::array();
  }
  for (int i = 0; i < c.orphans; ++i)
    doc["nodes"].push_back(trust_node("o" + std::to_string(i), "code.sql",
                                      J(R"({"properties": {"sql": "SELECT 1"}})")));
  // Receives the parsed nodes in document order, hence src first. It captures the row by reference
  // and is handed over by address, so both must live until the report is built.
  TrustDriftCheck drift = [&](const std::vector<PipelineNode>& nodes) {
    EXPECT_EQ(nodes.front().id, "src");
    Json sources = Json::array();
    for (int i = 0; i < c.drift_breaking; ++i)
      sources.push_back(J(R"({"nodeId": "s)" + std::to_string(i) + R"(", "breaking": true})"));
    // A source that is not breaking is always added. It must cost nothing, as the row with PII
    // alone shows by staying at 90.
    sources.push_back(J(R"({"nodeId": "fine", "breaking": false})"));
    Json summary = Json::object();
    summary["breakingSources"] = static_cast<std::uint64_t>(c.drift_breaking);
    // Each element is a pair that starts with a string, so nlohmann::json makes an object of the
    // list, not an array.
    return Json{{"ok", true}, {"sources", sources}, {"summary", summary}};
  };
  Json report = build_trust_report_with(doc, &drift);
  EXPECT_EQ(report["score"], c.score) << report.dump(1);
  EXPECT_EQ(report["grade"], std::string(c.grade));
  EXPECT_TRUE(report["drift"].is_object());
}

// Orphans cost 8 each, PII 10, breaking sources 12 each up to three. Two orphans with PII: 100 -
// 16 - 10 = 74. Four breaking sources: 100 - 36 = 64, not 52. Eleven orphans and three sources: 88
// + 36 = 124, which stops at 0. The name becomes part of the test name, so it must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrustScores,
    testing::Values(ScoreCase{"two_warnings_and_pii", 2, true, false, 0, 74, "C"},
                    ScoreCase{"three_warnings_and_pii", 3, true, false, 0, 66, "D"},
                    ScoreCase{"pii_alone_is_ninety", 0, true, false, 0, 90, "A"},
                    ScoreCase{"no_sink_silences_pii", 0, true, true, 0, 92, "A"},
                    ScoreCase{"drift_capped_at_three_sources", 0, false, false, 4, 64, "D"},
                    ScoreCase{"one_breaking_source", 1, false, false, 1, 80, "B"},
                    ScoreCase{"past_hundred_is_zero", 11, false, false, 3, 0, "F"}),
    [](const testing::TestParamInfo<ScoreCase>& info) { return std::string(info.param.name); });

TEST(TrustReport, MessagesListNamesAndGovernanceSilencesPii) {
  // Bare names are read too (the document reader refuses them, so this one does not compile).
  Json doc = trust_base(J(R"(["email", "phone_no", {"name": "Date_Of_Birth"}, "email", 7])"));
  // The PII check reads the raw document, so it reports even though the document does not compile.
  // The repeated email is listed once, names keep the order of first appearance and their own
  // spelling, and the number 7 is passed over.
  Json report = build_trust_report(doc, nullptr);
  ASSERT_EQ(finding_codes(report), (std::vector<std::string>{"does_not_compile", "ungoverned_pii"}));
  EXPECT_EQ(report["findings"][1]["message"],
            R"(column(s) ["email", "phone_no", "Date_Of_Birth"] look like PII but no contract tag )"
            R"(or qa.mask governs them; run suggest_contracts)");

  // The contract names only email, yet the whole finding disappears, although phone_no and
  // Date_Of_Birth are not listed in it.
  Json tagged = doc;
  tagged["nodes"][0]["data"]["properties"]["contracts"] = J(R"({"pii": ["email"]})");
  EXPECT_EQ(finding_codes(build_trust_report(tagged, nullptr)),
            (std::vector<std::string>{"does_not_compile"}));
  // The mask node has no edges and still silences the finding: its presence is enough. Being
  // unconnected, it earns an orphan finding of its own.
  Json masked = doc;
  masked["nodes"].push_back(trust_node("m", "qa.mask.columns"));
  EXPECT_EQ(finding_codes(build_trust_report(masked, nullptr)),
            (std::vector<std::string>{"does_not_compile", "orphan_node"}));

  // The ids hold a quote and a backslash, to show that the message writes the list as JSON with
  // escapes and not as plain joined text.
  TrustDriftCheck drift = [](const std::vector<PipelineNode>&) {
    return J(R"({"sources": [{"nodeId": "a\"b", "breaking": true}, {"nodeId": "c\\d", "breaking": true}],
                "summary": {"breakingSources": 2}})");
  };
  Json drifted = build_trust_report_with(trust_base(), &drift);
  EXPECT_EQ(drifted["findings"][0]["message"],
            R"(source(s) ["a\"b", "c\\d"] drifted from their declared schema (missing columns or )"
            R"(type changes); run schema_drift for details)");
  // Two breaking sources at 12 each, gathered in a single finding.
  EXPECT_EQ(drifted["findings"][0]["deduction"], 24);
}

// Graph checks need both arrays; nodes without an id are not there; sources are never orphans;
// every join variant needs both keys.
TEST(TrustReport, GraphChecksFollowTheDocumentShape) {
  Json no_edges = trust_base();
  no_edges.erase("edges");
  for (const auto& f : build_trust_report(no_edges, nullptr)["findings"])
    EXPECT_EQ(f["code"], "does_not_compile") << "no graph finding without edges";

  Json doc = trust_base();
  // If a node with an empty id counted, this sink would be reported as having no input; the zero
  // expected below shows that it is passed over.
  doc["nodes"].push_back(trust_node("", "snk.csv"));
  doc["nodes"].push_back(trust_node("lonely_source", "src.csv", J(R"({"properties": {"path": "x.csv"}})")));
  // Only leftKey is given, so the one expected join finding proves both that a single key is not
  // enough and that the cross variant is included.
  doc["nodes"].push_back(trust_node("cross", "xf.join.cross", J(R"({"properties": {"leftKey": "a"}})")));
  // Connects the join, so that it cannot be counted as an orphan and blur the check on the
  // unconnected source.
  doc["edges"].push_back(trust_edge("src", "cross"));
  // The tests below count single codes instead of comparing the whole list, which leaves room for
  // other findings on this document.
  const auto codes = finding_codes(build_trust_report(doc, nullptr));
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "join_without_keys"), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "orphan_node"), 0);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "sink_without_input"), 0);
}

}  // namespace
}  // namespace sorbel
