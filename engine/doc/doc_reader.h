#pragma once
// Reading pipeline documents: from text (pipeline files, documents held as text), from an
// already parsed JSON value (editor requests, tests, probes) and from a file.
//
// Records may be JSON objects (members in any order, unknown members skipped) or arrays of
// their fields in declaration order. Errors are single texts: "missing field `{}`",
// "duplicate field `{}`", "unknown variant `{}`, expected {}", "invalid type: {}, expected
// {}", "invalid value: {}, expected {}", "invalid length {}, expected {}", "recursion limit
// exceeded" or a JSON syntax error; from text they end in " at line {} column {}". No call
// keeps state; nothing is returned on error.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

// Reads a document from UTF-8 text holding exactly one JSON value (white space around it
// allowed). A byte-order mark is not skipped: callers reading files use strip_bom first.
std::expected<PipelineDoc, std::string> parse_pipeline_doc(std::string_view text);

// Reads a document from a JSON value. A value holds one member per key, so the
// duplicate-field refusal of the text reader cannot occur here.
std::expected<PipelineDoc, std::string> pipeline_doc_from_value(const Json& value);

// Reads a list of columns (a JSON array of Column records) by the document's column rules.
std::expected<std::vector<Column>, std::string> columns_from_value(const Json& value);

// The text without one leading U+FEFF byte-order mark.
std::string_view strip_bom(std::string_view text);

// The keys the reader takes at the top of a pipeline document (the `partition` block is read
// apart, by partition_plan.h), in a declared column (`data.schema` items) and in a node's `data`,
// in the order it declares them: the lists docs/pipelines.md is checked against.
std::vector<std::string_view> pipeline_document_keys();
std::vector<std::string_view> column_record_keys();
std::vector<std::string_view> node_data_record_keys();

// Reads a pipeline file: drops a byte-order mark, then parse_pipeline_doc. Errors name the
// file: "read {path}: {reason}" when it cannot be read, "parse {path}: {error}" otherwise.
std::expected<PipelineDoc, std::string> read_pipeline_file(const std::filesystem::path& path);

}  // namespace sorbel
