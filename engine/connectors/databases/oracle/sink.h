#pragma once
// The Oracle sink (snk.oracle): the upstream relation of the run database written into one
// Oracle table over one session. A missing table is created from the upstream column types;
// then the rows are merged by key (mode "upsert"), or inserted, after a TRUNCATE in mode
// "truncate": through one array-bound INSERT when every column can travel as bound text, else
// through INSERT ALL statements of literals.
//
// Commits: every 200,000 rows and at the end. A failure or a cancel commits nothing more and
// logs off, which rolls the open transaction back: the table keeps what the last commit left.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/oracle/source.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The stage's settings record (keys as the node compiler stores them: relation, connect, user,
// password, table, mode, conflict_columns, delete_value, schema, delete_column, batch_size).
struct OracleSinkSettings {
  std::string upstream;
  std::string connect;
  std::string user;
  std::string password;
  std::string table;
  std::string mode = "append";
  std::vector<std::string> conflict_columns;
  std::string delete_value = "delete";
  std::optional<std::string> schema;
  std::optional<std::string> delete_column;
  std::uint64_t batch_size = 1000;
};

OracleSinkSettings oracle_sink_settings_from_json(const JsonValue& settings);

// Rows sent since the last commit after which the sink commits.
inline constexpr std::uint64_t kOracleCommitRows = 200'000;
// Rows per send of the array-bound insert.
inline constexpr std::size_t kOracleBatchRows = 5000;

// run_oracle_sink, on `env` (only its client and logon wait are used).
Result<std::string> run_oracle_sink(const EngineContext& ctx, const std::string& database,
                                    const OracleSinkSettings& settings, const OracleStageEnv& env);

// The run loop's executor (the Oracle client library).
Result<std::string> run_oracle_sink_stage(const NativeCall& call);

}  // namespace sorbel
