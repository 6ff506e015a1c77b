/*
 * Runs one Oracle export job by either of two routes, reports failures of both as an
 * OracleJobFailure, and works out types for NUMBER columns that were written as text. In the
 * helper route the job travels as JSON and the step name that comes back is mapped to an
 * OracleJobStep. In the in-process route the fetch loop sends its batches through an adapter over
 * ArrowBatchWriter. Typing is a separate pass over finished Parquet files: a single DuckDB query
 * measures the digits, and the result is a SELECT list for the caller to use.
 */
#include "engine/connectors/databases/oracle/export_runner.h"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/connectors/databases/arrow/writer_protocol.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

namespace fs = std::filesystem;
namespace aw = arrow_writer;

namespace {

// Both routes take their output settings from here, so a job gets the same row group size and
// codec wherever it runs.
ParquetOutput ora_output_of(const OracleExportJob& job) {
  ParquetOutput out;
  out.path = job.output;
  out.row_group_size = oracle_row_group_rows(job.fields.size());
  out.compression = oracle_parquet_codec(job.codec);
  return out;
}

// ArrowBatchWriter as the export's writer.
class OraHelperBatchWriter final : public OracleBatchWriter {
 public:
  explicit OraHelperBatchWriter(ArrowBatchWriter writer) : writer_(std::move(writer)) {}
  bool send(ArrowArray& batch) override {
    auto sent = writer_.write(batch);
    // Released whether or not the write worked, as send() promises its caller. A null release
    // callback is how an Arrow array shows that its contents have already been released or moved
    // away.
    if (batch.release) batch.release(&batch);
    // Kept for finish(), which can then say why the write failed; send() itself can only answer
    // false.
    if (!sent) failure_ = sent.error();
    return sent.has_value();
  }
  Result<std::uint64_t> finish() override {
    if (failure_) return std::unexpected(oracle_writer_error(*failure_));
    auto done = writer_.finish();
    if (!done) return std::unexpected(oracle_writer_error(done.error()));
    return done->rows;
  }
  // The export has already failed for a reason of its own, so the writer's outcome is dropped.
  void abandon() override { (void)writer_.finish(); }

 private:
  ArrowBatchWriter writer_;
  std::optional<ArrowWriterFailure> failure_;
};

// Reads a probe value that arrives as a JSON integer, a float or a string of digits. Null and
// unreadable values give 0. A double that is not finite is caught before the cast, because
// converting it to an integer is undefined.
std::int64_t ora_probe_number(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? static_cast<std::int64_t>(d) : 0;
  }
  if (v.is_string()) {
    if (auto n = oracle_integer_text(v.get<std::string>())) return *n;
  }
  return 0;
}

}  // namespace

EngineError oracle_writer_error(const ArrowWriterFailure& f) {
  // Tested first, so a stopped run is reported as cancelled whatever step it had reached.
  if (f.cancelled) return EngineError::cancelled();
  if (f.step == aw::kStepWriteParquet) return EngineError::query("oracle: write parquet: " + f.message);
  if (f.step == aw::kStepWriterPanicked) return EngineError::query("oracle: parquet writer thread panicked");
  if (f.step == aw::kStepTempParquet) return EngineError::query("oracle: temp parquet: " + f.message);
  if (f.step == aw::kStepDuckdb) return EngineError::other("oracle: Parquet writer support could not be loaded: " + f.message);
  return EngineError::query("oracle: " + f.message);
}

std::expected<std::uint64_t, OracleJobFailure> run_oracle_export_in_helper(const OracleExportJob& job,
                                                                          const OracleExportContext& ctx) {
  // A copy, so the trace callback can be set without changing the caller's places. The lambda
  // holds a reference to ctx, which outlives the call below.
  ArrowWriterPlaces places = ctx.places;
  if (job.trace && ctx.trace) places.on_trace = [&ctx](std::string_view line) { ctx.trace(std::string(line)); };
  auto done = run_client_to_parquet(places, aw::kFeedOracle, oracle_export_job_json(job), ora_output_of(job));
  if (done) return done->rows;
  const ArrowWriterFailure& f = done.error();
  // The message goes out as it came, without the "oracle: " prefix that oracle_writer_error adds,
  // because the step already tells the caller where the job failed.
  auto step_failure = [&](OracleJobStep step) {
    return std::unexpected(OracleJobFailure{step, EngineError::query(f.message)});
  };
  if (!f.cancelled) {
    if (f.step == aw::kStepOracleConnect) return step_failure(OracleJobStep::Connect);
    if (f.step == aw::kStepOraclePin) return step_failure(OracleJobStep::Pin);
    if (f.step == aw::kStepOraclePrepare) return step_failure(OracleJobStep::Prepare);
    if (f.step == aw::kStepOracleQuery) return step_failure(OracleJobStep::Query);
    if (f.step == aw::kStepOracleExport) return step_failure(OracleJobStep::Export);
  }
  return std::unexpected(OracleJobFailure{OracleJobStep::Export, oracle_writer_error(f)});
}

OracleExportRunner oracle_in_process_exporter(std::shared_ptr<OracleClient> client) {
  // The runner holds its own share of the client, so it can be called after the caller has let its
  // pointer go.
  return [client](const OracleExportJob& job, const OracleExportContext& ctx)
             -> std::expected<std::uint64_t, OracleJobFailure> {
    OracleExportHooks hooks;
    hooks.cancel = ctx.places.cancel;
    hooks.timing = job.timing;
    if (job.trace) hooks.trace = ctx.trace;
    auto open_writer = [&]() -> Result<std::unique_ptr<OracleBatchWriter>> {
      ArrowSchema schema{};
      oracle_arrow_c_schema(job.fields, &schema);
      auto started = ArrowBatchWriter::start(ctx.places, schema, ora_output_of(job));
      // Released before the result is looked at, so the failure path below does not leak it.
      schema.release(&schema);
      if (!started) return std::unexpected(oracle_writer_error(started.error()));
      return std::make_unique<OraHelperBatchWriter>(std::move(*started));
    };
    return run_oracle_export_job(client, job, open_writer, hooks);
  };
}

std::string oracle_path_literal(const fs::path& path) {
  std::string t = path.string();
  for (char& c : t)
    if (c == '\\') c = '/';
  return "'" + escape_sql_literal(t) + "'";
}

Result<std::string> oracle_type_text_numbers(const EngineContext& ctx, const std::string& database,
                                             std::span<const fs::path> files, std::span<const OracleArrowField> fields,
                                             std::span<const std::size_t> positions,
                                             const std::function<void(const std::string&)>& trace) {
  if (positions.empty()) return std::string("*");
  auto say = [&](const std::string& line) {
    if (trace) trace(line);
  };
  std::string source;
  if (files.size() == 1) {
    source = "read_parquet(" + oracle_path_literal(files[0]) + ")";
  } else {
    std::vector<std::string> literals;
    for (const fs::path& f : files) literals.push_back(oracle_path_literal(f));
    source = fmt::format("read_parquet([{}])", fmt::join(literals, ", "));
  }
  // Four numbers per column, as maxima over the rows: the kind (0 all NULL, 1 integers, 2 a point
  // or an exponent somewhere), the integer digits, the fraction digits, and 1 if an exponent
  // occurs.
  std::vector<std::string> probes;
  for (std::size_t pos : positions) {
    const std::string q = quote_ident(fields[pos].name);
    // The minus sign is taken out so that it is not counted as a digit: "-12.50" measures 2
    // integer and 2 fraction digits.
    const std::string d = fmt::format("replace({}, '-', '')", q);
    probes.push_back(fmt::format(
        "max(CASE WHEN {0} IS NULL THEN 0 WHEN strpos({0}, '.') > 0 OR strpos(upper({0}), 'E') > 0 THEN 2 ELSE 1 END), "
        "max(CASE WHEN strpos({1}, '.') > 0 THEN strpos({1}, '.') - 1 ELSE length({1}) END), "
        "max(CASE WHEN strpos({0}, '.') > 0 THEN length({0}) - strpos({0}, '.') ELSE 0 END), "
        "max(CASE WHEN strpos(upper({0}), 'E') > 0 THEN 1 ELSE 0 END)",
        q, d));
  }
  TRY_ASSIGN(std::string output,
             run_duckdb_cli(ctx, database, fmt::format("SELECT {} FROM {}", fmt::join(probes, ", "), source), true));
  const std::vector<std::vector<JsonValue>> results = parse_duckdb_json_result(output);
  // The loop below finds a column's four values at k * 4 onwards, so they have to stand in the
  // order of the select list. Files without rows give NULL maxima, which read as 0 and lead to
  // BIGINT.
  std::vector<Json> values;
  if (!results.empty() && !results[0].empty() && results[0][0].get().is_object())
    for (const auto& [key, value] : results[0][0].get().items()) values.push_back(value);
  if (values.size() < positions.size() * 4) {
    say("could not probe unconstrained NUMBER widths; leaving them as text");
    return std::string("*");
  }
  std::vector<std::string> casts;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const std::int64_t kind = ora_probe_number(values[k * 4]);
    const std::int64_t integer = ora_probe_number(values[k * 4 + 1]);
    const std::int64_t fraction = ora_probe_number(values[k * 4 + 2]);
    const std::int64_t exponent = ora_probe_number(values[k * 4 + 3]);
    // A value with no integer digit (".5") still needs one place before the point, or the
    // DECIMAL would round its fraction away.
    const std::int64_t precision = std::max<std::int64_t>(integer, 1) + fraction;
    std::string type;
    // The widest integer part and the widest fraction may come from different rows: 12345 and
    // 0.001 give 5 and 3, so DECIMAL(8,3) holds both. Any number of 18 digits fits BIGINT, but not
    // every one of 19, so those become DECIMAL(19,0). Past 38 digits DuckDB has no DECIMAL, which
    // leaves DOUBLE.
    if (kind == 0) type = "BIGINT";
    else if (precision > 38 || exponent == 1) type = "DOUBLE";
    else if (kind == 1) type = integer > 18 ? fmt::format("DECIMAL({},0)", integer) : "BIGINT";
    else type = fmt::format("DECIMAL({},{})", precision, fraction);
    const std::string q = quote_ident(fields[positions[k]].name);
    casts.push_back(fmt::format("CAST({0} AS {1}) AS {0}", q, type));
  }
  say(fmt::format("typed {} text-carried NUMBER column(s)", positions.size()));
  return fmt::format("* REPLACE ({})", fmt::join(casts, ", "));
}

}  // namespace sorbel
