// suggest_contracts over declared schemas and, with the real `duckdb`, the column lineage of SQL
// steps: which nodes get PII tags and column anchors, and what narrows the answer.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/governance/contract_tools.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::mcp {
namespace {

Json contracts_ok(const ToolOutcome& outcome) {
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  return outcome ? *outcome.value() : Json();
}

Json contracts_args(std::string_view pipeline) {
  Json args = Json::object();
  args["pipeline"] = *parse_json_text(pipeline);
  args["duckdb"] = e2e::duckdb_bin().string();
  return args;
}

// A source declaring three columns, a second one with a PII name among its columns, a third
// without PII names, and a sink whose declared columns include a PII name.
constexpr std::string_view kContractsDeclared = R"({"nodes": [
  {"id": "users", "position": {"x": 0, "y": 0}, "data": {"label": "Users", "componentId": "src.csv",
   "properties": {"path": "/nonexistent/u.csv"},
   "schema": [{"name": "id", "type": "int64"}, {"name": "email", "type": "string"}, {"name": "created_at", "type": "timestamp"}]}},
  {"id": "codes", "position": {"x": 0, "y": 1}, "data": {"label": "Codes", "componentId": "src.csv",
   "properties": {"path": "/nonexistent/c.csv"},
   "schema": [{"name": "code", "type": "string"}, {"name": "zip code", "type": "string"}]}},
  {"id": "plain", "position": {"x": 0, "y": 2}, "data": {"label": "Plain", "componentId": "src.csv",
   "properties": {"path": "/nonexistent/p.csv"},
   "schema": [{"name": "sku", "type": "string"}, {"name": "qty", "type": "int64"}]}},
  {"id": "out", "position": {"x": 1, "y": 0}, "data": {"label": "Out", "componentId": "snk.csv",
   "properties": {"path": "/nonexistent/o.csv"}, "schema": [{"name": "customer_email", "type": "string"}]}}],
  "edges": [{"id": "e", "source": "users", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})";

TEST(SuggestContracts, SourcesGetTagsAndAnchorsSinksNone) {
  Json result = contracts_ok(suggest_contracts_tool(contracts_args(kContractsDeclared)));
  EXPECT_EQ(json_to_pretty(result),
            R"({
  "ok": true,
  "columnsKnown": true,
  "lineageUsed": true,
  "suggestions": [
    {
      "nodeId": "users",
      "label": "Users",
      "componentId": "src.csv",
      "piiMatches": [
        {
          "column": "email",
          "category": "email"
        }
      ],
      "suggestedContracts": {
        "pii": [
          "email"
        ],
        "requireColumns": [
          "created_at",
          "email",
          "id"
        ]
      }
    },
    {
      "nodeId": "codes",
      "label": "Codes",
      "componentId": "src.csv",
      "piiMatches": [
        {
          "column": "zip code",
          "category": "address"
        }
      ],
      "suggestedContracts": {
        "pii": [
          "zip code"
        ],
        "requireColumns": [
          "code",
          "zip code"
        ]
      }
    },
    {
      "nodeId": "plain",
      "label": "Plain",
      "componentId": "src.csv",
      "piiMatches": [],
      "suggestedContracts": {
        "requireColumns": [
          "qty",
          "sku"
        ]
      }
    }
  ],
  "note": "Heuristic name-based PII detection - review before applying. Merge each suggestedContracts into that node's data.properties.contracts (e.g. via update_pipeline), then verify_pipeline blocks a tagged column reaching a sink. To allow one, add a qa.mask upstream or set contracts.allowPii=true on the sink. Pass a DuckDB binary to also cover transform/sink columns via lineage."
})");
}

// S (no declared schema) -> T (SQL) -> out: the step's columns come from lineage alone, and the
// source, which lineage only names as a root, stays unknown.
constexpr std::string_view kContractsLineage = R"({"nodes": [
  {"id": "S", "position": {"x": 0, "y": 0}, "data": {"label": "S", "componentId": "src.csv", "properties": {"path": "/nonexistent/s.csv"}}},
  {"id": "T", "position": {"x": 1, "y": 0}, "data": {"label": "Shape", "componentId": "code.sql",
   "properties": {"sql": "SELECT id, mail AS customer_email, Phone AS \"Phone Number\" FROM input"}}},
  {"id": "K", "position": {"x": 1, "y": 1}, "data": {"label": "Keys", "componentId": "code.sql", "properties": {"sql": "SELECT id FROM input"}}},
  {"id": "out", "position": {"x": 2, "y": 0}, "data": {"label": "Out", "componentId": "snk.csv",
   "properties": {"path": "/nonexistent/o.csv"}}}],
  "edges": [
   {"id": "e1", "source": "S", "target": "T", "sourceHandle": "main", "targetHandle": "main"},
   {"id": "e2", "source": "S", "target": "K", "sourceHandle": "main", "targetHandle": "main"},
   {"id": "e3", "source": "T", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})";

TEST(SuggestContracts, LineageAddsStepColumnsButNeverSourceColumns) {
  Json result = contracts_ok(suggest_contracts_tool(contracts_args(kContractsLineage)));
  EXPECT_EQ(result["lineageUsed"], true);
  EXPECT_EQ(result["columnsKnown"], true);
  ASSERT_EQ(result["suggestions"].size(), 1u) << result.dump(2);
  EXPECT_EQ(json_to_compact(result["suggestions"][0]),
            R"({"nodeId":"T","label":"Shape","componentId":"code.sql",)"
            R"("piiMatches":[{"column":"Phone Number","category":"phone"},{"column":"customer_email","category":"email"}],)"
            R"("suggestedContracts":{"pii":["Phone Number","customer_email"]}})");
}

TEST(SuggestContracts, WhatIsNoPipelineOnlyNarrowsTheAnswer) {
  // An object without nodes: nothing known, no lineage, still a result.
  Json empty = contracts_ok(suggest_contracts_tool(contracts_args("{}")));
  EXPECT_EQ(empty["columnsKnown"], false);
  EXPECT_EQ(empty["lineageUsed"], false);
  EXPECT_EQ(empty["suggestions"], Json::array());
  // Nodes that do not read as a pipeline (a label that is a number): no lineage, but the
  // declared schemas still count; two nodes of one id share their columns and both are listed.
  Json odd = contracts_ok(suggest_contracts_tool(contracts_args(R"({"nodes": [
    {"id": "a", "data": {"label": 5, "componentId": "src.csv", "schema": ["ssn"]}},
    {"id": "a", "data": {"componentId": "src.x", "schema": ["iban"]}},
    {"id": "", "data": {"componentId": "src.csv", "schema": ["email"]}}]})")));
  EXPECT_EQ(odd["lineageUsed"], false);
  ASSERT_EQ(odd["suggestions"].size(), 2u) << odd.dump(2);
  for (const Json& s : odd["suggestions"]) {
    EXPECT_EQ(s["nodeId"], "a");
    EXPECT_EQ(s["suggestedContracts"]["requireColumns"], Json::parse(R"(["iban","ssn"])"));
  }
  EXPECT_EQ(odd["suggestions"][0]["label"], "");
}

TEST(SuggestContracts, OnlyAMissingPipelineIsAnError) {
  EXPECT_EQ(suggest_contracts_tool(Json::object()).error(),
            "provide either 'pipeline' (object) or 'path' (string)");
  e2e::TempDir dir;
  e2e::write_text(dir.path() / "broken.json", "{\"nodes\": [");
  Json args = Json::object();
  args["path"] = (dir.path() / "broken.json").string();
  EXPECT_TRUE(suggest_contracts_tool(args).error().starts_with("parse " + (dir.path() / "broken.json").string() + ": "));
}

}  // namespace
}  // namespace sorbel::mcp
