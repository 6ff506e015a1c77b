#pragma once
// The probe that asks a chunked source for the extent of its key: one small run of the node,
// constrained to nothing, whose MIN, MAX and NULL count land in a Parquet file in a private
// temporary folder and are read back.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/incremental/chunk_plan.h"
#include "engine/incremental/managed_run.h"

namespace sorbel {

// What the probe found: the bounds (none for a hash key) and the rows whose key is NULL.
struct ProbedChunkBounds {
  std::optional<ChunkBounds> bounds;
  std::uint64_t nulls = 0;
};

// The first row of a probe result read for `strategy`. `nulls`: a number, or a text holding one
// (trimmed); anything else counts as 0; clamped to 0 and the largest unsigned value. Range:
// `lo` and `hi` read the same way, integers exactly; a fractional `lo` is rounded down and a
// fractional `hi` up, so that every key between them lies in a chunk. Time: `lo` and `hi` are
// texts whose first 10 characters make a date. Error, when the values are missing: "{node} has
// no non-null values in {column}, so there is nothing to chunk".
std::expected<ProbedChunkBounds, std::string> read_probe_row(const Json& row,
                                                             const ChunkStrategy& strategy,
                                                             std::string_view node_id);

// The probe document: `pipeline` with its nodes replaced by the chunked node (its properties
// replaced by `probe_properties`) feeding a Parquet sink that writes `probe_file`, and one edge.
Json chunk_probe_document(const Json& pipeline, const Json& node, Json probe_properties,
                          const std::filesystem::path& probe_file);

// Runs the probe of `node_id` in `pipeline` (a parsed pipeline document). `prepare` (may be
// empty) is applied to the probe document before the run, like the chunk runs' document step;
// environment, vault and context references of `workspace` are filled as for a chunk. The
// probe file lives in a folder made by mkdtemp (0700) under the temporary folder, named
// "sorbel_probe_{pid}_{node id, letters and digits only}_" plus a random suffix, and is removed
// with its folder on every way out; folders of that form left by processes that are gone (a
// killed runner) are removed first. Errors: read_chunk_plan's and constrain_node_read's texts,
// "the probe could not build a read for this node", the column check's, "building the probe's
// document: {}", "probing {node} failed: {run error}", "reading the probe result: {}", "the
// probe returned no rows", read_probe_row's, or the folder's creation failure.
std::expected<ProbedChunkBounds, std::string> probe_chunk_bounds(
    const Json& pipeline, std::string_view node_id, const std::filesystem::path& duckdb_bin,
    const std::filesystem::path& workspace, const PrepareStep& prepare);

// "{lo}..{hi}" of probed bounds, as the source command reports them; empty for none.
std::string chunk_bounds_text(const std::optional<ChunkBounds>& bounds);

}  // namespace sorbel
