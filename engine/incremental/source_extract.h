#pragma once
// `source extract`: a chunk plan run as a new chunk ledger, one bounded read per chunk committed
// as a Parquet part under <workspace>/.sorbel/chunks/<ledger id>, resumable with
// `backfill retry <ledger id>`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "engine/incremental/backfill_slices.h"
#include "engine/incremental/chunk_plan.h"
#include "engine/incremental/managed_run.h"

namespace sorbel {

// The ledger of `set` for the node, stored under a new id reserved in `workspace` (so that two
// extracts started in the same millisecond never share a record), owned by this process.
// Errors: the store's texts.
std::expected<Backfill, std::string> create_chunk_ledger(const ChunkSet& set,
                                                         const std::filesystem::path& workspace,
                                                         const std::string& pipeline_path,
                                                         std::string_view node_id);

// One finished chunk: two spaces, the key padded to 18, a space, then "FAILED  {error}",
// "already done by {ledger}", "{bytes} bytes  {uri}" or "ok"; with a line break.
std::string extract_progress_line(const SliceEvent& event);

// After the run: "\n{id}: {state counts}\n", then either "\nread it with:\n  {union read}\n" or
// "\nnot yet readable as one relation: {why}\n", then "\nresume with: sorbel-runner backfill
// retry {id}\n".
std::string source_extract_summary(const Backfill& ledger);

// Creates the ledger and runs it (run_chunked_extract) with `prepare` on every chunk's
// document. `on_start` receives "{id}: {n} chunk(s)\n" once the ledger is stored, `on_chunk`
// each finished chunk. Returns the ledger after the run, or the store's or the run's error.
std::expected<Backfill, std::string> run_source_extract(
    const ChunkSet& set, const std::filesystem::path& workspace,
    const std::filesystem::path& duckdb_bin, const std::string& pipeline_path,
    std::string_view node_id, bool force, const PrepareStep& prepare,
    const std::function<void(std::string_view)>& on_start, const SliceEventSink& on_chunk);

}  // namespace sorbel
