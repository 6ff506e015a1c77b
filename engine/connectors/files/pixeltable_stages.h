#pragma once
// Pixeltable tables through a generated Python script run by an interpreter that has the
// pixeltable package; rows cross as Parquet in the run's private folder.

#include <string>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The scripts (settings as the compiler wrote them). Every text placed as data is a Python
// literal; the filter is an expression and stands as written.
std::string pixeltable_sink_script(const Json& settings, const std::string& handover);
std::string pixeltable_source_script(const Json& settings, const std::string& folder);

// Summaries "pixeltable: wrote {table} ({mode})" and "pixeltable: materialized {table} into
// {relation}". Errors: those of pixeltable_run_script, Query "pixeltable: {table} exported
// nothing. Check the table path and that pixeltable is installed", DuckDB's. The hand-over file
// and the export folder are gone when the stage returns.
Result<std::string> run_pixeltable_sink(const NativeCall& call);
Result<std::string> run_pixeltable_source(const NativeCall& call);

}  // namespace sorbel
