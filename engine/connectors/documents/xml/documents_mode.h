#pragma once
// The XML source's documents mode: every upstream row names one document by URI; the documents
// are opened through the artifact access layer and parsed one after another into the stage's
// spill, each row carrying the chosen upstream columns and its document's URI and hash.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/connectors/documents/xml/source.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

class Spill;

struct XmlDocumentsRead {
  const EngineContext& ctx;
  const std::string& database;
  std::string_view setup_sql;  // the run's storage secrets, in front of the numbering statement
  const XmlSourceSettings& settings;
  std::string_view relation;   // the stage's table
  Spill& spill;
  std::uint64_t& rows;
  std::uint64_t& skipped;
};

// Without an input relation: nothing. Errors: DuckDB's; Query "no '{}' to read on an upstream
// row. ..."; Config "xml: {} is a zip, ..."; a document's failure unless the error policy is
// exactly "skip" (then one line on standard error and the skipped counter); Cancelled.
Result<void> stream_xml_source(const XmlDocumentsRead& read);

}  // namespace sorbel
