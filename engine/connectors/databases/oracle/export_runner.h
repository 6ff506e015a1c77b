#pragma once
// Where the Oracle source's export jobs run, and the typing of the NUMBER columns that reached
// the file as text.
//
// With the Oracle client library the job runs inside the Arrow writer helper (arrow/writer.h,
// feed "oracle"): the helper logs on, reads and writes the file itself, so a crash in the
// client ends the helper and the stage reports it, never the runner. With an in-process client
// (the tests' fake) the job runs here and hands its batches to the helper through
// ArrowBatchWriter. Both take the same job and give the same failures.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "engine/connectors/databases/arrow/writer.h"
#include "engine/connectors/databases/oracle/arrow.h"
#include "engine/connectors/databases/oracle/client.h"
#include "engine/connectors/databases/oracle/export.h"
#include "engine/error.h"

namespace sorbel {

struct EngineContext;

struct OracleExportContext {
  ArrowWriterPlaces places;                        // the helper, its folder, the run's stop
  std::function<void(const std::string&)> trace;   // the stage's trace; used when job.trace
};

using OracleExportRunner =
    std::function<std::expected<std::uint64_t, OracleJobFailure>(const OracleExportJob&, const OracleExportContext&)>;

// The job in the Arrow writer helper, over libclntsh.so.
std::expected<std::uint64_t, OracleJobFailure> run_oracle_export_in_helper(const OracleExportJob& job,
                                                                          const OracleExportContext& ctx);

// A runner that logs on through `client` in this process and feeds the helper the batches.
OracleExportRunner oracle_in_process_exporter(std::shared_ptr<OracleClient> client);

// The export error of a failed helper or batch writer: "oracle: write parquet: {}", "oracle:
// parquet writer thread panicked", "oracle: temp parquet: {}", Other "oracle: Parquet writer
// support could not be loaded: {}", Cancelled, else "oracle: {}".
EngineError oracle_writer_error(const ArrowWriterFailure& failure);

// The SELECT list that types the text-carried NUMBER columns (`positions` into `fields`) of the
// Parquet files: "*" when there are none, else "* REPLACE (CAST(c AS T) AS c, ...)" from one
// DuckDB probe of their digits: all NULL gives BIGINT; more than 38 digits (the integer digits
// counted as at least 1) or an exponent DOUBLE; integers BIGINT up to 18 digits, else
// DECIMAL(i,0); other values DECIMAL(max(i,1)+f, f). A probe whose output does not read traces
// that and gives "*"; a probe that fails is its DuckDB error.
Result<std::string> oracle_type_text_numbers(const EngineContext& ctx, const std::string& database,
                                             std::span<const std::filesystem::path> files,
                                             std::span<const OracleArrowField> fields,
                                             std::span<const std::size_t> positions,
                                             const std::function<void(const std::string&)>& trace);

// A path as a DuckDB string literal: "\" as "/", quotes doubled, between single quotes.
std::string oracle_path_literal(const std::filesystem::path& path);

}  // namespace sorbel
