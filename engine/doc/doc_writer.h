#pragma once
// Writing pipeline documents and their pieces. Every output comes from the same rules, so a
// document read and written again has one canonical form: members in declaration order,
// optional members left out when absent (a node's `type` is written as null instead), the
// parameters in byte order of their names, numbers and strings as engine/base/json/text.h
// writes them. Writing never fails.

#include <map>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

// The document as an insertion-ordered JSON object; rendering it gives the texts below.
Json serialize_pipeline_doc(const PipelineDoc& doc);
// Appends the compact text (no white space): the text that is hashed.
void write_pipeline_doc_json(const PipelineDoc& doc, std::string& out);
// Appends the indented text (two spaces per level, no trailing newline).
void write_pipeline_doc_pretty(const PipelineDoc& doc, std::string& out);

Json serialize_pipeline_node(const PipelineNode& node);
Json serialize_pipeline_edge(const PipelineEdge& edge);
// A list of columns as a JSON array of Column objects.
Json serialize_column(const std::vector<Column>& columns);
// Appends serialize_column as compact text.
void write_columns_json(const std::vector<Column>& columns, std::string& out);

// The parameter map as a JSON object, names in byte order.
Json serialize_param_specs(const std::map<std::string, ParamSpec>& parameters);
// Appends the parameter map as a compact JSON object.
void write_param_specs_compact(const std::map<std::string, ParamSpec>& parameters,
                               std::string& out);
// Appends the parameter map as an indented JSON object standing at `indent_level` of an
// enclosing indented document (its members at indent_level + 1, its closing brace at
// indent_level).
void write_param_specs_json(const std::map<std::string, ParamSpec>& parameters,
                            std::string& out, int indent_level);

// SHA-256 of the document's compact text as 64 lowercase hexadecimal digits. It depends on
// the model only: not on the file's layout, member order, unknown members or members equal to
// their defaults; it does depend on node and edge order and on everything inside properties.
std::string pipeline_hash(const PipelineDoc& doc);

}  // namespace sorbel
