/*
 * Runs an Oracle query and streams its rows as Arrow batches into a writer, and carries the
 * description of such a job as JSON text in both directions. run_oracle_export_job builds the
 * chain of session, statement, result set and writer, then hands the last two to
 * oracle_export_rows. That loop fetches a row, appends it to the sink and sends a batch once
 * enough rows are pending. A failed job names the step it failed in; cancellation arrives through
 * the hooks.
 */
#include "engine/connectors/databases/oracle/export.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "engine/connectors/databases/oracle/logon.h"

namespace sorbel {

namespace {

using nlohmann::json;
using OraExportClock = std::chrono::steady_clock;

constexpr std::size_t kOraTraceEveryBatches = 8;

std::string ora_upper_ascii(std::string t) {
  for (char& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return t;
}

// These keys spell the kinds in the job JSON, and ora_kind_of_key searches by comparing with them.
// A new kind needs a case here and a place in that list, or reading the job back fails.
const char* ora_kind_key(OracleArrowKind k) {
  switch (k) {
    case OracleArrowKind::Int64: return "int64";
    case OracleArrowKind::Float32: return "float32";
    case OracleArrowKind::Float64: return "float64";
    case OracleArrowKind::Utf8: return "utf8";
    case OracleArrowKind::Binary: return "binary";
    case OracleArrowKind::TimestampUs: return "timestamp_us";
    case OracleArrowKind::Decimal128: return "decimal128";
  }
  return "utf8";
}

std::optional<OracleArrowKind> ora_kind_of_key(std::string_view k) {
  for (OracleArrowKind kind : {OracleArrowKind::Int64, OracleArrowKind::Float32, OracleArrowKind::Float64,
                               OracleArrowKind::Utf8, OracleArrowKind::Binary, OracleArrowKind::TimestampUs,
                               OracleArrowKind::Decimal128})
    if (k == ora_kind_key(kind)) return kind;
  return std::nullopt;
}

std::unexpected<OracleJobFailure> ora_job_failure(OracleJobStep step, std::string text) {
  return std::unexpected(OracleJobFailure{step, EngineError::query(std::move(text))});
}

}  // namespace

// Aims at two million cells a batch: 100 columns give 20000 rows, 10 columns stop at the cap of
// 65536, and 5000 columns would give 400 and are raised to 1024. Zero columns count as one to keep
// the division valid.
std::size_t oracle_rows_per_batch(std::size_t columns) {
  const std::size_t n = std::max<std::size_t>(columns, 1);
  return std::clamp<std::size_t>(2'000'000 / n, 1024, 65'536);
}

// Aims at 16 million cells: 200 columns give 80000 rows, while 100 would give 160000 and stop at
// 131072.
long long oracle_row_group_rows(std::size_t columns) {
  const long long n = static_cast<long long>(std::max<std::size_t>(columns, 1));
  return std::clamp<long long>(16'000'000 / n, 8192, 131'072);
}

std::string oracle_parquet_codec(const std::optional<std::string>& name) {
  if (!name) return "uncompressed";
  const std::string u = ora_upper_ascii(*name);
  if (u.empty() || u == "UNCOMPRESSED" || u == "NONE") return "uncompressed";
  if (u == "SNAPPY") return "snappy";
  if (u == "GZIP") return "gzip";
  if (u == "LZ4" || u == "LZ4_RAW") return "lz4_raw";
  // Any other name ends as zstd and not as an error; "brotli" does too.
  return "zstd";
}

Result<std::uint64_t> oracle_export_rows(OracleResultSet& rows, std::span<const OracleArrowField> fields,
                                         OracleBatchWriter& writer, const OracleExportHooks& hooks) {
  const std::size_t per_batch = oracle_rows_per_batch(fields.size());
  EncodeSink sink(fields, per_batch, hooks.timing);
  const OraExportClock::time_point started = OraExportClock::now();
  std::uint64_t counted = 0, batches = 0;
  bool stopped_early = false;
  // Every way out after a failure: the writer finishes the file with what it already has.
  auto fail = [&](EngineError e) -> Result<std::uint64_t> {
    writer.abandon();
    return std::unexpected(std::move(e));
  };
  for (;;) {
    auto more = rows.next();
    if (!more) return fail(EngineError::query("oracle row: " + more.error()));
    if (!*more) break;
    // Checked for each fetched row but after the end test, so a cancel that comes after the last
    // row's check has no effect. Rows still pending in the sink are not sent.
    if (hooks.cancel != nullptr && hooks.cancel->load()) {
      (void)writer.finish();
      return std::unexpected(EngineError::cancelled());
    }
    if (auto appended = sink.append_row(rows.row()); !appended) return fail(appended.error());
    ++counted;
    if (sink.pending_rows() >= per_batch) {
      ArrowArray batch{};
      if (auto built = sink.build_batch(&batch); !built) return fail(built.error());
      // False says only that the writer takes no more. The reason has to come from finish below,
      // so this leaves the loop and does not go through `fail`.
      if (!writer.send(batch)) {
        stopped_early = true;
        break;
      }
      ++batches;
      if (hooks.trace && batches % kOraTraceEveryBatches == 0) hooks.trace(std::to_string(counted) + " rows encoded");
    }
  }
  // Sends the remainder: at 100 columns, 45000 rows go out as 20000, 20000 and 5000. An empty
  // result sends no batch but still reaches finish.
  if (!stopped_early && sink.pending_rows() > 0) {
    ArrowArray batch{};
    if (auto built = sink.build_batch(&batch); !built) return fail(built.error());
    if (!writer.send(batch)) stopped_early = true;
  }
  if (hooks.timing && hooks.trace) {
    const auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(OraExportClock::now() - started).count();
    const auto encode_ms = static_cast<long long>(sink.encode_nanos() / 1'000'000);
    // Derived, not measured: time that the sink does not count as encoding, a wait in send
    // included, lands in the fetch figure. finish runs later and is in neither.
    const long long fetch_ms = std::max<long long>(0, total_ms - encode_ms);
    hooks.trace("timing: oracle fetch " + std::to_string(fetch_ms) + "ms, arrow encode " + std::to_string(encode_ms) +
                "ms over " + std::to_string(counted) + " rows");
  }
  Result<std::uint64_t> written = writer.finish();
  // The writer's own error outranks the general text below. The count returned is the writer's
  // too, not `counted`.
  if (!written) return written;
  if (stopped_early) return std::unexpected(EngineError::query("oracle: parquet writer stopped early"));
  return written;
}

std::string oracle_export_job_json(const OracleExportJob& job) {
  json fields = json::array();
  for (const OracleArrowField& f : job.fields)
    fields.push_back(json{{"name", f.name},
                          {"kind", ora_kind_key(f.kind)},
                          {"precision", f.precision},
                          {"scale", f.scale},
                          {"nullable", f.nullable},
                          {"exact", f.exact}});
  json out{{"user", job.user},
           {"password", job.password},
           {"connect", job.connect},
           {"sql", job.sql},
           {"scn", job.scn ? json(*job.scn) : json(nullptr)},
           {"fields", std::move(fields)},
           {"output", job.output},
           {"codec", job.codec ? json(*job.codec) : json(nullptr)},
           {"trace", job.trace},
           {"timing", job.timing},
           {"logon_wait_ms", job.logon_wait_ms}};
  // Bytes that are not UTF-8 become U+FFFD, where the library's default handler would throw; such
  // a text does not come back as it went in.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<OracleExportJob, std::string> oracle_export_job_from_json(std::string_view text) {
  // With exceptions off, broken JSON yields a discarded value, which is no object, so the next
  // test catches syntax errors as well.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::unexpected(std::string("the oracle member is not a JSON object"));
  OracleExportJob job;
  auto text_of = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  for (const char* key : {"user", "password", "connect", "sql", "output"}) {
    // The last branch takes any key not named before it, so a key added to the list needs its own
    // branch or it overwrites `output`.
    std::string* target = std::string_view(key) == "user"       ? &job.user
                          : std::string_view(key) == "password" ? &job.password
                          : std::string_view(key) == "connect"  ? &job.connect
                          : std::string_view(key) == "sql"      ? &job.sql
                                                                : &job.output;
    if (!text_of(key, *target)) return std::unexpected("the oracle member's " + std::string(key) + " is not a text");
  }
  if (auto it = j.find("scn"); it != j.end() && !it->is_null()) {
    // The parser stores a whole number without a minus as unsigned, so 5 passes while -5 and 5.0
    // fail.
    if (!it->is_number_unsigned()) return std::unexpected(std::string("the oracle member's scn is not a count"));
    job.scn = it->get<std::uint64_t>();
  }
  if (auto it = j.find("codec"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("the oracle member's codec is not a text"));
    job.codec = it->get<std::string>();
  }
  // A trace or timing of another type is ignored and the default stays, whereas logon_wait_ms,
  // when present, must be a positive integer; even null is refused.
  if (auto it = j.find("trace"); it != j.end() && it->is_boolean()) job.trace = it->get<bool>();
  if (auto it = j.find("timing"); it != j.end() && it->is_boolean()) job.timing = it->get<bool>();
  if (auto it = j.find("logon_wait_ms"); it != j.end()) {
    if (!it->is_number_integer() || it->get<long long>() <= 0)
      return std::unexpected(std::string("the oracle member's logon_wait_ms is not a positive count"));
    job.logon_wait_ms = it->get<long long>();
  }
  auto fields = j.find("fields");
  if (fields == j.end() || !fields->is_array()) return std::unexpected(std::string("the oracle member has no fields"));
  for (const json& f : *fields) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("kind") ||
        !f["kind"].is_string())
      return std::unexpected(std::string("an oracle field is not a {name, kind} object"));
    auto kind = ora_kind_of_key(f["kind"].get<std::string>());
    if (!kind) return std::unexpected("the oracle field kind " + f["kind"].get<std::string>() + " is unknown");
    // Only name and kind are required. The other keys replace their starting values when the type
    // fits and are ignored otherwise.
    OracleArrowField field{f["name"].get<std::string>(), *kind, 0, 0, true};
    if (f.contains("precision") && f["precision"].is_number_integer()) field.precision = f["precision"].get<int>();
    if (f.contains("scale") && f["scale"].is_number_integer()) field.scale = f["scale"].get<int>();
    if (f.contains("nullable") && f["nullable"].is_boolean()) field.nullable = f["nullable"].get<bool>();
    if (f.contains("exact") && f["exact"].is_boolean()) field.exact = f["exact"].get<bool>();
    job.fields.push_back(std::move(field));
  }
  return job;
}

// The locals are destroyed in reverse order: writer, result set, statement, session. The result
// set has to go before its statement, so the order of declaration matters, on the early returns as
// well.
std::expected<std::uint64_t, OracleJobFailure> run_oracle_export_job(std::shared_ptr<OracleClient> client,
                                                                    const OracleExportJob& job,
                                                                    const OracleWriterFactory& open_writer,
                                                                    const OracleExportHooks& hooks) {
  auto session = oracle_connect(std::move(client), job.user, job.password, job.connect,
                                std::chrono::milliseconds(job.logon_wait_ms));
  if (!session) return ora_job_failure(OracleJobStep::Connect, session.error());
  // The session reads dates and timestamps in the layouts the cell reader expects; a user who
  // may not change them still reads (the client then renders them its own way).
  (void)(*session)->execute("ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS'");
  (void)(*session)->execute("ALTER SESSION SET NLS_TIMESTAMP_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF6'");
  // The pin must come before the query runs, since it makes the session read data as of that SCN.
  // A failure ends the job because the query would otherwise read another state.
  if (job.scn) {
    const std::string scn = std::to_string(*job.scn);
    if (auto pinned = (*session)->execute("BEGIN DBMS_FLASHBACK.ENABLE_AT_SYSTEM_CHANGE_NUMBER(:1); END;",
                                          std::span<const std::string>(&scn, 1));
        !pinned)
      return ora_job_failure(OracleJobStep::Pin, pinned.error());
  }
  auto statement = (*session)->prepare(job.sql, OracleFetchOptions{5000, 5000});
  if (!statement) return ora_job_failure(OracleJobStep::Prepare, statement.error());
  auto rows = (*statement)->query();
  if (!rows) return ora_job_failure(OracleJobStep::Query, rows.error());
  // Opened only once the query has succeeded, so a failed logon or a rejected statement never
  // calls the factory.
  auto writer = open_writer();
  if (!writer) return std::unexpected(OracleJobFailure{OracleJobStep::Export, writer.error()});
  auto written = oracle_export_rows(**rows, job.fields, **writer, hooks);
  // The error is passed on as it is; ora_job_failure would turn a cancellation into a query error.
  if (!written) return std::unexpected(OracleJobFailure{OracleJobStep::Export, written.error()});
  return *written;
}

}  // namespace sorbel
