#pragma once
// The progress lines the backfill, sequence and source-extract commands print on standard error
// as their slices finish. The slice pool reports from several worker threads at once: each line
// is formatted whole and written with a single write, so lines never interleave.

#include <string>

#include "engine/incremental/backfill_slices.h"

namespace sorbel {

// "  {key padded to 12} {status}\n": "FAILED  {error}", else "ok" when no other backfill had
// done the slice (an artifact changes nothing), else "already done by {backfill}".
std::string slice_progress_line(const SliceEvent& report);

// Writes slice_progress_line of `report` to standard error.
void print_slice_progress(SliceEvent report);

// Writes extract_progress_line of `report` (the key padded to 18) to standard error.
void print_extract_progress(SliceEvent report);

}  // namespace sorbel
