/*
 * Holds two pipeline documents as JSON text and the helpers that turn text or a tool's outcome
 * into something a test can compare. A test parses its arguments, calls a tool, then unwraps the
 * value or the error it expects. The helpers' checks are non-fatal, so after a mismatch the test
 * body runs on with an empty result.
 */
#pragma once
// Pipelines and helpers shared by the tests of the pipeline file tools.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/outcome.h"

namespace sorbel::mcp::pipeline_tools_test {

// csv -> csv: two stages.
inline constexpr std::string_view kCsvCopyPipeline = R"({"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
  {"id": "out", "type": "sink", "position": {"x": 200, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})";

// Matches the pipeline model but compiles to nothing: its edges go round in a circle.
inline constexpr std::string_view kCyclicPipeline = R"({"nodes": [
  {"id": "a", "type": "transform", "position": {"x": 0, "y": 0},
   "data": {"label": "A", "componentId": "code.sql", "properties": {"sql": "SELECT 1"}}},
  {"id": "b", "type": "transform", "position": {"x": 0, "y": 0},
   "data": {"label": "B", "componentId": "code.sql", "properties": {"sql": "SELECT 2"}}}],
 "edges": [
  {"id": "e1", "source": "a", "target": "b", "sourceHandle": "main", "targetHandle": "main"},
  {"id": "e2", "source": "b", "target": "a", "sourceHandle": "main", "targetHandle": "main"}]})";

// Bad text gives the caller a null Json instead of dereferencing an empty result.
inline Json json_of(std::string_view text) {
  auto parsed = parse_json_text(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Json();
}

// The star copies the Json out, so the result outlives an outcome passed in as a temporary.
inline Json ok_value(const ToolOutcome& outcome) {
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  return outcome ? *outcome.value() : Json();
}

// An unexpected success prints the value it got and returns an empty string.
inline std::string error_text(const ToolOutcome& outcome) {
  EXPECT_FALSE(outcome.has_value()) << (outcome ? json_to_compact(*outcome.value()) : "");
  return outcome ? std::string() : outcome.error();
}

}  // namespace sorbel::mcp::pipeline_tools_test
