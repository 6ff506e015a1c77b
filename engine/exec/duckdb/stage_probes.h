#pragma once
// Small operations around each stage of a run: local-or-remote locations, reading a Parquet
// sink's file back, publishing a staged output file, profiling a relation in one DuckDB call,
// recording a cached output, file digests, the summary markers of native stages, empty copies
// of relations, and putting secret masks in place of secret values in texts that are shown.
// None keeps state; none fails a run.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/run_types.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// Rows a stage preview holds at most.
inline constexpr std::size_t kPreviewRows = 100;

// (secret value, text shown in its place) pairs, longest secret first.
using SecretMasks = std::vector<std::pair<std::string, std::string>>;

// The path as the body of a DuckDB string literal: bytes that are not valid UTF-8 become
// U+FFFD, backslashes become "/", single quotes are doubled. The caller adds the quotes.
std::string sql_path_text(const std::filesystem::path& path);

// True unless the location starts (ASCII case ignored) with s3://, gs://, gcs://, az://,
// azure://, http:// or https://.
bool is_local_path(std::string_view location);
// is_local_path of a present location; nullopt for an absent one.
std::optional<bool> is_local_path_opt(const std::optional<std::string>& location);

// The FROM-clause text "read_parquet('...')" that reads a snk.parquet stage's written file back:
// only for an overwrite (or unset) write mode, without PARTITION_BY, and a local location (the
// staging file when there is one, else the target) without glob characters. nullopt otherwise.
std::optional<std::string> sink_readback_sql(const PlanStage& stage);
// The file sink_readback_sql reads, for the same stages.
std::optional<std::filesystem::path> sink_readback_file(const PlanStage& stage);

// The rows of a stage whose view is one Parquet scan counted from the file's metadata
// (StageScan::metadata_counted) of one local file, named by an absolute path without glob
// characters, as the file's footer gives them (parquet_footer_row_count); none for any other
// stage, or a footer that gives no count. Starts no process.
std::optional<std::uint64_t> scanned_parquet_footer_rows(const PlanStage& stage);

// Moves the stage's staged output file (sink_target) onto its target (sink_path), replacing
// it. Nothing happens when either path is unset or the staged file does not exist.
// Error (Query): "publishing {target} from {staging}: {os error}" when the rename fails.
Result<void> publish_staged_file(const PlanStage& stage);

struct RelationProfile {
  std::optional<std::uint64_t> rows;
  std::optional<NodePreview> preview;
  // Why DuckDB could not answer (it failed, or the run was cancelled); the rest is then empty.
  std::optional<EngineError> error;
};

// Row count (when `count`) and, when the context captures previews, the DESCRIBE columns and
// up to 100 rows of `relation`, asked in one DuckDB process against `database`. With
// `count_all_columns` the count also evaluates every column, so that failing casts of lenient
// nodes surface here. Starts no process when there is nothing to ask; a DuckDB failure gives
// an empty profile that holds the failure. Blocks until DuckDB ends; honours the cancel flag.
RelationProfile profile_relation(const EngineContext& ctx, const std::string& database,
                                 const std::string& relation, bool count, bool count_all_columns);

// The row count of `relation` in a fresh in-memory DuckDB session that `prelude` first gives
// the relation (run_database.h); none when DuckDB fails or prints no count. Blocks until DuckDB
// ends; honours the cancel flag.
std::optional<std::uint64_t> count_rebuilt_relation(const EngineContext& ctx, std::string_view prelude,
                                                    const std::string& relation);

// The column names of a Parquet file, in order; empty when DuckDB cannot describe it.
std::vector<std::string> parquet_column_names(const EngineContext& ctx,
                                              const std::filesystem::path& file);

// Records `file` (an output-cache entry) as the node's relation output in the context's shared
// node-output map, with its size and SHA-256. Records nothing when the file cannot be read.
void record_cached_output(const EngineContext& ctx, const std::string& node_id,
                          const std::filesystem::path& file, const std::string& cache_key,
                          std::vector<std::string> columns);

// SHA-256 of the file's content as 64 lower-case hex digits, read in 64 KiB blocks; nullopt
// when the file cannot be opened or read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);

// Whether a native stage's summary starts with the "\x01unchanged\x01" marker, and the summary
// without it.
std::pair<bool, std::string_view> strip_unchanged_marker(std::string_view summary);

// The prefix of the summary of a stage that had no rows to pass on (a spool with no new
// records): it creates no relation, and every stage that reads it, directly or through other
// stages, is skipped, so that no sink writes or creates anything for an empty batch.
inline constexpr std::string_view kNoRowsMarker = "\x01norows\x01";
// Whether the summary starts with kNoRowsMarker, and the summary without it.
std::pair<bool, std::string_view> strip_no_rows_marker(std::string_view summary);

// The prefix of the summary of a native stage that ran and made no relation of its own (an
// external component that declares no outputs hands its rows to the outside): the run counts
// and previews nothing for it.
inline constexpr std::string_view kNoRelationMarker = "\x01norelation\x01";
// Whether the summary starts with kNoRelationMarker, and the summary without it.
std::pair<bool, std::string_view> strip_no_relation_marker(std::string_view summary);

// The summary of a native sink that read its input once as it sent it (PlanStage::
// streams_input), led by the rows it read ("\x01rows 42\x01"): the run takes that as the sink's
// count, and its input's, instead of counting the input again.
std::string with_rows_read_marker(std::uint64_t rows, std::string_view summary);
// The rows of a summary that with_rows_read_marker made, and the summary without the marker;
// nullopt and the summary unchanged otherwise.
std::pair<std::optional<std::uint64_t>, std::string_view> strip_rows_read_marker(std::string_view summary);

struct IncompleteSummary {
  std::string reason;
  std::string message;
};
// The prefix of the summary of a stage that stopped early without failing.
inline constexpr std::string_view kIncompleteMarker = "\x01incomplete\x01";
// For a summary "\x01incomplete\x01<reason> <message>": the reason (up to the first space) and
// the message (empty without a space). nullopt without the marker.
std::optional<IncompleteSummary> strip_incomplete_marker(std::string_view summary);

// CREATE OR REPLACE TABLE target AS SELECT * FROM source LIMIT 0, run in `database`: an empty
// table with the source's columns. `cancel` (may be null) and the errors are run_duckdb_sql's.
Result<void> create_empty_table_like(const std::filesystem::path& duckdb_bin,
                                     const std::filesystem::path& database,
                                     std::string_view target, std::string_view source,
                                     const std::atomic<bool>* cancel = nullptr);

// The text with every secret of `masks` replaced by its mask text, pair by pair in list order,
// and, for a secret holding "'", also its SQL-literal form with the quotes doubled, each through
// mask_secret_occurrences: a secret of kPlainMaskMinBytes or more wherever it occurs, also inside
// longer words (a secret glued to other characters in an error text must not show); a shorter
// one only where it stands as a value, so that it cannot garble ordinary words.
std::string rename_relations_in_sql(std::string_view text, const SecretMasks& masks);

// The text with the whole-word occurrences of `word` replaced. Occurrences are found left to
// right without overlap; one is whole when the character before it (looked for only in the
// text since the previous occurrence) and the character after it are not word characters.
// An empty word changes nothing.
std::string replace_whole_word(std::string_view text, std::string_view word,
                               std::string_view replacement);

}  // namespace sorbel
