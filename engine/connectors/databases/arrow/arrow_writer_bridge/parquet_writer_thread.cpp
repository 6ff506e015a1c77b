#include "engine/connectors/databases/arrow/arrow_writer_bridge/parquet_writer_thread.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <type_traits>

#include "engine/base/duckdb_capi.h"
#include "engine/base/extension_downloads.h"

#include "engine/connectors/databases/arrow/frames.h"
#include "engine/connectors/databases/arrow/writer_protocol.h"

namespace sorbel::arrow_writer {

namespace {

constexpr const char* kBatchTable = "sorbel_arrow_batches";

// The stream DuckDB's ingest reads: the queue's batches, then the end.
struct QueueStream {
  BatchQueue* queue;
  ArrowSchema schema;
};

int queue_stream_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto* q = static_cast<QueueStream*>(s->private_data);
  arrow_frames::copy_schema(q->schema, out);
  return 0;
}

int queue_stream_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* q = static_cast<QueueStream*>(s->private_data);
  if (!q->queue->pop(out)) *out = ArrowArray{};
  return 0;
}

const char* queue_stream_error(ArrowArrayStream*) { return nullptr; }

void queue_stream_release(ArrowArrayStream* s) {
  auto* q = static_cast<QueueStream*>(s->private_data);
  if (q->schema.release) q->schema.release(&q->schema);
  delete q;
  s->release = nullptr;
}

}  // namespace

std::string sql_text_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  return out + "'";
}

BatchQueue::~BatchQueue() {
  for (ArrowArray& a : items_)
    if (a.release) a.release(&a);
}

bool BatchQueue::push(ArrowArray* batch) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return writer_closed_ || items_.size() < capacity_; });
  if (writer_closed_) {
    lock.unlock();
    if (batch->release) batch->release(batch);
    return false;
  }
  items_.push_back(*batch);
  batch->release = nullptr;
  changed_.notify_all();
  return true;
}

bool BatchQueue::pop(ArrowArray* out) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !items_.empty() || feed_closed_ || writer_closed_; });
  if (items_.empty() || writer_closed_) return false;
  *out = items_.front();
  items_.pop_front();
  rows_popped_ += static_cast<std::uint64_t>(out->length);
  changed_.notify_all();
  return true;
}

void BatchQueue::close_from_feed() {
  std::lock_guard lock(mu_);
  feed_closed_ = true;
  changed_.notify_all();
}

void BatchQueue::close_from_writer() {
  std::lock_guard lock(mu_);
  writer_closed_ = true;
  changed_.notify_all();
}

std::uint64_t BatchQueue::rows_popped() const {
  std::lock_guard lock(mu_);
  return rows_popped_;
}

Outcome<std::unique_ptr<AdbcSession>> open_writer_duckdb(const std::string& duckdb_library, const std::string& work_dir) {
  const std::string spill = work_dir + "/sorbel-arrow-writer-" + std::to_string(::getpid()) + ".tmp";
  std::vector<std::pair<std::string, std::string>> options{
      {"path", ":memory:"}, {"temp_directory", spill}, {"memory_limit", "2GB"}};
  for (const DuckdbOption& option : duckdb_no_download_options()) options.emplace_back(option.name, option.value);
  auto session = AdbcSession::open(duckdb_library, std::string("duckdb_adbc_init"), options);
  if (!session) return std::unexpected(Failure{kStepDuckdb, session.error().message});
  return session;
}

ParquetWriter::ParquetWriter(std::string duckdb_library, const std::string& work_dir, const ArrowSchema& schema,
                             ParquetTarget target)
    : duckdb_library_(std::move(duckdb_library)),
      spill_dir_(work_dir + "/sorbel-arrow-writer-" + std::to_string(::getpid()) + ".tmp"),
      target_(std::move(target)), queue_(static_cast<std::size_t>(kQueueBatches)) {
  arrow_frames::copy_schema(schema, &schema_);
  thread_ = std::thread([this] { run(); });
}

ParquetWriter::~ParquetWriter() {
  queue_.close_from_writer();
  if (thread_.joinable()) thread_.join();
  if (schema_.release) schema_.release(&schema_);
}

// parquet_writer_thread: ingest every batch of the queue into one table, then COPY the table
// into the target. Ends by closing the queue from its side, so a feed still pushing stops.
void ParquetWriter::run() {
  try {
    if (auto r = ingest_and_copy(); !r) failure_ = r.error();
  } catch (const std::exception& e) {
    failure_ = Failure{kStepWriterPanicked, e.what()};
  } catch (...) {
    failure_ = Failure{kStepWriterPanicked, "unknown exception"};
  }
  queue_.close_from_writer();
}

// DuckDB's C interface, taken from the same library as its ADBC entry: its Arrow scan reads
// the queue as it fills, so the batches are never stored a second time (an ADBC ingest would
// keep the whole result in a table before the COPY could start, twice the time and all the
// memory).
struct DuckdbCalls {
  decltype(&duckdb_create_config) create_config;
  decltype(&duckdb_set_config) set_config;
  decltype(&duckdb_destroy_config) destroy_config;
  decltype(&duckdb_open_ext) open_ext;
  decltype(&duckdb_close) close;
  decltype(&duckdb_connect) connect;
  decltype(&duckdb_disconnect) disconnect;
  decltype(&duckdb_query) query;
  decltype(&duckdb_result_error) result_error;
  decltype(&duckdb_destroy_result) destroy_result;
  duckdb_state (*arrow_scan)(duckdb_connection, const char*, void*);
};

Outcome<DuckdbCalls> duckdb_calls(const std::string& library) {
  void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* e = ::dlerror();
    return std::unexpected(Failure{kStepDuckdb, e ? e : "libduckdb cannot be loaded"});
  }
  DuckdbCalls c{};
  bool ok = true;
  auto get = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib, name));
    ok = ok && slot != nullptr;
  };
  get(c.create_config, "duckdb_create_config");
  get(c.set_config, "duckdb_set_config");
  get(c.destroy_config, "duckdb_destroy_config");
  get(c.open_ext, "duckdb_open_ext");
  get(c.close, "duckdb_close");
  get(c.connect, "duckdb_connect");
  get(c.disconnect, "duckdb_disconnect");
  get(c.query, "duckdb_query");
  get(c.result_error, "duckdb_result_error");
  get(c.destroy_result, "duckdb_destroy_result");
  get(c.arrow_scan, "duckdb_arrow_scan");
  if (!ok) return std::unexpected(Failure{kStepDuckdb, library + " lacks a function of DuckDB's C interface"});
  return c;
}

Outcome<void> ParquetWriter::ingest_and_copy() {
  auto write_fail = [](std::string m) { return std::unexpected(Failure{kStepWriteParquet, std::move(m)}); };
  auto calls_r = duckdb_calls(duckdb_library_);
  if (!calls_r) return std::unexpected(calls_r.error());
  const DuckdbCalls& c = *calls_r;
  duckdb_config config = nullptr;
  if (c.create_config(&config) != DuckDBSuccess) return write_fail("DuckDB refused a configuration");
  c.set_config(config, "temp_directory", spill_dir_.c_str());
  c.set_config(config, "memory_limit", "2GB");
  for (const DuckdbOption& option : duckdb_no_download_options())
    if (c.set_config(config, option.name, option.value) != DuckDBSuccess) {
      c.destroy_config(&config);
      return write_fail(std::string("DuckDB refused the setting ") + option.name);
    }
  duckdb_database db = nullptr;
  char* open_error = nullptr;
  const duckdb_state opened = c.open_ext(nullptr, &db, config, &open_error);
  c.destroy_config(&config);
  if (opened != DuckDBSuccess) return write_fail(open_error ? open_error : "DuckDB did not open");
  duckdb_connection con = nullptr;
  if (c.connect(db, &con) != DuckDBSuccess) {
    c.close(&db);
    return write_fail("DuckDB refused a connection");
  }
  auto* qs = new QueueStream{&queue_, {}};
  arrow_frames::copy_schema(schema_, &qs->schema);
  auto* stream = new ArrowArrayStream{queue_stream_schema, queue_stream_next, queue_stream_error, queue_stream_release, qs};
  std::optional<std::string> error;
  if (c.arrow_scan(con, kBatchTable, stream) != DuckDBSuccess) {
    error = "DuckDB could not scan the batches";
  } else {
    std::string copy = "COPY " + std::string(kBatchTable) + " TO " + sql_text_literal(target_.output) +
                       " (FORMAT parquet, ROW_GROUP_SIZE " + std::to_string(target_.row_group_size) +
                       ", USE_TMP_FILE false";
    if (target_.compression) copy += ", COMPRESSION " + *target_.compression;
    copy += ")";
    duckdb_result result{};
    if (c.query(con, copy.c_str(), &result) != DuckDBSuccess) {
      const char* e = c.result_error(&result);
      error = e ? e : "the COPY failed";
    }
    c.destroy_result(&result);
  }
  c.disconnect(&con);
  c.close(&db);
  if (stream->release) stream->release(stream);
  delete stream;
  if (error) return write_fail(*error);
  return {};
}

Outcome<std::uint64_t> ParquetWriter::wait() {
  if (thread_.joinable()) thread_.join();
  if (failure_) return std::unexpected(*failure_);
  return queue_.rows_popped();
}

}  // namespace sorbel::arrow_writer
