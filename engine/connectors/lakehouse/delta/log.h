#pragma once
// The transaction log of a local Delta Lake table, the "_delta_log" folder beside its data
// files: what the log says of the table (its latest version, schema, partitioning, protocol and
// configuration) and the publishing of a new commit file. A commit is written under a hidden
// name and linked into place, so a reader never sees half a commit, and the link fails when
// the version already exists, which is how two writers of one table learn that the other was
// first.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

// "{:020}.json": the name of version `version`'s commit file.
std::string delta_commit_file_name(std::uint64_t version);

struct DeltaField {
  std::string name;
  std::string type;  // a primitive type name ("long", "decimal(10,2)"), or a nested type's compact JSON
  bool nullable = true;
  bool primitive = true;
  Json metadata;  // the field's metadata object as the schema holds it
};

struct DeltaTableState {
  std::uint64_t version = 0;  // the latest commit
  std::vector<DeltaField> fields;
  std::vector<std::string> partition_columns;
  Json protocol;       // the latest protocol action's value
  Json configuration;  // the latest metaData's configuration
};

// Reads the log: the highest commit version, and the latest protocol and metaData actions,
// from the commit files newest first and, when they run out before both are found, from the
// checkpoint that _last_checkpoint names (read by the run's DuckDB program). Errors (Config,
// "snk.delta: {}"): "the Delta log at {log} holds no commit", "read {file}: {reason}", "{file}
// line {n} is not JSON: {reason}", "the Delta log at {log} has no protocol or metaData action",
// "the table's schemaString is not a Delta schema: {reason}"; DuckDB's error for a checkpoint
// that cannot be read.
Result<DeltaTableState> read_delta_table_state(const EngineContext& ctx, const std::filesystem::path& log_dir);

// What a plain append cannot honour in a table: the writer features outside those it can
// keep, and the features in use that would need more than added files (invariants, CHECK
// constraints, generated and identity columns, column mapping). Empty when an append is sound.
std::vector<std::string> delta_unsupported_writer_features(const DeltaTableState& state);

// What the commit of version `version` in `log_dir` changes that a blind append made without
// seeing it cannot follow (the Delta protocol's conflict rules for an append that read no data):
// "metaData" (the schema, partitioning or configuration) or "protocol"; none when it only adds,
// removes or describes files. Errors (Config): the commit cannot be read, a line of it that names
// one of those actions is not JSON.
Result<std::optional<std::string>> delta_commit_conflicts_with_append(const std::filesystem::path& log_dir,
                                                                      std::uint64_t version);

struct DeltaCommitFailure {
  bool version_taken = false;  // the commit file already exists: another writer was first
  std::string reason;
};

// Publishes `text` as version `version`'s commit file in `log_dir`: written and synced under a
// hidden name beside it, then linked to its name, which fails when it already exists. Nothing
// is left behind on failure: the hidden file goes, and an existing commit stays untouched.
std::expected<void, DeltaCommitFailure> publish_delta_commit(const std::filesystem::path& log_dir,
                                                             std::uint64_t version, std::string_view text);

}  // namespace sorbel
