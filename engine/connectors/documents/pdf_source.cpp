/*
 * Lands PDF documents as a table with one row per page. run_pdf_source decodes the settings, takes
 * the documents from a path listing or from the rows of an upstream relation, and hands them one
 * at a time to read_pdf_info. That step fetches the document, has read_pdf_document run the helper
 * in a child process, and pushes the page rows into a spill shared by the whole run. The spill
 * becomes the table only after the last document, so an error on the way returns before the table
 * is written. Trouble with the run and trouble with a document travel as separate errors, and
 * onError "skip" forgives only the second kind and failed fetches.
 */
#include "engine/exec/run_fence.h"
#include "engine/connectors/documents/pdf_source.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cstdio>

#include "engine/base/bridge_module.h"
#include "engine/base/files/workspace_containment.h"
#include "engine/base/process/child_process.h"
#include "engine/base/sql/text.h"
#include "engine/base/utf8.h"
#include "engine/connectors/documents/artifact_rows.h"
#include "engine/connectors/remote/artifact/fetch.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/spill/spill.h"
#include "engine/exec/duckdb/typed_columns.h"
#include "engine/plan/compilers/documents/input_settings.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

// A document whose reading takes longer than this is given up as broken.
constexpr auto kPdfReadTimeLimit = std::chrono::minutes(10);
// The helper's output (mostly page texts) past this is given up as broken.
constexpr std::size_t kPdfReaderOutputLimit = 512u << 20;
// A remote document larger than this is not fetched.
constexpr std::uint64_t kPdfMaxFetchBytes = 4ull << 30;

// A value of another type counts as missing, so a number under "path" gives the fallback instead
// of an exception.
std::string pdf_text_setting(const Json& settings, const char* key, std::string fallback) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : fallback;
}

fs::path pdf_reader_program() { return fs::path(bridge_folder()) / "sorbel-pdf-reader"; }

// Words for a child that did not end well. The limits come first because a child stopped by one of
// them has no telling status of its own; for the other endings a signal is named before the exit
// status.
std::string pdf_child_end_text(const ChildResult& ran) {
  switch (ran.end) {
    case ChildEnd::TimedOut:
      return fmt::format("reading took longer than {} minutes",
                         std::chrono::duration_cast<std::chrono::minutes>(kPdfReadTimeLimit).count());
    case ChildEnd::OutputLimit:
      // The shift by 20 turns bytes back into MiB, so the message follows the constant: 512u << 20
      // prints as 512.
      return fmt::format("the document's text is larger than {} MiB", kPdfReaderOutputLimit >> 20);
    default:
      break;
  }
  if (ran.term_signal != 0) return fmt::format("the PDF reader was killed by signal {}", ran.term_signal);
  return fmt::format("the PDF reader exited with status {}", ran.exit_code);
}

// The JSON lines the helper printed, in order, up to the first one that does not read.
std::vector<Json> pdf_reader_lines(const std::string& out) {
  std::vector<Json> lines;
  std::size_t from = 0;
  while (from < out.size()) {
    std::size_t end = out.find('\n', from);
    if (end == std::string::npos) break;  // a line cut short by a crash
    // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
    // next check catches.
    Json line = Json::parse(out.substr(from, end - from), nullptr, false);
    // Reading stops here instead of passing over the line, because read_pdf_document knows the
    // lines by position: the first holds the metadata and boxes, the second the texts. Dropping
    // one would move the next into its place.
    if (line.is_discarded() || !line.is_object()) break;
    lines.push_back(std::move(line));
    from = end + 1;
  }
  return lines;
}

std::string pdf_damage_text(const PdfReadFailure& f) {
  return fmt::format("page {} of {} cannot be read ({})", f.page, f.pages, f.message);
}

// The line is built whole and written with one call, so its parts are not separate writes to
// standard error.
void pdf_warn_skip(const std::string& uri, const std::string& reason) {
  std::string line = fmt::format("sorbel: pdf: skipping {}: {}\n", uri, reason);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

PdfSourceSettings pdf_source_settings_from_json(const Json& settings, std::string_view relation) {
  PdfSourceSettings s;
  s.relation = pdf_text_setting(settings, "node_id", std::string(relation));
  s.path = pdf_text_setting(settings, "path", "");
  if (auto it = settings.find("input"); it != settings.end()) s.input = document_input_from_json(*it);
  s.on_error = pdf_text_setting(settings, "onError", "fail");
  // A missing, empty or undecodable list leaves columns unset, and run_pdf_source then finishes
  // the spill without declared types.
  if (auto it = settings.find("columns"); it != settings.end() && it->is_array() && !it->empty())
    if (auto cols = columns_from_value(*it); cols && !cols->empty()) s.columns = std::move(*cols);
  if (auto it = settings.find("recursive"); it != settings.end() && it->is_boolean()) s.recursive = it->get<bool>();
  return s;
}

// Runs the helper on one file and sorts the outcome in a fixed order: a failed start, a cancel, an
// error the helper printed, an incomplete run, a damaged page, and last the document. An earlier
// case hides the later ones, so moving a check changes which message the user sees.
Result<std::expected<PdfDocument, PdfReadFailure>> read_pdf_document(const fs::path& file,
                                                                      const std::atomic<bool>* cancel,
                                                                      const fs::path& helper) {
  using Outcome = std::expected<PdfDocument, PdfReadFailure>;
  const fs::path program = helper.empty() ? pdf_reader_program() : helper;
  ChildSpec spec;
  spec.program = program;
  spec.args = {file.string()};
  spec.input = ChildInput::Null;
  spec.out = ChildOutput::Capture;
  // The helper's standard error is not captured; its own account of a failure is read from the
  // JSON lines on standard output.
  spec.err = ChildOutput::Null;
  spec.out_limit = kPdfReaderOutputLimit;
  ChildWatch watch;
  watch.cancel = cancel;
  // The steady clock keeps a change of the system time from shortening or stretching the limit.
  // The time to start the helper counts towards it.
  watch.deadline = std::chrono::steady_clock::now() + kPdfReadTimeLimit;
  auto ran = run_child(spec, watch);
  if (!ran)
    return other_error(fmt::format("pdf: the PDF reader {} could not be started: {}", program.string(),
                                   std::generic_category().message(ran.error().os_error)));
  // This comes before the output is looked at. A cancelled helper leaves too few lines, which
  // would otherwise pass for a Broken document and be skipped under onError "skip".
  if (ran->end == ChildEnd::Cancelled) return cancelled_error();

  const std::vector<Json> lines = pdf_reader_lines(ran->out);
  // A line reports failure by having an "error" key at all. The value "open" means Open and any
  // other value means Extract; a missing or non-text message becomes "unknown error".
  auto failed = [&](const Json& line) -> std::optional<PdfReadFailure> {
    auto e = line.find("error");
    if (e == line.end()) return std::nullopt;
    auto m = line.find("message");
    std::string message = m != line.end() && m->is_string() ? m->get<std::string>() : std::string("unknown error");
    return PdfReadFailure{*e == "open" ? PdfReadFailure::Kind::Open : PdfReadFailure::Kind::Extract, message};
  };
  // Printed errors are looked for before the exit status, so a helper that explains itself and
  // then exits with a failure keeps its explanation.
  if (!lines.empty())
    if (auto f = failed(lines[0])) return Outcome(std::unexpected(*f));
  if (lines.size() >= 2)
    if (auto f = failed(lines[1])) return Outcome(std::unexpected(*f));
  // Proof of a whole reading: both lines, and a clean exit.
  if (lines.size() < 2 || !ran->succeeded())
    return Outcome(std::unexpected(PdfReadFailure{PdfReadFailure::Kind::Broken, pdf_child_end_text(*ran)}));
  // The first page either library could not read whole.
  std::optional<PdfReadFailure> damaged;
  const std::size_t page_count = lines[0].value("pages", std::size_t{0});
  // Both lines may carry a "damaged" list, and the lowest page number across them wins. If the
  // first line names page 7 and the second pages 3 and 9, damaged goes from 7 to 3 and 9 is passed
  // over. On equal pages the earlier entry stays.
  for (const Json& line : lines) {
    auto list = line.find("damaged");
    if (list == line.end() || !list->is_array()) continue;
    for (const Json& entry : *list) {
      if (!entry.is_object()) continue;
      const std::size_t page = entry.value("page", std::size_t{0});
      if (damaged && damaged->page <= page) continue;
      // The larger of the two numbers is used as the total, so the text stays sensible when the
      // page count is missing: page 5 with a count of 0 reads "page 5 of 5".
      damaged = PdfReadFailure{PdfReadFailure::Kind::Damaged, entry.value("reason", std::string("unknown damage")),
                               page, std::max(page_count, page)};
    }
  }
  if (damaged) return Outcome(std::unexpected(std::move(*damaged)));

  PdfDocument doc;
  doc.metadata = lines[0].value("metadata", Json::object());
  // Null boxes are kept, because the position in this list is the page and its length decides how
  // many rows the document gives.
  if (auto b = lines[0].find("boxes"); b != lines[0].end() && b->is_array())
    for (const Json& box : *b) doc.boxes.push_back(box);
  // A text that is not a string becomes an empty one instead of being dropped, so that texts[i]
  // still belongs to page i.
  if (auto t = lines[1].find("texts"); t != lines[1].end() && t->is_array())
    for (const Json& text : *t) doc.texts.push_back(text.is_string() ? text.get<std::string>() : std::string());
  return Outcome(std::move(doc));
}

Result<void> read_pdf_info(PdfReadContext& env, const std::string& uri, const std::optional<std::string>& sha256,
                           const Json& upstream_row) {
  if (env.ctx.cancelled()) return cancelled_error();
  // Any value other than "skip" makes an unreadable document fail the run.
  const bool skip = env.settings.on_error == "skip";

  auto fetched = fetch_artifact_uri(env.settings.input.remote, uri, env.spool_folder, kPdfMaxFetchBytes);
  if (!fetched) {
    if (!skip) return std::unexpected(std::move(fetched.error()));
    pdf_warn_skip(uri, fetched.error().message());
    // A skipped document still returns success, so run_pdf_source counts it as processed and takes
    // it off again in the summary.
    ++env.skipped;
    return {};
  }
  // A file name need not be valid UTF-8, so the path is converted before a message carries it.
  const std::string local = utf8_lossy(fetched->path().string());
  // The outer error, a cancel or a helper that cannot start, leaves here whatever onError says; it
  // would hit the next document just the same.
  TRY_ASSIGN(auto outcome, read_pdf_document(fetched->path(), env.ctx.cancel.get()));
  if (!outcome) {
    const PdfReadFailure& f = outcome.error();
    if (skip) {
      switch (f.kind) {
        case PdfReadFailure::Kind::Open:
          pdf_warn_skip(uri, f.message);
          break;
        case PdfReadFailure::Kind::Extract:
          pdf_warn_skip(uri, "extract text: " + f.message);
          break;
        case PdfReadFailure::Kind::Damaged:
          pdf_warn_skip(uri, pdf_damage_text(f));
          break;
        case PdfReadFailure::Kind::Broken:
          pdf_warn_skip(uri, "the file is malformed, or uses a feature the text extractor cannot read");
          break;
      }
      ++env.skipped;
      return {};
    }
    switch (f.kind) {
      case PdfReadFailure::Kind::Open:
        return query_error(fmt::format("pdf: open {}: {}", uri, f.message));
      case PdfReadFailure::Kind::Extract:
        return query_error(fmt::format("pdf: extract text from {}: {}", local, f.message));
      case PdfReadFailure::Kind::Damaged:
        return query_error(fmt::format(
            "pdf: {}: {}; no page of the document is landed (onError \"skip\" passes over such documents)", uri,
            pdf_damage_text(f)));
      case PdfReadFailure::Kind::Broken:
        return query_error(fmt::format(
            "pdf: {} could not be parsed (the file is malformed, or uses a feature the text extractor cannot read)",
            local));
    }
  }

  const PdfDocument& doc = *outcome;
  // Nothing has been pushed before this loop, so a document that failed above leaves no partial
  // rows in the spill. The boxes set the number of rows, and a page without a text gets an empty
  // one.
  for (std::size_t i = 0; i < doc.boxes.size(); ++i) {
    Json row = Json::object();
    row["document_id"] = uri;
    row["document_uri"] = uri;
    // A carried column the upstream row lacks is written as null, so the key is present in the
    // rows of every document.
    for (const std::string& name : env.settings.input.carry_columns) {
      auto it = upstream_row.is_object() ? upstream_row.find(name) : upstream_row.end();
      row[name] = it != upstream_row.end() ? *it : Json(nullptr);
    }
    row["source_sha256"] = sha256 ? Json(*sha256) : Json(nullptr);
    // The index counts from 0 and page numbers from 1.
    row["page_number"] = i + 1;
    const std::string text = i < doc.texts.size() ? doc.texts[i] : std::string();
    // A page whose text is only white space, such as " \n\f", counts as having no text layer. The
    // text itself is stored untrimmed.
    row["has_text_layer"] = text.find_first_not_of(" \t\n\r\f\v") != std::string::npos;
    row["text"] = text;
    const Json& box = doc.boxes[i];
    // Width and height are set together or both null; a box that is not exactly two numbers gives
    // neither.
    const bool sized = box.is_array() && box.size() == 2 && box[0].is_number() && box[1].is_number();
    row["width"] = sized ? box[0] : Json(nullptr);
    row["height"] = sized ? box[1] : Json(nullptr);
    row["metadata"] = doc.metadata;
    TRY(spill_push_row(env.spill, row));
    ++env.pages;
  }
  return {};
}

Result<std::vector<std::string>> pdf_documents_at(const std::string& path, bool recursive) {
  std::error_code ec;
  // The error_code overloads report instead of throwing. A path that does not exist gives an empty
  // list, which run_pdf_source turns into its "no .pdf files" error, and a path to a single file
  // is taken whatever its extension.
  if (!fs::is_directory(path, ec)) {
    if (fs::exists(path, ec)) return std::vector<std::string>{path};
    return std::vector<std::string>{};
  }
  // The folder is where the check before the run judged it; a document in it that is a link is
  // read only while it leads to a file inside the folder.
  const fs::path root = fs::canonical(path, ec);
  std::vector<std::string> found;
  // The folders still to list are a stack, not a recursion. The order of the visits does not
  // matter, since the result is sorted at the end.
  std::vector<fs::path> folders{fs::path(path)};
  while (!folders.empty()) {
    fs::path folder = std::move(folders.back());
    folders.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) continue;  // a folder that cannot be listed is passed over
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::error_code type_ec;
      // is_directory follows links, so a link to a folder lands here too and the link test keeps
      // the walk out of it; a link to a parent folder could otherwise send it round in circles. A
      // folder named "a.pdf" is likewise not taken for a document.
      if (entry.is_directory(type_ec)) {
        if (recursive && !entry.is_symlink(type_ec)) folders.push_back(entry.path());
        continue;
      }
      std::string ext = entry.path().extension().string();
      // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
      // above 127 have where char is signed.
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (ext != ".pdf") continue;
      if (entry.is_symlink(type_ec)) {
        std::error_code link_ec;
        // The target is resolved because root is resolved as well; containment means little
        // between a resolved and an unresolved path. If either cannot be resolved the link is
        // refused, and the refusal ends the whole listing, even under onError "skip".
        const fs::path leads = fs::weakly_canonical(entry.path(), link_ec);
        if (link_ec || root.empty() || !path_is_within(root, leads))
          return config_error(fmt::format("pdf: {} is a link that leads out of {}, so it is not read",
                                          entry.path().string(), path));
      }
      found.push_back(entry.path().string());
    }
  }
  // Directory iteration has no promised order, so sorting is what makes the rows come in the same
  // order on each run.
  std::sort(found.begin(), found.end());
  return found;
}

Result<std::string> run_pdf_source(const NativeCall& call) {
  if (call.ctx.cancelled()) return cancelled_error();
  PdfSourceSettings settings = pdf_source_settings_from_json(call.settings.get(), call.relation);
  // Rows name the documents: each local one is judged as the run judges a declared read.
  settings.input.remote.local_read_fence = run_read_fence(call.ctx, std::string(call.relation), settings.input.uri_column);
  const bool upstream = settings.input.input_relation.has_value();

  std::vector<std::string> documents;
  if (!upstream) {
    TRY_ASSIGN(documents, pdf_documents_at(settings.path, settings.recursive));
    if (documents.empty()) return config_error(fmt::format("pdf: no .pdf files at {}", settings.path));
  } else {
    TRY_ASSIGN(std::vector<JsonValue> counted,
               duckdb_query_json_rows(call.ctx, call.database,
                                      fmt::format("{}SELECT count(*) AS n FROM {}", call.secrets_sql,
                                                  quote_ident(*settings.input.input_relation))));
    // The count may arrive as a number or as text. A negative number is left out, since the
    // conversion to unsigned would make it huge; what is not understood stays 0.
    std::uint64_t n = 0;
    if (!counted.empty() && counted[0].get().is_object()) {
      const Json& v = counted[0].get().value("n", Json(nullptr));
      if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() > 0)) n = v.get<std::uint64_t>();
      else if (v.is_string()) n = std::strtoull(v.get<std::string>().c_str(), nullptr, 10);
    }
    if (n == 0) {
      // An empty upstream still replaces the table with an empty one, so rows of an earlier run do
      // not linger.
      TRY(run_duckdb_cli(call.ctx, call.database,
                         fmt::format("CREATE OR REPLACE TABLE {} (document_id VARCHAR, document_uri VARCHAR, "
                                     "source_sha256 VARCHAR, page_number BIGINT, text VARCHAR, has_text_layer "
                                     "BOOLEAN, width DOUBLE, height DOUBLE, metadata JSON)",
                                     quote_ident(settings.relation)),
                         false));
      // A \x escape runs on over hex digits. Here "u" and "p" end it, but a word starting with a
      // letter from a to f would be swallowed into the marker byte.
      return std::string("\x01unchanged\x01pdf: 0 documents to read");
    }
  }

  const fs::path run_folder = fs::path(call.database).parent_path();
  TRY_ASSIGN(Spill spill, spill_create(settings.relation, settings.columns, run_folder));
  std::uint64_t pages = 0, skipped = 0, processed = 0;
  // env holds references to spill and the counters, so it must not be used once the spill is moved
  // into a finishing call below.
  PdfReadContext env{call.ctx, settings, run_folder, spill, pages, skipped};
  if (!upstream) {
    for (const std::string& doc : documents) {
      TRY(read_pdf_info(env, doc, std::nullopt, Json::object()));
      ++processed;
    }
  } else {
    // The upstream row travels along for its carried columns and the hash for source_sha256. A
    // failed document's error goes back to the walk through the callback's result.
    TRY(for_each_artifact_row(call.ctx, call.database, call.secrets_sql, settings.relation, settings.input,
                              [&](const std::string& uri, const std::optional<std::string>& sha, const Json& row) -> Result<void> {
                                TRY(read_pdf_info(env, uri, sha, row));
                                ++processed;
                                return Result<void>{};
                              }));
  }

  if (settings.columns) {
    const TypedColumnSql typed = typed_column_sql(*settings.columns);
    TRY(spill_finish_with_columns(std::move(spill), call.ctx.duckdb_bin, call.database, settings.relation,
                                  typed.read_map, typed.select_list));
  } else {
    TRY(spill_finish_into_table(std::move(spill), call.ctx.duckdb_bin, call.database, settings.relation,
                                call.ctx.cancel.get()));
  }
  const std::string suffix = skipped > 0 ? fmt::format(" ({} skipped as unreadable)", skipped) : std::string();
  // processed includes the skipped documents: 5 processed with 2 skipped reads "from 3 document(s)
  // (2 skipped as unreadable)".
  return fmt::format("pdf: materialized {} page(s) from {} document(s){}", pages, processed - skipped, suffix);
}

}  // namespace sorbel
