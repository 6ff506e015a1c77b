#pragma once
// snk.xml: the upstream rows as one XML document (a root element, one element per row, one per
// column), replaced whole through a temporary file and a rename.

#include <string>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

struct XmlSinkSettings {
  std::string relation;
  std::string path;
  std::string root_element = "root";
  std::string row_element = "row";
};

// The element a column is written as: "_" and ASCII letters kept anywhere, ASCII digits, "-"
// and "." kept after the first character, anything else "_"; "_" for an empty name.
std::string xml_column_element_name(std::string_view column);

// The whole document for `rows` (cancel may be null: Cancelled when it is set between rows).
Result<std::string> render_xml_document(const XmlSinkSettings& settings, const std::vector<JsonValue>& rows,
                                        const std::atomic<bool>* cancel);

// The executor. Summary: "xml: wrote {} rows to {}".
Result<std::string> run_xml_sink(const NativeCall& call);

}  // namespace sorbel
