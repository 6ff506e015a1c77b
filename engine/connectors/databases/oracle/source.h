#pragma once
// The Oracle source (src.oracle): one query's result landed as the stage's relation in the run
// database, by one of three roads chosen from the result's column types and the settings:
//
// - the row path: rows read one by one as JSON and landed through the spill, for results with
//   a column Arrow cannot carry (ROWID, large objects, time zones, intervals, ...);
// - the Parquet fast path: the query streamed into one Parquet file, and the relation made a
//   view or a table over it (or, when the run lends it a Parquet sink's file, written straight
//   into that file);
// - the parallel split read: bands of a split column read by sessions pinned to one SCN, each
//   into its own file.
//
// On the fast path and the split read the rows never pass through this process: each file is
// written by an export job (export_runner.h) in the Arrow writer helper, which logs on
// itself, so that the stage's session here only describes the result and decides. A file's
// export therefore reads in a session of its own; band sessions share one SCN, and a type
// measured from the data here is enforced exactly in the file (a later value that does not fit
// fails the stage rather than being cut).
//
// Every step writes a line to the Oracle trace (trace.h).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/oracle/arrow.h"
#include "engine/connectors/databases/oracle/client.h"
#include "engine/connectors/databases/oracle/export_runner.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The stage's settings record (keys as the node compiler stores them: node_id, connect, user,
// password, query, parallel_column, parallel_degree, single_reader).
struct OracleSourceSettings {
  std::string relation;
  std::string connect;
  std::string user;
  std::string password;
  std::string query;
  std::optional<std::string> parallel_column;
  std::uint64_t parallel_degree = 1;
  bool lazy_view = true;  // fewer than two later stages read the relation: a view will do
};

OracleSourceSettings oracle_source_settings_from_json(const JsonValue& settings);

// What the Oracle stages run on: the client of the stage's own session, where export jobs run,
// the logon wait, the folder of the trace file and the Arrow writer helper. The run's defaults
// are the Oracle client library, the helper's export, 30 s, the temporary folder and the
// installed helper; tests put a fake client and short waits in their place.
struct OracleStageEnv {
  std::shared_ptr<OracleClient> client;
  OracleExportRunner exporter;
  std::chrono::milliseconds logon_wait{30'000};
  std::filesystem::path trace_folder;
  std::filesystem::path helper;
};

OracleStageEnv oracle_default_env();

// The relation's name in a file name: every character but an ASCII letter or digit as "_" (one
// per character, a multi-byte character included).
std::string oracle_sanitized_relation(std::string_view relation);

// "{run database file name}.oraarrow-{sanitised relation}.parquet" beside the run database;
// with a band, "...-p{band, two digits at least}.parquet".
std::filesystem::path oracle_parquet_path(const std::filesystem::path& database, std::string_view relation,
                                          std::optional<std::size_t> band = std::nullopt);

// One band boundary: the shortest decimal form of the value that reads back as the same float,
// never with an exponent (3 gives "3", 2.5 "2.5"); for a date column
// "(DATE '1970-01-01' + {value})".
std::string oracle_band_bound(bool is_date, double value);

// The band predicates of a split on `quoted_column` from `minimum` to `maximum` in `degree`
// equal-width bands: band 0 also takes NULLs, the last band everything from its lower bound.
std::vector<std::string> oracle_band_predicates(std::string_view quoted_column, bool is_date, double minimum,
                                                double maximum, std::uint64_t degree);

// The text-carried columns measured on the session: their new fields (64-bit integers, or
// decimals for exact use) with the columns that are no plain decimal, or need more than 38
// digits, left text; none when the measuring query fails.
std::optional<std::vector<OracleArrowField>> measure_text_numbers(OracleSession& session,
                                                                  std::span<const OracleArrowField> fields,
                                                                  std::span<const std::size_t> text_carried,
                                                                  std::string_view query,
                                                                  const std::function<void(const std::string&)>& trace);

// run_oracle_source: the stage, on `env`. `shortcut` (may be null) is a Parquet sink's file the
// run lends the stage; its `written` flag is set when the stage wrote that file itself.
Result<std::string> run_oracle_source(const EngineContext& ctx, const std::string& database,
                                      const OracleSourceSettings& settings, ParquetSinkShortcut* shortcut,
                                      const OracleStageEnv& env);

// The run loop's executor (the Oracle client library, the helper).
Result<std::string> run_oracle_source_stage(const NativeCall& call);

}  // namespace sorbel
