#pragma once
// Running backfills: the entry every backfill run goes through, and the chunk driver that runs a
// chunk ledger, one bounded read of the chunked node per slice, each committed as a Parquet
// part file with its size and SHA-256; and the union read of a finished extract.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/incremental/backfill_slices.h"

namespace sorbel {

// Chunk ledgers go to run_chunked_extract; partition and sequence backfills to
// run_pipeline_slices (never an error). `below_admin`: the backfill is run on the word of
// someone below admin, and so is every slice (run_pipeline_managed).
std::expected<Backfill, std::string> run_backfill_by_kind(
    const std::filesystem::path& workspace, const std::filesystem::path& duckdb_bin,
    Backfill backfill, bool force, const PrepareStep& prepare_document,
    const SliceEventSink& on_slice_event, bool below_admin = false);

// The commands' entry: the DuckDB program as resolve_duckdb_bin finds it without a `--duckdb`
// path, then run_backfill_by_kind with `prepare_document` (may be empty) on every slice's
// document. Errors: the resolution's text, then the run's.
std::expected<Backfill, std::string> run_backfill_with_default_duckdb(
    const std::filesystem::path& workspace, Backfill backfill, bool force,
    const SliceEventSink& on_slice_event, const PrepareStep& prepare_document = PrepareStep{});

// Fails only when the pipeline file cannot be read or parsed, or the ledger names no chunked
// node; otherwise returns the ledger after the run. Committed parts whose file is gone or has
// another size are set back to requested first. `below_admin`: as run_backfill_by_kind.
std::expected<Backfill, std::string> run_chunked_extract(
    const std::filesystem::path& workspace, const std::filesystem::path& duckdb_bin,
    Backfill ledger, bool force, const PrepareStep& prepare_document,
    const SliceEventSink& on_slice_event, bool below_admin = false);

// <workspace>/.sorbel/chunks/<id>
std::filesystem::path chunk_staging_dir(const std::filesystem::path& workspace,
                                        std::string_view ledger_id);
std::string path_with_forward_slashes(const std::filesystem::path& path);
// "part-{key with every character but ASCII letters and digits as -}"
std::string chunk_part_stem(std::string_view key);

// "SELECT * FROM read_parquet([...])" over every slice's part, or the reason why the extract
// cannot be read as a whole.
std::expected<std::string, std::string> chunk_union_read(const std::vector<PartitionRun>& slices);

}  // namespace sorbel
