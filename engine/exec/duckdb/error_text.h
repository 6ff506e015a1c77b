#pragma once
// The text of a DuckDB failure as a run reports it. Every path by which DuckDB's standard error
// becomes an error (a stage of the run's script, a call of the driver) goes through here.

#include <string>
#include <string_view>

namespace sorbel {

// `text` (DuckDB's standard error) trimmed, without the stack trace DuckDB adds to an internal
// error: the line that reads "Stack Trace:" and the frames after it (lines ending in "[0x...]",
// and the blank lines among them), which say nothing to whoever runs the pipeline and show the
// machine's paths. DuckDB's message stays as it wrote it, its note on internal errors included,
// before the trace or after it.
std::string duckdb_error_message(std::string_view text);

}  // namespace sorbel
