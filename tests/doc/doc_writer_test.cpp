/*
 * Pins the exact text that the document writers produce by parsing literal JSON, writing the model
 * back and comparing strings. Two helpers carry the work: one writes a model as compact text, the
 * other parses text first, so a single call shows what survives a round trip. The expected strings
 * thus fix member order, which optional members are left out and how numbers are spelled. The hash
 * tests rest on that same compact text, and the closing tests cover the version refusal message
 * and the enum name tables.
 */
#include "engine/doc/doc_writer.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/doc/doc_reader.h"
#include "engine/base/json/text.h"

namespace sorbel {
namespace {

std::string compact(const PipelineDoc& doc) {
  std::string out;
  write_pipeline_doc_json(doc, out);
  return out;
}

// A parse failure is recorded with EXPECT because an ASSERT macro can only be used in a function
// returning void. The empty string returned after it then fails the caller's comparison as well.
std::string rewrite(std::string_view text) {
  auto doc = parse_pipeline_doc(text);
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return doc ? compact(*doc) : std::string();
}

TEST(WriteDoc, EmptyDocumentIsNodesAndEdgesOnly) {
  EXPECT_EQ(compact(PipelineDoc{}), R"({"nodes":[],"edges":[]})");
  // Version 0 and an empty resourcePool count as unset and are not written, while edges, missing
  // from the input, still comes out as an empty array.
  EXPECT_EQ(rewrite(R"({"formatVersion":0,"resourcePool":"","nodes":[],"name":"x"})"),
            R"({"nodes":[],"edges":[]})");
}

// Besides the order, this pins what the writer fills in: a node without a type gets null, the
// integer 100 becomes 100.0, and the empty parameter p gains type string and required false. The
// unknown members x, extra and name are gone.
TEST(WriteDoc, WritesMembersInDeclarationOrderWithTheirPresenceRules) {
  // Members given in scrambled order, with unknown keys at every level.
  EXPECT_EQ(
      rewrite(R"({"maxRunSeconds":30,"parameters":{"p":{}},"resourcePool":"etl",
        "edges":[{"data":{"label":"l","connectionType":"main","x":1},"target":"b","source":"a",
                  "id":"e","sourceHandle":"main"}],
        "nodes":[{"data":{"alias":"al","disabled":false,"label":"A","extra":[1,2]},
                  "position":{"y":-0.5,"x":100},"id":"a"}],
        "formatVersion":1,"name":"dropped"})"),
      R"({"formatVersion":1,"nodes":[{"id":"a","type":null,"position":{"x":100.0,"y":-0.5},)"
      R"("data":{"label":"A","disabled":false,"alias":"al"}}],"edges":[{"id":"e","source":"a",)"
      R"("target":"b","sourceHandle":"main","data":{"connectionType":"main","label":"l"}}],)"
      R"("resourcePool":"etl","parameters":{"p":{"type":"string","required":false}},)"
      R"("maxRunSeconds":30})");
}

TEST(WriteDoc, KeepsTheThreeStatesOfPrimaryKeyAndDisabled) {
  // The literal is already in the writer's own spelling and order, so it serves as both input and
  // expected output. Node c also shows that an empty schema or sampleRows is kept as [], unlike an
  // absent one, which node b leaves out.
  const std::string text =
      R"({"nodes":[)"
      R"({"id":"a","type":"source","position":{"x":0.0,"y":0.0},"data":{"label":"A","schema":[)"
      R"({"name":"p","type":"int64","nullable":false},)"
      R"({"name":"q","type":"string","nullable":true,"primaryKey":false},)"
      R"({"name":"r","type":"date","nullable":true,"primaryKey":true,"format":"%d","tags":["t"]}]}},)"
      R"({"id":"b","type":null,"position":{"x":0.0,"y":0.0},"data":{"label":"B","disabled":false}},)"
      R"({"id":"c","type":null,"position":{"x":0.0,"y":0.0},"data":{"label":"C","schema":[],)"
      R"("sampleRows":[],"disabled":true}}],"edges":[]})";
  EXPECT_EQ(rewrite(text), text);
  auto doc = parse_pipeline_doc(text);
  ASSERT_TRUE(doc.has_value());
  const auto& schema = *doc->nodes[0].data.schema;
  EXPECT_EQ(schema[0].primaryKey, std::nullopt);
  // An empty optional does not compare equal to false, so these checks tell an absent member from
  // one explicitly set to false; a plain bool would merge the two.
  EXPECT_EQ(schema[1].primaryKey, false);
  EXPECT_EQ(schema[2].primaryKey, true);
  EXPECT_EQ(doc->nodes[0].data.disabled, std::nullopt);
  EXPECT_EQ(doc->nodes[1].data.disabled, false);
  EXPECT_EQ(doc->nodes[2].data.disabled, true);
  // The JSON value reader builds the same model.
  auto via_value = pipeline_doc_from_value(*parse_json_text(text));
  ASSERT_TRUE(via_value.has_value()) << via_value.error();
  // Comparing against the same literal shows that both readers agree on each absent, false and
  // true state above.
  EXPECT_EQ(compact(*via_value), text);
}

// Name order is what lets two files that list the same parameters differently share one hash. The
// expected text also shows minimum 0 written as 0.0, and zeta given required false although its
// input leaves that out.
TEST(WriteDoc, WritesParametersInNameOrderWhateverTheInputOrder) {
  const std::string zeta_first =
      R"({"nodes":[],"parameters":{"zeta":{"type":"integer","default":"42"},)"
      R"("alpha":{"required":true,"enum":["1","2"],"minimum":0,"maximum":9.5}}})";
  const std::string alpha_first =
      R"({"nodes":[],"parameters":{"alpha":{"required":true,"enum":["1","2"],"minimum":0,)"
      R"("maximum":9.5},"zeta":{"type":"integer","default":"42"}}})";
  const std::string expected =
      R"({"nodes":[],"edges":[],"parameters":{"alpha":{"type":"string","required":true,)"
      R"("enum":["1","2"],"minimum":0.0,"maximum":9.5},"zeta":{"type":"integer",)"
      R"("required":false,"default":"42"}}})";
  EXPECT_EQ(rewrite(zeta_first), expected);
  EXPECT_EQ(rewrite(alpha_first), expected);
  EXPECT_EQ(pipeline_hash(*parse_pipeline_doc(zeta_first)),
            pipeline_hash(*parse_pipeline_doc(alpha_first)));
}

// The model is built by hand because JSON text has no spelling for NaN. The coordinate keeps its
// key and gets null, so the output stays valid JSON; the finite 1e16 beside it is written in
// exponent form.
TEST(WriteDoc, NonFinitePositionIsNull) {
  PipelineDoc doc;
  PipelineNode node;
  node.id = "n";
  node.position = {std::nan(""), 1e16};
  node.data.label = "N";
  doc.nodes.push_back(node);
  EXPECT_EQ(compact(doc),
            R"({"nodes":[{"id":"n","type":null,"position":{"x":null,"y":1e16},)"
            R"("data":{"label":"N"}}],"edges":[]})");
}

TEST(WriteDoc, IndentedFormAndParameterBlock) {
  // The input names b before a, so each expected form below also checks the sorting.
  auto doc = parse_pipeline_doc(R"({"nodes":[],"parameters":{"b":{},"a":{"enum":["x"]}}})");
  ASSERT_TRUE(doc.has_value());
  std::string pretty;
  write_pipeline_doc_pretty(*doc, pretty);
  EXPECT_EQ(pretty,
            "{\n"
            "  \"nodes\": [],\n"
            "  \"edges\": [],\n"
            "  \"parameters\": {\n"
            "    \"a\": {\n"
            "      \"type\": \"string\",\n"
            "      \"required\": false,\n"
            "      \"enum\": [\n"
            "        \"x\"\n"
            "      ]\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"type\": \"string\",\n"
            "      \"required\": false\n"
            "    }\n"
            "  }\n"
            "}");
  // The parameter block alone, continuing an enclosing document at level 1.
  std::string block;
  // The level shifts what follows the first line: at level 1 the entries sit four spaces in and
  // the closing brace two, matching the block inside the pretty text above. The opening brace has
  // no indent because it follows a key on the same line.
  write_param_specs_json(doc->parameters, block, 1);
  EXPECT_EQ(block,
            "{\n"
            "    \"a\": {\n"
            "      \"type\": \"string\",\n"
            "      \"required\": false,\n"
            "      \"enum\": [\n"
            "        \"x\"\n"
            "      ]\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"type\": \"string\",\n"
            "      \"required\": false\n"
            "    }\n"
            "  }");
  std::string compact_block;
  write_param_specs_compact(doc->parameters, compact_block);
  EXPECT_EQ(compact_block,
            R"({"a":{"type":"string","required":false,"enum":["x"]},)"
            R"("b":{"type":"string","required":false}})");
}

TEST(WriteDoc, ColumnsAsArrayAndCompactText) {
  std::vector<Column> columns(1);
  // Only name and type are set, so the expected text shows the defaults: nullable is true and
  // written, primaryKey is unset and left out.
  columns[0].name = "id";
  columns[0].type = ColumnType::Int32;
  std::string text;
  write_columns_json(columns, text);
  EXPECT_EQ(text, R"([{"name":"id","type":"int32","nullable":true}])");
  // The same columns take two routes, straight to text and through a JSON value, and must give
  // identical text.
  EXPECT_EQ(json_to_compact(serialize_column(columns)), text);
}

// The hash is taken over the model's compact text: layout, member order and unknown members
// of the file do not change it; the integer or floating form of a property does.
TEST(PipelineHash, DependsOnTheModelOnly) {
  const std::string pretty_file =
      "{\n"
      "  \"name\": \"demo\",\n"
      "  \"nodes\": [\n"
      "    {\"position\": {\"x\": 1, \"y\": 2}, \"id\": \"src\", \"type\": \"source\",\n"
      "     \"data\": {\"label\": \"Read\", \"componentId\": \"src.csv\",\n"
      "              \"properties\": {\"path\": \"in.csv\", \"limit\": 5}}}\n"
      "  ],\n"
      "  \"edges\": []\n"
      "}\n";
  auto doc = parse_pipeline_doc(pretty_file);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(compact(*doc),
            R"({"nodes":[{"id":"src","type":"source","position":{"x":1.0,"y":2.0},)"
            R"("data":{"label":"Read","componentId":"src.csv",)"
            R"("properties":{"path":"in.csv","limit":5}}}],"edges":[]})");
  // sha256 of the compact text above.
  EXPECT_EQ(pipeline_hash(*doc),
            "7af78debb39fa6f7c2ab10d6deba69d2f309e99c21ae13778335374e14f72540");

  PipelineDoc in_memory;
  PipelineNode node;
  node.id = "src";
  node.type = "source";
  node.position = {1, 2};
  node.data.label = "Read";
  node.data.componentId = "src.csv";
  // Members are added in the file's order, path and then limit, which is also their order in the
  // compact text.
  Json props = Json::object();
  props["path"] = "in.csv";
  props["limit"] = 5;
  node.data.properties = JsonValue(props);
  in_memory.nodes.push_back(node);
  EXPECT_EQ(pipeline_hash(in_memory), pipeline_hash(*doc));

  // Properties keep their number kind, so 5 and 5.0 give different text and different hashes.
  // Positions do not: the file's integer 1 is already written as 1.0.
  props["limit"] = 5.0;
  in_memory.nodes[0].data.properties = JsonValue(props);
  EXPECT_NE(pipeline_hash(in_memory), pipeline_hash(*doc));
}

TEST(FormatVersion, RefusalText) {
  // The literal contains both the refused version, 2, and the highest readable one, 1, so a build
  // that reads a higher version needs a new literal here.
  EXPECT_EQ(format_version_refusal(2),
            "this file is format version 2 and this build reads up to 1. Upgrade Sorbel rather "
            "than running it - a newer format may carry settings this build cannot see, and "
            "ignoring them would run something other than what the file describes.");
}

TEST(Vocabulary, NamesRoundTrip) {
  // The loop relies on the enumerators running without gaps from 0 to Geometry, and the next one
  // on the same up to Secret. An enumerator added after either would not be visited until the
  // bound is moved.
  for (int i = 0; i <= static_cast<int>(ColumnType::Geometry); ++i) {
    auto t = static_cast<ColumnType>(i);
    EXPECT_EQ(column_type_from_name(column_type_name(t)), t);
  }
  for (int i = 0; i <= static_cast<int>(ParamType::Secret); ++i) {
    auto t = static_cast<ParamType>(i);
    EXPECT_EQ(param_type_from_name(param_type_name(t)), t);
  }
  // Lookup is case-sensitive, and an unknown name gives an empty optional.
  EXPECT_EQ(column_type_from_name("Int64"), std::nullopt);
  // A round trip alone would also pass with a misspelled name, so two spellings are checked
  // literally. STREQ compares the characters of C strings, where EXPECT_EQ would compare pointers.
  EXPECT_STREQ(column_type_name(ColumnType::Geometry), "geometry");
  EXPECT_STREQ(param_type_name(ParamType::Datetime), "datetime");
}

}  // namespace
}  // namespace sorbel
