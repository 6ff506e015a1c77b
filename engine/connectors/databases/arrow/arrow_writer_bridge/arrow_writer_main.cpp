// sorbel-arrow-writer: the Arrow writer helper (protocol in ../writer_protocol.h). Runs one
// job and exits: 0 after its "done" line, 1 after its "error" line. A driver or DuckDB that
// crashes takes only this process down.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/connectors/databases/arrow/adbc/driver_names.h"
#include "engine/connectors/databases/arrow/arrow_writer_bridge/adbc_driver_manager.h"
#include "engine/connectors/databases/arrow/arrow_writer_bridge/parquet_writer_thread.h"
#include "engine/connectors/databases/arrow/clickhouse_type_map.h"
#include "engine/connectors/databases/arrow/frames.h"
#include "engine/connectors/databases/arrow/writer_protocol.h"
#include "engine/connectors/databases/oracle/arrow.h"
#include "engine/connectors/databases/oracle/export.h"
#include "engine/connectors/databases/oracle/oci.h"

namespace aw = sorbel::arrow_writer;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxJobBytes = 64u << 20;
constexpr std::size_t kMaxFrameBytes = std::size_t{4} << 30;
constexpr std::uint64_t kProgressEveryBatches = 64;

// Texts that must never appear in what this program prints: the values of options whose keys
// name a secret, and the password of a URL option.
std::vector<std::string> g_secrets;

bool secret_key(std::string key) {
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"password", "passwd", "secret", "token", "key", "credential", "auth"})
    if (key.find(word) != std::string::npos) return true;
  return false;
}

void note_secrets(const std::vector<std::pair<std::string, std::string>>& options) {
  for (const auto& [key, value] : options) {
    if (value.empty()) continue;
    if (secret_key(key)) g_secrets.push_back(value);
    // scheme://user:password@host...: the password part.
    if (auto scheme = value.find("://"); scheme != std::string::npos) {
      const std::size_t from = scheme + 3;
      const std::size_t at = value.find('@', from);
      const std::size_t slash = value.find('/', from);
      if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
        const std::string userinfo = value.substr(from, at - from);
        if (auto colon = userinfo.find(':'); colon != std::string::npos && colon + 1 < userinfo.size())
          g_secrets.push_back(userinfo.substr(colon + 1));
        g_secrets.push_back(userinfo);
      }
    }
  }
}

std::string masked(std::string text) {
  for (const std::string& s : g_secrets) {
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) text.replace(at, s.size(), "***");
  }
  return text;
}

void emit(const json& event) {
  const std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Reports the failure and ends the process at once: threads still at work (a writer draining
// its queue, a driver's own) are not waited for.
[[noreturn]] void fail(std::string_view step, const std::string& message) {
  emit(json{{"event", aw::kEventError}, {"step", step}, {"message", masked(message)}});
  std::_Exit(1);
}

[[noreturn]] void fail(const aw::Failure& f) { fail(f.step, f.message); }

template <class T>
T need(aw::Outcome<T> r) {
  if (!r) fail(r.error());
  return std::move(*r);
}
void need(aw::Outcome<void> r) {
  if (!r) fail(r.error());
}

// ---- The connect watchdog ----

// A driver's connect can wait on a server forever: past the job's connect limit the whole job
// ends, reported as a failed connect.
std::atomic<bool> g_connected{false};
long long g_connect_timeout_ms = 30'000;

aw::Outcome<std::unique_ptr<aw::AdbcSession>> open_bounded(const std::string& driver,
                                                          const std::optional<std::string>& entrypoint,
                                                          const std::vector<std::pair<std::string, std::string>>& options) {
  g_connected = false;
  std::thread([] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_connect_timeout_ms);
    while (!g_connected && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!g_connected)
      fail(aw::kStepConnect, "the driver did not connect within " + std::to_string(g_connect_timeout_ms) + " ms");
  }).detach();
  auto session = aw::AdbcSession::open(driver, entrypoint, options);
  g_connected = true;
  return session;
}

// ---- The job ----

struct AdbcPart {
  std::string driver;
  std::optional<std::string> entrypoint;
  std::vector<std::pair<std::string, std::string>> options;
  std::string query;
  bool clickhouse = false;
  std::string ingest_mode, table;
  std::optional<std::string> schema, catalog;
};

std::string text_member(const json& o, const char* key, bool required = true) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    if (required) fail(aw::kStepJob, std::string("the job has no ") + key);
    return {};
  }
  if (!it->is_string()) fail(aw::kStepJob, std::string("the job's ") + key + " is not a text");
  return it->get<std::string>();
}

std::optional<std::string> optional_text(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(aw::kStepJob, std::string("the job's ") + key + " is not a text");
  return it->get<std::string>();
}

void only_keys(const json& o, std::initializer_list<const char*> keys, const char* what) {
  for (auto it = o.begin(); it != o.end(); ++it) {
    bool known = false;
    for (const char* k : keys) known = known || it.key() == k;
    if (!known) fail(aw::kStepJob, std::string(what) + " has an unknown member " + it.key());
  }
}

AdbcPart adbc_part(const json& job, bool ingest) {
  auto it = job.find("adbc");
  if (it == job.end() || !it->is_object()) fail(aw::kStepJob, "the job has no adbc member");
  const json& a = *it;
  only_keys(a, {"driver", "entrypoint", "options", "query", "clickhouse", "ingest_mode", "table", "schema", "catalog"},
            "the adbc member");
  AdbcPart p;
  p.driver = text_member(a, "driver");
  p.entrypoint = optional_text(a, "entrypoint");
  if (auto o = a.find("options"); o != a.end()) {
    if (!o->is_array()) fail(aw::kStepJob, "the adbc options are not a list");
    for (const json& pair : *o) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        fail(aw::kStepJob, "an adbc option is not a pair of texts");
      p.options.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  note_secrets(p.options);
  if (ingest) {
    p.ingest_mode = text_member(a, "ingest_mode");
    p.table = text_member(a, "table");
    p.schema = optional_text(a, "schema");
    p.catalog = optional_text(a, "catalog");
  } else {
    p.query = text_member(a, "query");
    if (auto c = a.find("clickhouse"); c != a.end() && c->is_boolean()) p.clickhouse = c->get<bool>();
  }
  return p;
}

aw::ParquetTarget parquet_target(const json& job) {
  aw::ParquetTarget t;
  t.output = text_member(job, "output");
  if (auto r = job.find("row_group_size"); r != job.end()) {
    if (!r->is_number_integer() || r->get<long long>() <= 0) fail(aw::kStepJob, "the row group size is not a positive count");
    t.row_group_size = r->get<long long>();
  }
  if (auto c = optional_text(job, "compression")) {
    static const char* kChoices[] = {"snappy", "zstd", "gzip", "lz4_raw", "uncompressed"};
    bool ok = false;
    for (const char* k : kChoices) ok = ok || *c == k;
    if (!ok) fail(aw::kStepJob, "the compression " + *c + " is not one of snappy, zstd, gzip, lz4_raw, uncompressed");
    t.compression = *c;
  }
  return t;
}

// The output must already exist (the engine made it, 0600) and be writable in place.
void check_output(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) fail(aw::kStepTempParquet, std::strerror(errno));
  ::close(fd);
}

// ---- ClickHouse ----

// The query to run on a ClickHouse driver; the stored one when DESCRIBE fails in any way.
std::string clickhouse_query(aw::AdbcSession& session, const std::string& query) {
  auto statement = session.new_statement();
  if (!statement) return query;
  if (!statement->set_sql("DESCRIBE TABLE (" + sorbel::clickhouse_trimmed_query(query) + ")", aw::kStepSetQuery)) return query;
  ArrowArrayStream stream{};
  if (!statement->execute_query(&stream, aw::kStepExecute)) return query;
  std::vector<std::pair<std::string, std::string>> columns;
  bool ok = true;
  ArrowSchema schema{};
  if (stream.get_schema(&stream, &schema) != 0) ok = false;
  int name_at = -1, type_at = -1;
  for (std::int64_t i = 0; ok && i < schema.n_children; ++i) {
    const char* n = schema.children[i]->name;
    if (n != nullptr && std::strcmp(n, "name") == 0) name_at = static_cast<int>(i);
    if (n != nullptr && std::strcmp(n, "type") == 0) type_at = static_cast<int>(i);
  }
  if (name_at < 0 || type_at < 0) ok = false;
  while (ok) {
    ArrowArray batch{};
    if (stream.get_next(&stream, &batch) != 0) {
      ok = false;
      break;
    }
    if (batch.release == nullptr) break;
    for (std::int64_t row = 0; ok && row < batch.length; ++row) {
      auto name = sorbel::arrow_string_at(*schema.children[name_at], *batch.children[name_at], row);
      auto type = sorbel::arrow_string_at(*schema.children[type_at], *batch.children[type_at], row);
      if (!name || !type) ok = false;
      else columns.emplace_back(std::move(*name), std::move(*type));
    }
    batch.release(&batch);
  }
  if (schema.release) schema.release(&schema);
  if (stream.release) stream.release(&stream);
  if (!ok) return query;
  return sorbel::clickhouse_rewritten_query(query, sorbel::clickhouse_type_to_duckdb(columns));
}

// ---- Actions ----

// Moves every batch of `stream` into the writer; ends the job on a read error.
std::uint64_t feed_from_stream(ArrowArrayStream& stream, aw::ParquetWriter& writer) {
  std::uint64_t batches = 0, rows = 0;
  for (;;) {
    ArrowArray batch{};
    if (stream.get_next(&stream, &batch) != 0) {
      const char* why = stream.get_last_error ? stream.get_last_error(&stream) : nullptr;
      fail(aw::kStepReadBatch, why != nullptr ? why : "the driver's stream failed");
    }
    if (batch.release == nullptr) break;
    rows += static_cast<std::uint64_t>(batch.length);
    if (!writer.queue().push(&batch)) break;  // the writer stopped: its failure tells why
    if (++batches % kProgressEveryBatches == 0) emit(json{{"event", aw::kEventProgress}, {"rows", rows}});
  }
  writer.queue().close_from_feed();
  return rows;
}

void finish_parquet(aw::ParquetWriter& writer) {
  const std::uint64_t rows = need(writer.wait());
  emit(json{{"event", aw::kEventDone}, {"rows", rows}});
}

void run_adbc_to_parquet(const json& job, const std::string& duckdb_library, const std::string& work_dir) {
  const AdbcPart a = adbc_part(job, false);
  const aw::ParquetTarget target = parquet_target(job);
  auto session = need(open_bounded(a.driver, a.entrypoint, a.options));
  const std::string query = a.clickhouse ? clickhouse_query(*session, a.query) : a.query;
  auto statement = need(session->new_statement());
  need(statement.set_sql(query, aw::kStepSetQuery));
  ArrowArrayStream stream{};
  need(statement.execute_query(&stream, aw::kStepExecute));
  ArrowSchema schema{};
  if (stream.get_schema(&stream, &schema) != 0) {
    const char* why = stream.get_last_error ? stream.get_last_error(&stream) : nullptr;
    fail(aw::kStepExecute, std::string("the result has no schema: ") + (why ? why : "unknown error"));
  }
  check_output(target.output);
  aw::ParquetWriter writer(duckdb_library, work_dir, schema, target);
  schema.release(&schema);
  feed_from_stream(stream, writer);
  stream.release(&stream);
  finish_parquet(writer);
}

void run_frames_to_parquet(const json& job, const std::string& duckdb_library, const std::string& work_dir) {
  const aw::ParquetTarget target = parquet_target(job);
  const std::string fifo = text_member(job, "frames");
  check_output(target.output);
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(aw::kStepReadBatch, std::string("the batch stream cannot be opened: ") + std::strerror(errno));
  auto first = sorbel::arrow_frames::read_frame(fd, kMaxFrameBytes);
  if (!first) fail(aw::kStepReadBatch, first.error());
  if (first->kind == sorbel::arrow_frames::FrameKind::Abort) fail(aw::kStepReadBatch, std::string(first->payload.view()));
  if (first->kind != sorbel::arrow_frames::FrameKind::Schema) fail(aw::kStepJob, "the batch stream does not begin with a schema");
  ArrowSchema schema{};
  if (auto r = sorbel::arrow_frames::decode_schema(first->payload, &schema); !r) fail(aw::kStepJob, r.error());
  aw::ParquetWriter writer(duckdb_library, work_dir, schema, target);
  std::uint64_t batches = 0, rows = 0;
  for (;;) {
    auto frame = sorbel::arrow_frames::read_frame(fd, kMaxFrameBytes);
    if (!frame) fail(aw::kStepReadBatch, frame.error());
    if (frame->kind == sorbel::arrow_frames::FrameKind::End) break;
    if (frame->kind == sorbel::arrow_frames::FrameKind::Abort) fail(aw::kStepReadBatch, std::string(frame->payload.view()));
    if (frame->kind != sorbel::arrow_frames::FrameKind::Batch) fail(aw::kStepJob, "the batch stream repeats its schema");
    ArrowArray batch{};
    if (auto r = sorbel::arrow_frames::decode_batch(schema, frame->payload, &batch); !r) fail(aw::kStepJob, r.error());
    rows += static_cast<std::uint64_t>(batch.length);
    if (!writer.queue().push(&batch)) break;
    if (++batches % kProgressEveryBatches == 0) emit(json{{"event", aw::kEventProgress}, {"rows", rows}});
  }
  writer.queue().close_from_feed();
  schema.release(&schema);
  finish_parquet(writer);
}

// ---- Oracle ----

// The Parquet writer thread as the Oracle export's writer.
class QueueBatchWriter final : public sorbel::OracleBatchWriter {
 public:
  QueueBatchWriter(const std::string& duckdb_library, const std::string& work_dir, const ArrowSchema& schema,
                   aw::ParquetTarget target)
      : writer_(duckdb_library, work_dir, schema, std::move(target)) {}
  bool send(ArrowArray& batch) override { return writer_.queue().push(&batch); }
  sorbel::Result<std::uint64_t> finish() override {
    writer_.queue().close_from_feed();
    auto rows = writer_.wait();
    if (rows) return *rows;
    if (rows.error().step == aw::kStepWriterPanicked)
      return std::unexpected(sorbel::EngineError::query("oracle: parquet writer thread panicked"));
    if (rows.error().step == aw::kStepDuckdb) fail(rows.error());
    return std::unexpected(sorbel::EngineError::query("oracle: write parquet: " + rows.error().message));
  }
  // The job fails at once; the process ends with it.
  void abandon() override { writer_.queue().close_from_feed(); }

 private:
  aw::ParquetWriter writer_;
};

void run_oracle_to_parquet(const json& job, const std::string& duckdb_library, const std::string& work_dir) {
  const aw::ParquetTarget target = parquet_target(job);
  auto member = job.find("oracle");
  if (member == job.end() || !member->is_object()) fail(aw::kStepJob, "the job has no oracle member");
  auto parsed = sorbel::oracle_export_job_from_json(member->dump());
  if (!parsed) fail(aw::kStepJob, parsed.error());
  const sorbel::OracleExportJob& oracle = *parsed;
  if (!oracle.password.empty()) g_secrets.push_back(oracle.password);
  check_output(target.output);
  sorbel::OracleExportHooks hooks;
  hooks.timing = oracle.timing;
  if (oracle.trace) hooks.trace = [](const std::string& line) { emit(json{{"event", aw::kEventTrace}, {"message", masked(line)}}); };
  auto open_writer = [&]() -> sorbel::Result<std::unique_ptr<sorbel::OracleBatchWriter>> {
    ArrowSchema schema{};
    sorbel::oracle_arrow_c_schema(oracle.fields, &schema);
    auto writer = std::make_unique<QueueBatchWriter>(duckdb_library, work_dir, schema, target);
    schema.release(&schema);
    return writer;
  };
  auto rows = sorbel::run_oracle_export_job(sorbel::oci_oracle_client(), oracle, open_writer, hooks);
  if (!rows) {
    const sorbel::OracleJobFailure& f = rows.error();
    switch (f.step) {
      case sorbel::OracleJobStep::Connect: fail(aw::kStepOracleConnect, f.error.message());
      case sorbel::OracleJobStep::Pin: fail(aw::kStepOraclePin, f.error.message());
      case sorbel::OracleJobStep::Prepare: fail(aw::kStepOraclePrepare, f.error.message());
      case sorbel::OracleJobStep::Query: fail(aw::kStepOracleQuery, f.error.message());
      case sorbel::OracleJobStep::Export: fail(aw::kStepOracleExport, f.error.message());
    }
  }
  emit(json{{"event", aw::kEventDone}, {"rows", *rows}});
}

void run_adbc_ingest(const json& job, const std::string& duckdb_library, const std::string& work_dir) {
  const AdbcPart a = adbc_part(job, true);
  const std::string input = text_member(job, "input");
  auto session = need(open_bounded(a.driver, a.entrypoint, a.options));
  auto statement = need(session->new_statement());
  need(statement.set_option(ADBC_INGEST_OPTION_MODE, a.ingest_mode, aw::kStepIngestMode));
  need(statement.set_option(ADBC_INGEST_OPTION_TARGET_TABLE, a.table, aw::kStepTargetTable));
  if (a.schema) need(statement.set_option(ADBC_INGEST_OPTION_TARGET_DB_SCHEMA, *a.schema, aw::kStepTargetSchema));
  if (a.catalog) need(statement.set_option(ADBC_INGEST_OPTION_TARGET_CATALOG, *a.catalog, aw::kStepTargetCatalog));

  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(aw::kStepOpenTempParquet, std::strerror(errno));
  ::close(fd);
  auto duckdb = need(aw::open_writer_duckdb(duckdb_library, work_dir));
  auto reader = need(duckdb->new_statement());
  need(reader.set_sql("SELECT * FROM read_parquet(" + aw::sql_text_literal(input) + ")", aw::kStepReadTempParquet));
  ArrowArrayStream rows{};
  need(reader.execute_query(&rows, aw::kStepReadTempParquet));
  ArrowSchema probe{};
  if (rows.get_schema(&rows, &probe) != 0) {
    const char* why = rows.get_last_error ? rows.get_last_error(&rows) : nullptr;
    fail(aw::kStepParquetReader, why != nullptr ? why : "the file's schema cannot be read");
  }
  probe.release(&probe);
  need(statement.bind_stream(&rows, aw::kStepBindRows));
  const std::int64_t affected = need(statement.execute_update(aw::kStepIngest));
  if (rows.release) rows.release(&rows);
  emit(json{{"event", aw::kEventDone}, {"affected", affected}});
}

void run_job(const json& job) {
  if (!job.is_object()) fail(aw::kStepJob, "the job is not a JSON object");
  only_keys(job, {"action", "feed", "duckdb_library", "work_dir", "output", "row_group_size", "compression", "frames",
                  "input", "adbc", "oracle", "connect_timeout_ms"},
            "the job");
  if (auto t = job.find("connect_timeout_ms"); t != job.end()) {
    if (!t->is_number_integer() || t->get<long long>() <= 0) fail(aw::kStepJob, "the connect limit is not a positive count");
    g_connect_timeout_ms = t->get<long long>();
  }
  const std::string action = text_member(job, "action");
  const std::string duckdb_library = text_member(job, "duckdb_library");
  const std::string work_dir = text_member(job, "work_dir");
  if (action == aw::kActionToParquet) {
    const std::string feed = text_member(job, "feed");
    if (feed == aw::kFeedAdbc) return run_adbc_to_parquet(job, duckdb_library, work_dir);
    if (feed == aw::kFeedFrames) return run_frames_to_parquet(job, duckdb_library, work_dir);
    if (feed == aw::kFeedOracle) return run_oracle_to_parquet(job, duckdb_library, work_dir);
    fail(aw::kStepJob, "the feed " + feed + " is not one of adbc, frames, oracle");
  }
  if (action == aw::kActionAdbcIngest) return run_adbc_ingest(job, duckdb_library, work_dir);
  fail(aw::kStepJob, "the action " + action + " is not one of to_parquet, adbc_ingest");
}

}  // namespace

int main() {
  try {
    std::string text;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > kMaxJobBytes) fail(aw::kStepJob, "the job is larger than 64 MiB");
    }
    json job = json::parse(text, nullptr, false);
    if (job.is_discarded()) fail(aw::kStepJob, "the job is not JSON");
    run_job(job);
    std::fflush(stdout);
    std::_Exit(0);
  } catch (const std::exception& e) {
    fail(aw::kStepJob, e.what());
  }
}
