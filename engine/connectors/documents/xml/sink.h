#pragma once
// snk.xml: the upstream rows as one XML document (a root element, one element per row, one per
// column), replaced whole through a temporary file and a rename.

#include <string>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/file_values/exact_rows.h"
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

// The whole document for `rows` (cancel may be null: Cancelled when it is set between rows): one
// element per column in column order, a number with every digit (a double's NaN and infinities
// as XML Schema's NaN, INF and -INF), a nested or JSON value as its JSON text in CDATA, NULL as an
// empty element. A text holding a character XML cannot hold (a C0 control other than tab, line
// feed and carriage return, U+FFFE, U+FFFF) fails naming the column and the row.
Result<std::string> render_xml_document(const XmlSinkSettings& settings, const ExactRows& rows,
                                        const std::atomic<bool>* cancel);

// The executor. Summary: "xml: wrote {} rows to {}".
Result<std::string> run_xml_sink(const NativeCall& call);

}  // namespace sorbel
