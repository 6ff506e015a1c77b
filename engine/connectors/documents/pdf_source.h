#pragma once
// The PDF source (src.pdf): one row per page of each document, the documents named by a path
// (a file, or a folder of .pdf files) or by the rows of an upstream relation.
//
// Each document is read by the helper program sorbel-pdf-reader (beside the bridges), in a
// process of its own: the runner never loads the PDF libraries, a document that crashes them
// fails alone, and a cancel kills the helper.

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

class Spill;
struct EngineContext;

struct PdfSourceSettings {
  std::string relation;
  std::string path;
  DocumentInputOptions input;
  std::string on_error = "fail";
  std::optional<std::vector<Column>> columns;
  bool recursive = false;
};

// The settings record the node compiler filled (pdf_source_settings).
PdfSourceSettings pdf_source_settings_from_json(const Json& settings, std::string_view relation);

// What the helper read of one document.
struct PdfDocument {
  Json metadata;                  // title, author, creator, producer, created (each when found), page_count
  std::vector<Json> boxes;        // per page: [width, height], or null without a MediaBox
  std::vector<std::string> texts; // per page, as the extractor returned them (may be fewer)
};

// Why a document could not be read: the parser refused it (Open), the text extractor reported
// an error (Extract), a page could not be read whole (Damaged: `page` of `pages`, the first such
// page, and what was wrong with it), or the reading broke down (the helper died, ran too long or
// printed too much: Broken, with the reason).
struct PdfReadFailure {
  enum class Kind { Open, Extract, Damaged, Broken };
  Kind kind;
  std::string message;
  std::size_t page = 0;
  std::size_t pages = 0;
};

// Reads `file` with the helper program. The outer error is the stage's own trouble (Cancelled,
// or Other "pdf: the PDF reader {program} could not be started: {reason}"); the inner one is the
// document's.
// `program` is the helper to run (sorbel-pdf-reader beside the bridges when empty).
Result<std::expected<PdfDocument, PdfReadFailure>> read_pdf_document(const std::filesystem::path& file,
                                                                      const std::atomic<bool>* cancel,
                                                                      const std::filesystem::path& program = {});

// The reading of one document for the stage: fetches it (a local path in place; s3://, s3a://,
// http(s):// and sftp:// through a spool file in the run's folder), reads it and pushes one row
// per page into `spill`. A document with a page that cannot be read is unreadable as a whole:
// no row of it is landed. With on_error "skip" an unreadable document is reported on standard
// error ("sorbel: pdf: skipping {uri}: ...", naming the page when one is at fault) and counted in
// `skipped` instead of failing.
struct PdfReadContext {
  const EngineContext& ctx;
  const PdfSourceSettings& settings;
  std::filesystem::path spool_folder;
  Spill& spill;
  std::uint64_t& pages;
  std::uint64_t& skipped;
};
Result<void> read_pdf_info(PdfReadContext& env, const std::string& uri, const std::optional<std::string>& sha256,
                           const Json& upstream_row);

// The documents of a path: the path itself when it is not a folder, else the files of the
// folder (and, with `recursive`, of its sub-folders, symbolic links to folders not followed)
// whose extension is "pdf" in any case, sorted by path. A document that is a symbolic link
// leading out of the folder is refused (Config): "pdf: {entry} is a link that leads out of
// {path}, so it is not read".
Result<std::vector<std::string>> pdf_documents_at(const std::string& path, bool recursive);

// The executor of src.pdf. Summary "pdf: materialized {} page(s) from {} document(s){}", or
// "\x01unchanged\x01pdf: 0 documents to read" for an empty upstream.
Result<std::string> run_pdf_source(const NativeCall& call);

}  // namespace sorbel
