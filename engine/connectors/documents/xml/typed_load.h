#pragma once
// The XML source's path mode with declared columns: the rows reach DuckDB through a pipe while
// the document is still parsed, each as a headerless CSV line of the declared columns' values
// (only those are taken from the row element), and the one DuckDB call that reads them makes
// the node's table through the typed select list and counts it. Nothing is staged on disk and
// DuckDB parses no JSON; a row too long for a pipe's read sends itself and every later row to a
// file in the run's folder instead, added to the table once the parse has ended.

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/connectors/documents/xml/document_reader.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The longest CSV line of a row that goes through the pipe: DuckDB reads a pipe in buffers that
// must each hold whole lines.
inline constexpr std::uint64_t kXmlPipeRowBytes = 1u << 20;

struct XmlTypedLoad {
  std::uint64_t rows = 0;     // the rows the parse gave, which is the count of the table made
};

// Parses `doc` into `table` (created or replaced) of `columns` in the run database of `call`,
// each value typed as TRY_CAST(NULLIF(text, '') AS type), rows in document order. A document
// without rows gives the empty table of the columns. Errors: those of read_xml_path_document
// (rows.h's with columns), "passing the rows through {path}: {}" (RowPipe), DuckDB's error,
// Query "xml: DuckDB stopped reading the rows of {document}" when its read ended before the
// rows did without an error, Query "xml: the table {table} holds {n} rows where {document}
// gave {m}" when the count of the table made is not the parse's, Query "xml: parse {document}:
// row {n} holds {bytes} bytes of declared column values, more than the 256 MiB a row may hold"
// (the CSV line of one row), Query "xml: create {path}: {}"
// / "xml: write {path}: {}" for the file of long rows, Cancelled.
Result<XmlTypedLoad> load_typed_xml_document(const NativeCall& call, const XmlPathDocument& doc,
                                             std::string_view table, const std::vector<Column>& columns);

}  // namespace sorbel
