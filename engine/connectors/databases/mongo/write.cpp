#include "engine/connectors/databases/mongo/write.h"

#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/base/json/member_readers.h"
#include "engine/doc/node_props.h"
#include "engine/connectors/databases/mongo/mongo_bridge/mongo_bridge.h"
#include "engine/connectors/databases/mongo/documents.h"
#include "engine/connectors/databases/mongo/staged_rows.h"

namespace sorbel {

namespace {

using MongoOutcome = std::expected<std::uint64_t, std::string>;

// The threads that run insert calls. Jobs start in the order they were handed in. Destroying the
// crew drops the jobs that have not started and waits for the ones that have: an insert already
// sent is not interrupted, but nothing outlives the body that owns the crew.
class MongoInsertCrew {
 public:
  // Throws std::system_error when a thread cannot be started, after stopping the ones that were.
  explicit MongoInsertCrew(std::size_t threads) {
    try {
      for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~MongoInsertCrew() { stop(); }
  MongoInsertCrew(const MongoInsertCrew&) = delete;
  MongoInsertCrew& operator=(const MongoInsertCrew&) = delete;

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : workers_)
      if (t.joinable()) t.join();
  }

  std::future<MongoOutcome> submit(std::function<MongoOutcome()> job) {
    std::packaged_task<MongoOutcome()> task(std::move(job));
    std::future<MongoOutcome> done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return done;
  }

 private:
  void work() {
    for (;;) {
      std::packaged_task<MongoOutcome()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<MongoOutcome()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

std::string mongo_row_failure(const StagedRow& row, const std::string& why) {
  return fmt::format("row cannot be stored as a document: staged row {}: {}", row.line, why);
}

// One insert call: every row parsed and converted first (here, on an insert thread, where the
// work of several batches runs side by side), so that a row that cannot be stored sends nothing
// of its batch.
MongoOutcome mongo_insert_batch(const MongoSession& session, const MongoSinkSettings& settings,
                                const std::vector<StagedRow>& rows) {
  const MongoBridge& bridge = session.bridge();
  std::vector<MongoDocPtr> docs;
  std::vector<MongoDoc*> raw;
  docs.reserve(rows.size());
  raw.reserve(rows.size());
  for (const StagedRow& row : rows) {
    auto value = parse_staged_row(row);
    if (!value) return std::unexpected(value.error());
    auto doc = mongo_document_from_json(bridge, *value, "column", row.text);
    if (!doc) return std::unexpected(mongo_row_failure(row, doc.error()));
    raw.push_back(doc->get());
    docs.push_back(std::move(*doc));
  }
  std::string why;
  if (!bridge.insert_many(session.client(), settings.database, settings.collection, raw.data(), raw.size(), &why))
    return std::unexpected("insert_many: " + why);
  return static_cast<std::uint64_t>(rows.size());
}

// Waits for one insert job and adds its count.
std::expected<void, std::string> mongo_await_insert(std::future<MongoOutcome>& job, std::uint64_t& inserted) {
  MongoOutcome outcome;
  try {
    outcome = job.get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("insert task: {}", e.what()));
  }
  if (!outcome) return std::unexpected(outcome.error());
  inserted += *outcome;
  return {};
}

bool mongo_cancelled(const std::shared_ptr<std::atomic<bool>>& cancel) { return cancel && cancel->load(); }

std::expected<std::string, std::string> mongo_insert_path(const MongoSession& session, const MongoSinkSettings& settings,
                                                          const std::filesystem::path& staged,
                                                          const std::shared_ptr<std::atomic<bool>>& cancel) {
  auto reader = open_staged_rows(staged, settings.batch_size);
  if (!reader) return std::unexpected(reader.error());
  std::uint64_t inserted = 0;
  std::optional<MongoInsertCrew> crew;
  try {
    crew.emplace(kMongoInsertThreads);
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("insert task: the insert threads could not be started: {}", e.what()));
  }
  std::deque<std::future<MongoOutcome>> pending;
  for (;;) {
    auto batch = read_staged_batch(*reader);
    if (!batch) return std::unexpected(batch.error());
    if (batch->empty()) break;
    if (mongo_cancelled(cancel)) return std::unexpected(std::string("cancelled"));
    if (pending.size() >= kMongoInsertsInFlight) {
      if (auto awaited = mongo_await_insert(pending.front(), inserted); !awaited) return std::unexpected(awaited.error());
      pending.pop_front();
    }
    auto rows = std::make_shared<std::vector<StagedRow>>(std::move(*batch));
    pending.push_back(crew->submit([&session, &settings, rows] { return mongo_insert_batch(session, settings, *rows); }));
  }
  while (!pending.empty()) {
    if (auto awaited = mongo_await_insert(pending.front(), inserted); !awaited) return std::unexpected(awaited.error());
    pending.pop_front();
  }
  return fmt::format("mongodb: inserted {} docs into {}.{}", inserted, settings.database, settings.collection);
}

std::expected<std::string, std::string> mongo_upsert_path(const MongoSession& session, const MongoSinkSettings& settings,
                                                          const std::filesystem::path& staged,
                                                          const std::shared_ptr<std::atomic<bool>>& cancel) {
  const MongoBridge& bridge = session.bridge();
  auto reader = open_staged_rows(staged, settings.batch_size);
  if (!reader) return std::unexpected(reader.error());
  std::uint64_t upserted = 0, deleted = 0;
  for (;;) {
    auto batch = read_staged_batch(*reader);
    if (!batch) return std::unexpected(batch.error());
    if (batch->empty()) break;
    if (mongo_cancelled(cancel)) return std::unexpected(std::string("cancelled"));
    for (const StagedRow& row : *batch) {
      auto parsed = parse_staged_row(row);
      if (!parsed) return std::unexpected(parsed.error());
      Json& value = *parsed;
      if (!value.is_object()) {
        auto refused = mongo_document_from_json(bridge, value);
        return std::unexpected(mongo_row_failure(row, refused ? std::string() : refused.error()));
      }
      // A row without its key would match whatever document lacks the field, and replace it or
      // delete it: the key must be there.
      Json filter = Json::object();
      for (const std::string& key : settings.key_fields) {
        auto it = value.find(key);
        if (it == value.end() || it->is_null())
          return std::unexpected(fmt::format(
              "staged row {}: the key field \"{}\" is missing or null, so the row cannot be matched to a "
              "document; every row of an upsert needs a value in each of the conflictColumns",
              row.line, key));
        filter[key] = *it;
      }
      bool is_delete = false;
      if (settings.delete_field) {
        if (auto it = value.find(*settings.delete_field); it != value.end()) {
          is_delete = mongo_marks_delete(*it, settings.delete_value);
          value.erase(it);
        }
      }
      auto filter_doc = mongo_document_from_json(bridge, filter, "column", row.text);
      if (!filter_doc) return std::unexpected(mongo_row_failure(row, filter_doc.error()));
      std::string why;
      if (is_delete) {
        if (!bridge.delete_one(session.client(), settings.database, settings.collection, filter_doc->get(), &why))
          return std::unexpected("delete_one: " + why);
        ++deleted;
        continue;
      }
      auto doc = mongo_document_from_json(bridge, value, "column", row.text);
      if (!doc) return std::unexpected(mongo_row_failure(row, doc.error()));
      if (!bridge.replace_one(session.client(), settings.database, settings.collection, filter_doc->get(), doc->get(),
                              &why))
        return std::unexpected("replace_one: " + why);
      ++upserted;
    }
  }
  return fmt::format("mongodb: upserted {} / deleted {} docs in {}.{}", upserted, deleted, settings.database,
                     settings.collection);
}

std::string mongo_setting_text(const Json& settings, std::string_view key, std::string_view fallback = {}) {
  if (!settings.is_object()) return std::string(fallback);
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

std::optional<double> mongo_number_text(std::string_view text) {
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return d;
}

}  // namespace

MongoSinkSettings mongo_sink_settings_from_json(const Json& settings) {
  MongoSinkSettings out;
  out.relation = mongo_setting_text(settings, "relation");
  out.uri = mongo_setting_text(settings, "uri");
  out.database = mongo_setting_text(settings, "database");
  out.collection = mongo_setting_text(settings, "collection");
  out.mode = mongo_setting_text(settings, "mode", "insert");
  out.key_fields = json_member_strings(settings, "conflict_columns");
  out.delete_value = mongo_setting_text(settings, "delete_value", "delete");
  if (std::string field = mongo_setting_text(settings, "delete_column"); !field.empty()) out.delete_field = field;
  if (!settings.is_object()) return out;
  if (auto batch = value_as_u64(find_prop(settings, "batch_size"))) out.batch_size = *batch;
  if (auto limit = value_as_u64(find_prop(settings, "time_limit_ms")))
    out.time_limit_ms = static_cast<std::int32_t>(std::min<std::uint64_t>(*limit, std::numeric_limits<std::int32_t>::max()));
  return out;
}

bool mongo_marks_delete(const Json& value, const std::string& delete_value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get_ref<const std::string&>() == delete_value;
    case Json::value_t::boolean: return (value.get<bool>() ? "true" : "false") == delete_value;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      auto mark = mongo_number_text(delete_value);
      return mark && *mark == value.get<double>();
    }
    case Json::value_t::object: {
      // The Extended JSON numbers, which reach MongoDB as numbers too.
      if (value.size() != 1) return false;
      const std::string& key = value.begin().key();
      if (key != "$numberInt" && key != "$numberLong" && key != "$numberDouble") return false;
      if (!value.begin()->is_string()) return false;
      auto stored = mongo_number_text(value.begin()->get_ref<const std::string&>());
      auto mark = mongo_number_text(delete_value);
      return stored && mark && *stored == *mark;
    }
    default: return false;
  }
}

std::expected<std::string, std::string> mongo_write_rows(const MongoSinkSettings& settings,
                                                         const std::filesystem::path& staged_rows,
                                                         std::shared_ptr<std::atomic<bool>> cancel) {
  auto written = [&]() -> std::expected<std::string, std::string> {
    auto session = MongoSession::open(settings.uri, settings.time_limit_ms);
    if (!session) return std::unexpected(session.error());
    if (settings.mode == "replace") {
      std::string why;
      if (!session->bridge().drop(session->client(), settings.database, settings.collection, &why))
        std::fprintf(stderr, "mongo: drop before replace failed: %s\n", mongo_redact(why, settings.uri).c_str());
    }
    if (!settings.key_fields.empty()) return mongo_upsert_path(*session, settings, staged_rows, cancel);
    return mongo_insert_path(*session, settings, staged_rows, cancel);
  }();
  if (!written) return std::unexpected(mongo_redact(written.error(), settings.uri));
  return written;
}

}  // namespace sorbel
