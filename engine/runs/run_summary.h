#pragma once
// The text a headless run answers with: its summary block, the rows of a partial run's target
// node, and the verdict on a provenance manifest. Every front end that shows a run (the runner,
// the console, the MCP server) shows these same texts.

#include <string>

#include "engine/exec/run_types.h"

namespace sorbel {

// The summary block, one line per row, each ending in "\n":
//   "status   : {status}"
//   "recorded : no - see the message above; the run itself is not repeated"  (only when !recorded)
//   "duration : {ms} ms"
//   "error    : {error}"                                                       (when set)
//   "incomplete: {reason, else "stopped early"} - the rows produced are correct and are not all
//    of them; nothing downstream ran"                                          (when incomplete)
// then a line per node in id order: two spaces, the id padded to 20 bytes, a space, its status,
// " ({rows} rows)" when counted (" (rows not counted)" for an "ok" or "unchanged" node that
// makes a relation whose rows the run did not count) and " - {note}" when the note is not blank.
std::string run_summary_text(const RunResult& result, bool recorded);

// The rows the run captured for `target`: a blank line, the column names, then one line per
// row, fields separated by tabs. A field is empty for null or a missing member, a text as it is,
// NaN and the infinities as DuckDB prints them ("NaN", "Infinity", "-Infinity"), anything else
// as compact JSON. A preview that holds the whole 100 rows it may hold ends with a line saying
// so: "(the first {n} of {total} rows: the preview stops at 100)" when the node's count is
// larger, "(the first {n} rows: the preview stops at 100, so there may be more)" when it is
// not known. Without a preview of `target`, "\n(no rows to show for {target}: it produces
// no output relation)\n" when the run succeeded, else nothing.
std::string target_rows_text(const RunResult& result, const std::string& target);

// "manifest : valid\n" or "manifest : INVALID\n".
std::string manifest_verdict_text(bool valid);

}  // namespace sorbel
