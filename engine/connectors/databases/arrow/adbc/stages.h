#pragma once
// The ADBC source and sink: any database with an ADBC driver library. The driver runs in the
// Arrow writer helper (writer.h), never in this process: the source's result is written
// there into a Parquet file beside the run database, which DuckDB then reads; the sink's rows
// are exported by DuckDB into a Parquet file that the helper bulk-ingests through the driver.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/arrow/writer.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The settings records the node compiler stores (keys in engine/plan/compilers/databases/driver_compiler.cpp).
struct AdbcSourceSettings {
  std::string relation;
  std::string driver;
  std::vector<std::pair<std::string, std::string>> options;
  std::string query;
  std::optional<std::string> entrypoint;
  bool as_view = false;
};

struct AdbcSinkSettings {
  std::string upstream;
  std::string driver;
  std::vector<std::pair<std::string, std::string>> options;
  std::string table;
  std::string write_mode;  // "append" or "overwrite"
  std::optional<std::string> entrypoint;
  std::optional<std::string> schema;
  std::optional<std::string> catalog;
};

AdbcSourceSettings adbc_source_settings_from_json(const JsonValue& settings);
AdbcSinkSettings adbc_sink_settings_from_json(const JsonValue& settings);

// A relation's name in a file name: every character but ASCII letters, digits and "-" as "_"
// (a multi-byte character as one "_").
std::string adbc_safe_relation(std::string_view relation);

// The source's Parquet file: "{run database file name}.adbc-{safe relation}.parquet" beside it.
std::filesystem::path adbc_source_parquet_path(const std::filesystem::path& database, std::string_view relation);

// The text of a failed helper job in the stage's words ("adbc: execute: {}", ...); `table` names
// the sink's target for the ingest step.
EngineError adbc_failure_error(const ArrowWriterFailure& failure, std::string_view driver, std::string_view table = {});

// How a test reaches the helper: a program other than the installed one, and a time limit.
struct AdbcStageOverrides {
  std::filesystem::path helper;
  std::optional<std::chrono::steady_clock::duration> time_limit;
  std::optional<std::chrono::milliseconds> connect_timeout;  // absent: 30 s
};
void set_adbc_stage_overrides(AdbcStageOverrides overrides);

Result<std::string> run_adbc_source(const EngineContext& ctx, const std::string& database, const AdbcSourceSettings& s);
Result<std::string> run_adbc_sink(const EngineContext& ctx, const std::string& database, const AdbcSinkSettings& s);

// The executors of the run loop.
Result<std::string> run_adbc_source_stage(const NativeCall& call);
Result<std::string> run_adbc_sink_stage(const NativeCall& call);

}  // namespace sorbel
