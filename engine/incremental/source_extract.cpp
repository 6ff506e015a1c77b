/*
 * Stores a chunk plan as a ledger, hands that ledger to the chunk runner, and words the progress
 * and closing texts. run_source_extract creates and stores the ledger first, announces its id,
 * then moves it into run_chunked_extract and returns that call's result unchanged.
 */
#include "engine/incremental/source_extract.h"

#include <system_error>

#include <fmt/format.h>

#include "engine/incremental/backfill_store.h"
#include "engine/incremental/chunk_exec.h"
#include "engine/incremental/column_padding_internal.h"
#include "engine/incremental/partition_plan.h"

namespace sorbel {

namespace fs = std::filesystem;

std::expected<Backfill, std::string> create_chunk_ledger(const ChunkSet& set, const fs::path& workspace,
                                                         const std::string& pipeline_path,
                                                         std::string_view node_id) {
  Backfill ledger = build_chunk_ledger(set, workspace, pipeline_path, node_id);
  auto id = reserve_backfill_id(workspace, fmt::format("{}-{}", ledger.pipeline, node_id));
  if (!id) return std::unexpected(id.error());
  // The id must be settled before the staging folder, whose path is derived from it, and both must
  // be set before the save, or the stored record would lack them.
  ledger.id = *id;
  ledger.staging = chunk_staging_dir(workspace, ledger.id).string();
  // Stored before any chunk runs, so that a process killed at once still leaves a ledger that
  // `backfill retry` can take up.
  if (auto saved = save_new_backfill(workspace, ledger); !saved) return std::unexpected(saved.error());
  return ledger;
}

std::string extract_progress_line(const SliceEvent& event) {
  std::string status;
  // The first match wins: a failed chunk shows its error even if it has an artifact, and a reused
  // one names the earlier ledger rather than its part's size.
  if (event.error) status = fmt::format("FAILED  {}", *event.error);
  else if (event.reusedFrom) status = fmt::format("already done by {}", *event.reusedFrom);
  else if (event.artifact) status = fmt::format("{} bytes  {}", event.artifact->bytes, event.artifact->uri);
  else status = "ok";
  return fmt::format("  {} {}\n", pad_right_bytes(event.key, 18), status);
}

std::string source_extract_summary(const Backfill& ledger) {
  std::string out = fmt::format("\n{}: {}\n", ledger.id, partition_state_summary(ledger.partitions));
  // Parts that cannot be read as one relation become a line of the summary, not a failure, so the
  // resume command is still printed.
  auto read = chunk_union_read(ledger.partitions);
  if (read) out += fmt::format("\nread it with:\n  {}\n", *read);
  else out += fmt::format("\nnot yet readable as one relation: {}\n", read.error());
  out += fmt::format("\nresume with: sorbel-runner backfill retry {}\n", ledger.id);
  return out;
}

std::expected<Backfill, std::string> run_source_extract(
    const ChunkSet& set, const fs::path& workspace, const fs::path& duckdb_bin,
    const std::string& pipeline_path, std::string_view node_id, bool force, const PrepareStep& prepare,
    const std::function<void(std::string_view)>& on_start, const SliceEventSink& on_chunk) {
  auto ledger = create_chunk_ledger(set, workspace, pipeline_path, node_id);
  if (!ledger) return std::unexpected(ledger.error());
  // The id and count are read here because the next statement moves the ledger away.
  if (on_start) on_start(fmt::format("{}: {} chunk(s)\n", ledger->id, ledger->partitions.size()));
  return run_chunked_extract(workspace, duckdb_bin, std::move(*ledger), force, prepare, on_chunk);
}

}  // namespace sorbel
