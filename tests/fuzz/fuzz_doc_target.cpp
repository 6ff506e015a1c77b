// Pipeline documents from text: the JSON text reader and the document reader built on its
// streaming reader. Properties checked besides "no crash":
// - every refusal is a non-empty text ending in " at line N column M";
// - a value that reads writes (compact and indented) to text that reads to the same value;
// - a document that reads is also read from the parsed value, to the same document;
// - a document that reads writes to text (compact and indented) that reads to the same
//   document, the compact text is canonical (written again it is unchanged), and the hash
//   stays.

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/doc_writer.h"
#include "tests/fuzz/fuzz_target.h"

namespace sorbel::fuzz {
namespace {

constexpr std::array<std::string_view, 40> kDocTokens = {
    "\"nodes\":",      "\"edges\":",      "\"parameters\":",  "\"formatVersion\":",
    "\"maxRunSeconds\":", "\"resourcePool\":", "\"id\":",      "\"position\":",
    "\"data\":",       "\"label\":",      "\"properties\":",  "\"schema\":",
    "\"sampleRows\":", "\"componentId\":", "\"type\":",       "\"nullable\":",
    "\"primaryKey\":", "\"tags\":",       "\"source\":",      "\"target\":",
    "\"connectionType\":", "\"default\":", "\"enum\":",        "\"minimum\":",
    "{\"x\":0,\"y\":0}", "[0,0]",         "{}",               "[]",
    "\"int64\"",       "{\"int64\":null}", "\"secret\"",      "1e400",
    "-0.0",            "1.5e-7",          "\"\\ud83d\\ude00\"", "\"\\u0000\"",
    "\"\\/\\b\\f\\n\\r\\t\"", "nul",      "tru",              "{\"a\":1,\"a\":2}"};

// Small documents of each shape the reader takes; the corpus adds whole pipeline files.
std::vector<std::string> doc_seeds() {
  return {
      R"({"nodes":[]})",
      R"({"formatVersion":1,"nodes":[{"id":"a","type":"source","position":{"x":1.5,"y":-2},"data":{"label":"A","componentId":"src.csv","properties":{"path":"in.csv","n":[1,2.5,-3,true,null,{"k":"v"}]},"schema":[{"name":"c","type":"int64","nullable":false,"primaryKey":true,"format":"%Y","tags":["t"]}],"sampleRows":[{"c":1}],"disabled":false,"alias":"x"}}],"edges":[{"id":"e","source":"a","target":"b","sourceHandle":"out","targetHandle":"in","type":"smooth","data":{"connectionType":"data","label":"L","condition":"x > 1"}}],"resourcePool":"pool","parameters":{"p":{"type":"integer","required":true,"default":"5","enum":["5","6"],"minimum":0,"maximum":10.5,"pattern":"^[0-9]+$","description":"d"}},"maxRunSeconds":60})",
      R"({"nodes":[["a",null,[1,2],["L"]]],"edges":[["e","a","b"]],"parameters":{"p":["number"]}})",
      R"({"nodes":[{"id":"a","position":{"x":0,"y":0},"data":{"label":"A","schema":[{"name":"c","type":{"decimal":null}}]}}]})",
      "{\n  \"nodes\": [],\n  \"name\": \"unknown members are skipped\",\n  \"x\": [[[{}]]]\n}",
      R"({"nodes":[{"id":"\u00e9\ud83d\ude00","position":{"x":1e16,"y":5e-324},"data":{"label":"\"q\"\\"}}]})",
      R"([1,"two",{"three":3.0},[null,false,true],-0,18446744073709551615,-9223372036854775808])",
  };
}

// What the JSON reader refuses in any value and the document reader only in the values it
// keeps.
constexpr std::array<std::string_view, 5> kSkippedValueErrors = {
    "invalid unicode code point", "lone leading surrogate in hex escape",
    "unexpected end of hex escape", "number out of range", "recursion limit exceeded"};

// " at line N column M" at the end.
bool ends_with_text_position(std::string_view text) {
  auto digits_before = [&](std::size_t end) {
    std::size_t start = end;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    return start < end ? start : std::string_view::npos;
  };
  std::size_t column_start = digits_before(text.size());
  if (column_start == std::string_view::npos) return false;
  constexpr std::string_view kColumn = " column ";
  if (column_start < kColumn.size() ||
      text.substr(column_start - kColumn.size(), kColumn.size()) != kColumn)
    return false;
  std::size_t line_start = digits_before(column_start - kColumn.size());
  constexpr std::string_view kLine = " at line ";
  return line_start != std::string_view::npos && line_start >= kLine.size() &&
         text.substr(line_start - kLine.size(), kLine.size()) == kLine;
}

// The line and column an error names exist in the input: the line is one of its lines and
// the column (bytes read on that line) at most that line's length.
bool position_in_text(std::string_view error, std::string_view input) {
  std::size_t at = error.rfind(" at line ");
  std::size_t line = 0, column = 0;
  if (std::sscanf(std::string(error.substr(at)).c_str(), " at line %zu column %zu", &line, &column) != 2)
    return false;
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    start = input.find('\n', start);
    if (start == std::string_view::npos) return false;
    ++start;
  }
  std::size_t end = input.find('\n', start);
  if (end == std::string_view::npos) end = input.size();
  return line >= 1 && column <= end - start;
}

std::optional<std::string> check_refusal(std::string_view what, const std::string& error,
                                         std::string_view input, FuzzReport& report) {
  if (error.empty()) return std::string(what) + " refused the input with an empty error text";
  if (!ends_with_text_position(error))
    return std::string(what) + " gave an error without its position: " + error;
  if (!position_in_text(error, input))
    return std::string(what) + " gave a position outside the text: " + error;
  report.error_text(error);
  return std::nullopt;
}

std::optional<std::string> check_json_value(const Json& value) {
  const std::string compact = json_to_compact(value);
  auto again = parse_json_text(compact);
  if (!again) return "the compact text of a read value does not read: " + again.error();
  if (json_to_compact(*again) != compact) return "the compact text changes when read and written again";
  auto pretty = parse_json_text(json_to_pretty(value));
  if (!pretty) return "the indented text of a read value does not read: " + pretty.error();
  if (json_to_compact(*pretty) != compact) return "the indented text reads to another value";
  return std::nullopt;
}

std::optional<std::string> check_doc(const PipelineDoc& doc) {
  std::string compact;
  write_pipeline_doc_json(doc, compact);
  auto again = parse_pipeline_doc(compact);
  if (!again) return "the written document does not read: " + again.error() + "\n" + compact;
  if (*again != doc) return "the written document reads to another document:\n" + compact;
  std::string compact_again;
  write_pipeline_doc_json(*again, compact_again);
  if (compact_again != compact) return "the written document is not canonical:\n" + compact;
  std::string pretty;
  write_pipeline_doc_pretty(doc, pretty);
  auto from_pretty = parse_pipeline_doc(pretty);
  if (!from_pretty) return "the indented document does not read: " + from_pretty.error();
  if (*from_pretty != doc) return "the indented document reads to another document";
  if (pipeline_hash(*again) != pipeline_hash(doc)) return "the hash changes when written and read";
  return std::nullopt;
}

std::optional<std::string> check_doc_input(std::string_view input, FuzzReport& report) {
  auto value = parse_json_text(input);
  if (!value) {
    if (auto f = check_refusal("the JSON reader", value.error(), input, report)) return f;
  } else if (auto f = check_json_value(*value)) {
    return f;
  }

  auto doc = parse_pipeline_doc(input);
  if (!doc) return check_refusal("the document reader", doc.error(), input, report);
  // The document reader refuses duplicate keys, so what it takes the plain reader takes too,
  // and the value gives the same document; except that members it does not know are only
  // skipped, and a skipped value need only be well formed (its text need not be UTF-8, its
  // numbers need not fit, its nesting has no limit).
  if (!value) {
    for (std::string_view skipped_only : kSkippedValueErrors)
      if (value.error().starts_with(skipped_only)) return check_doc(*doc);
    return "the document reader took text the JSON reader refused: " + value.error();
  }
  auto from_value = pipeline_doc_from_value(*value);
  if (!from_value) return "the document reads from text but not from its value: " + from_value.error();
  if (*from_value != *doc) return "the document read from the value differs from the one read from text";
  return check_doc(*doc);
}

}  // namespace

const FuzzTarget& doc_fuzz_target() {
  static const FuzzTarget target{"doc", doc_seeds, kDocTokens, check_doc_input};
  return target;
}

}  // namespace sorbel::fuzz
