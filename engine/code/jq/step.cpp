#include "engine/code/jq/step.h"

#include <fcntl.h>
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <charconv>
#include <deque>
#include <expected>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/bridge_module.h"
#include "engine/base/process/child_process.h"
#include "engine/base/process/usable_processors.h"
#include "engine/base/process/sigpipe_block.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/code/chunk_frame.h"
#include "engine/code/jq/landed_types.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/doc/select_spellings.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/row_texts.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/exec/spill/json_line.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

// What the helper may print on standard error: a line or two when it fails.
constexpr std::size_t kJqHelperStderrLimit = 64 * 1024;

std::string jq_helper_ending(const ChildResult& ran) {
  std::string said(trim_view(utf8_lossy(ran.err)));
  std::string how = ran.term_signal != 0 ? fmt::format("was killed by signal {}", ran.term_signal)
                                         : fmt::format("exited with code {}", ran.exit_code);
  return said.empty() ? how : fmt::format("{}: {}", how, said);
}

// A helper that ran out of memory: it says so itself (exit 3), or the jq library, which aborts.
bool jq_helper_out_of_memory(const ChildResult& ran) {
  if (ran.term_signal == 0 && ran.exit_code == 3) return true;
  return ran.term_signal == SIGABRT && ran.err.find("cannot allocate memory") != std::string::npos;
}

struct JqWork {
  std::string node;
  std::string filter;
  JqPlaceholderValues values;
  std::string column;
  std::string output_column;
  bool stop_at_first_error = true;
};

// The size asked for each helper's input pipe (Linux's default most users may set): several
// batches' inputs.
constexpr int kJqInputPipeBytes = 1 << 20;

// How many upstream rows the reading hands on at once: enough that the helper is never starved
// between two, few enough that the rows waiting for their answers stay small.
constexpr std::size_t kJqBatchRows = 2048;
// Rows past this many bytes of staged JSON continue in another file, so that DuckDB types the
// landed rows on several threads.
constexpr std::uint64_t kJqSpillSegmentBytes = 8u << 20;

// One upstream row on its way: its JSON text, and whether its input went to a helper (and to
// which: its lane) or what kept it back.
struct JqPendingRow {
  std::string text;
  bool sent = false;
  std::size_t lane = 0;
  std::string input_error;
};

// The rows the reading thread has handed on and the answering side has not yet landed, in row
// order. The reader adds a row before it writes the row's input to a helper, so an answer
// always finds its row here.
class JqPendingRows {
 public:
  void add(std::vector<JqPendingRow>&& rows) {
    {
      std::lock_guard lock(mutex_);
      for (JqPendingRow& row : rows) rows_.push_back(std::move(row));
    }
    changed_.notify_all();
  }
  // The reader adds no more rows.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  std::optional<JqPendingRow> take() {
    std::lock_guard lock(mutex_);
    if (rows_.empty()) return std::nullopt;
    JqPendingRow row = std::move(rows_.front());
    rows_.pop_front();
    return row;
  }
  // The lane of the first row waiting that went to a helper, waiting for the reader to add one;
  // none once the reader is done and no such row waits.
  std::optional<std::size_t> next_sent_lane() {
    std::unique_lock lock(mutex_);
    for (;;) {
      for (const JqPendingRow& row : rows_)
        if (row.sent) return row.lane;
      if (closed_) return std::nullopt;
      changed_.wait(lock);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<JqPendingRow> rows_;
  bool closed_ = false;
};

// One record of a helper's answer: 'v' with a result's JSON text, 'e' with a row's error.
struct JqRecord {
  char tag = 'v';
  std::string bytes;
};

// The records one helper has answered and the answering side has not yet taken, in its order.
// Filled by the thread that watches the helper, emptied by the answering side.
class JqLaneRecords {
 public:
  void push(char tag, std::string_view bytes) {
    {
      std::lock_guard lock(mutex_);
      records_.push_back(JqRecord{tag, std::string(bytes)});
    }
    changed_.notify_all();
  }
  // The helper has ended: no more records come.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  // The next record, waiting for it; none once the helper ended without one.
  std::optional<JqRecord> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !records_.empty() || ended_; });
    if (records_.empty()) return std::nullopt;
    JqRecord record = std::move(records_.front());
    records_.pop_front();
    return record;
  }
  bool empty() {
    std::lock_guard lock(mutex_);
    return records_.empty();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<JqRecord> records_;
  bool ended_ = false;
};

bool write_all_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The answering side: each row, in order, with its result, spliced into the row's text and
// landed in the spill. Used on the calling thread only.
class JqLanding {
 public:
  JqLanding(const JqWork& work, JqPendingRows& pending, Spill& spill)
      : work_(work), pending_(pending), spill_(spill), key_(Json(work.output_column).dump()) {}

  // The helper's record of the next sent row ('v' with the result's JSON text, 'e' with the
  // row's error). False once the work has ended (a failed row in the stopping mode, or a
  // landing error).
  bool answer(char tag, std::string_view bytes) {
    if (ended()) return false;
    for (;;) {
      std::optional<JqPendingRow> row = pending_.take();
      if (!row) {
        broken_ = true;  // an answer for a row that was never sent
        return false;
      }
      const std::size_t number = row_number_++;
      if (!row->sent) {
        if (!fail_or_null(number, *row, row->input_error)) return false;
        continue;
      }
      ++answered_;
      if (tag == 'e') return fail_or_null(number, *row, bytes);
      // A result that is not one JSON value (the helper always prints one) lands as null.
      return land(*row, Json::accept(bytes) ? bytes : std::string_view("null"));
    }
  }

  // After the helper ended: the rows held back after the last answer, and whether every sent
  // row was answered.
  void finish() {
    while (!ended()) {
      std::optional<JqPendingRow> row = pending_.take();
      if (!row) return;
      const std::size_t number = row_number_++;
      if (row->sent) {
        ++unanswered_;
        if (first_unanswered_ == 0) first_unanswered_ = number + 1;
        continue;
      }
      if (unanswered_ == 0 && !fail_or_null(number, *row, row->input_error)) return;
    }
  }

  bool ended() const { return failed_row_.has_value() || landing_error_.has_value(); }
  const std::optional<std::string>& failed_row() const { return failed_row_; }
  const std::optional<EngineError>& landing_error() const { return landing_error_; }
  // The landed rows' columns, typed as DuckDB would type them from every row; none when not
  // certain (landed_types.h).
  std::optional<std::vector<LandedColumnType>> landed_columns() const { return types_.columns(); }
  bool broken() const { return broken_; }
  std::size_t landed() const { return landed_; }
  std::size_t answered() const { return answered_; }
  std::size_t unanswered() const { return unanswered_; }
  // The 1-based number of the first row sent and not answered; 0 when there is none.
  std::size_t first_unanswered() const { return first_unanswered_; }

 private:
  bool fail_or_null(std::size_t number, const JqPendingRow& row, std::string_view why) {
    if (work_.stop_at_first_error) {
      failed_row_ = std::string(why);
      return false;
    }
    (void)number;
    return land(row, "null");
  }

  bool land(const JqPendingRow& row, std::string_view result) {
    if (!checked_columns_) {
      // A row that already has the output column keeps it in its place with the new value; one
      // that has not gets it last.
      Json first = Json::parse(row.text, nullptr, false);
      replaces_member_ = first.is_object() && first.contains(work_.output_column);
      checked_columns_ = true;
    }
    line_.clear();
    if (replaces_member_) {
      Json value = Json::parse(row.text, nullptr, false);
      Json out = row_with_member(value.is_discarded() ? Json::object() : std::move(value), work_.output_column,
                                 Json::parse(result, nullptr, false));
      if (!append_json_text(line_, out)) line_ = out.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
      std::string_view text = row.text;
      const bool empty_object = text.size() <= 2;
      if (text.empty() || text.back() != '}') text = "{}";
      line_.append(text.substr(0, text.size() - 1));
      if (!empty_object) line_ += ',';
      line_ += key_;
      line_ += ':';
      line_.append(result);
      line_ += '}';
    }
    if (auto pushed = spill_push_row_text(spill_, line_); !pushed) {
      landing_error_ = std::move(pushed.error());
      return false;
    }
    types_.add_row(line_);
    ++landed_;
    return true;
  }

  const JqWork& work_;
  JqPendingRows& pending_;
  Spill& spill_;
  const std::string key_;
  std::string line_;
  JsonRowTypes types_;
  bool checked_columns_ = false;
  bool replaces_member_ = false;
  bool broken_ = false;
  std::size_t row_number_ = 0, landed_ = 0, answered_ = 0, unanswered_ = 0, first_unanswered_ = 0;
  std::optional<std::string> failed_row_;
  std::optional<EngineError> landing_error_;
};

// One helper's records as they arrive, each queued for the answering side; anything else marks
// the answer as broken and ends the reading.
class JqReplyReader {
 public:
  explicit JqReplyReader(JqLaneRecords& records) : records_(records) {}

  void feed(std::string_view piece) {
    if (broken_ || compile_error_ || stopped_) return;
    pending_.append(piece);
    std::size_t at = 0;
    while (!broken_ && !stopped_ && pending_.size() - at >= 2) {
      const char tag = pending_[at];
      const std::size_t line_end = pending_.find('\n', at + 1);
      if (line_end == std::string::npos) {
        broken_ = pending_.size() - at > 24;  // no length runs that long
        break;
      }
      std::size_t length = 0;
      const char* first = pending_.data() + at + 1;
      const char* last = pending_.data() + line_end;
      auto [end, ec] = std::from_chars(first, last, length);
      if (ec != std::errc() || end != last || first == last) {
        broken_ = true;
        break;
      }
      if (pending_.size() - (line_end + 1) < length) break;
      take(tag, std::string_view(pending_).substr(line_end + 1, length));
      at = line_end + 1 + length;
    }
    pending_.erase(0, at);
  }

  // Whether every byte that came belonged to a whole record.
  bool complete() const { return !broken_ && (stopped_ || pending_.empty()); }
  const std::optional<std::string>& compile_error() const { return compile_error_; }

 private:
  void take(char tag, std::string_view bytes) {
    if (tag == 'v' || tag == 'e') {
      records_.push(tag, bytes);
    } else if (tag == 'c') {
      compile_error_ = std::string(bytes);
    } else {
      broken_ = true;
    }
  }

  JqLaneRecords& records_;
  std::string pending_;
  std::optional<std::string> compile_error_;
  bool broken_ = false;
  bool stopped_ = false;
};

// The reading thread's side: the upstream rows out of DuckDB a batch at a time, each row's input
// written to the helper as the batch comes, so that DuckDB, the helper and the landing work at
// once.
struct JqReading {
  explicit JqReading(std::size_t lanes) : input_promises(lanes) {}
  // One helper's input per lane.
  std::vector<std::promise<UniqueFd>> input_promises;
  std::atomic<bool> stop{false};
  // Set when the reading ended because the helper went away or the work ended, not DuckDB.
  bool ended_by_us = false;
  Result<std::uint64_t> outcome = std::uint64_t{0};
  // The upstream's DECIMAL columns that land unchanged (name and type), read as text.
  std::vector<std::pair<std::string, std::string>> decimals;
};

// How many helpers share the rows at most: each runs the filter over the batches dealt to it,
// one processor's work, while the reading, the landing and DuckDB take others.
constexpr std::size_t kJqMaxHelpers = 4;

// The helpers of one step: one per two of the threads the run allows (SORBEL_THREADS, or the
// processors it may use), at least one.
std::size_t jq_lane_count(const EngineSettings& settings) {
  return std::clamp<std::size_t>(settings.threads.value_or(usable_processors()) / 2, 1, kJqMaxHelpers);
}

// A DECIMAL column's value crosses as its text after this mark: DuckDB's JSON reader reads
// every JSON number as a double, and a text that starts with the mark is never read as
// anything but text, so the value lands whole and is cast back.
constexpr std::string_view kJqDecimalMark = "~";

// The upstream's DECIMAL columns other than the output column, from the columns the run took
// when it made the upstream, or from DuckDB.
Result<std::vector<std::pair<std::string, std::string>>> jq_decimal_columns(const NativeCall& call,
                                                                             const JqWork& work,
                                                                             const std::string& upstream) {
  std::vector<JsonValue> asked;
  const std::vector<JsonValue>* columns = call.input_columns;
  if (!columns) {
    TRY_ASSIGN(asked, duckdb_query_json_rows(call.ctx, call.database,
                                             fmt::format("DESCRIBE SELECT * FROM {};", quote_ident(upstream))));
    columns = &asked;
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const JsonValue& row : *columns) {
    const Json& r = *row;
    auto name = r.find("column_name");
    auto type = r.find("column_type");
    if (name == r.end() || type == r.end() || !name->is_string() || !type->is_string()) continue;
    const std::string& t = type->get_ref<const std::string&>();
    if (t.starts_with("DECIMAL") && name->get_ref<const std::string&>() != work.output_column)
      out.emplace_back(name->get<std::string>(), t);
  }
  return out;
}

// The statement that reads the upstream rows, the DECIMAL columns as marked text.
std::string jq_upstream_sql(const std::string& upstream, const std::vector<std::pair<std::string, std::string>>& decimals) {
  if (decimals.empty()) return fmt::format("SELECT * FROM {};", quote_ident(upstream));
  std::string replaced;
  for (const auto& [name, type] : decimals) {
    if (!replaced.empty()) replaced += ", ";
    replaced += fmt::format("'{0}' || CAST({1} AS VARCHAR) AS {1}", kJqDecimalMark, quote_ident(name));
  }
  return fmt::format("SELECT * REPLACE ({}) FROM {};", replaced, quote_ident(upstream));
}

void read_upstream_into_helper(const NativeCall& call, const JqWork& work, std::string upstream,
                               JqPendingRows& pending, JqReading& reading) {
  SigpipeBlock sigpipe_block;
  // Closed last: a helper ends once its input ends, and the answering side waits for the rows
  // the reader adds until then.
  struct CloseAtEnd {
    JqPendingRows& pending;
    ~CloseAtEnd() { pending.close(); }
  } close_at_end{pending};
  const std::size_t lanes = reading.input_promises.size();
  std::vector<std::future<UniqueFd>> input_futures;
  for (auto& promise : reading.input_promises) input_futures.push_back(promise.get_future());
  std::vector<UniqueFd> inputs(lanes);
  bool started = false, all_valid = false;
  std::size_t next_batch = 0;
  auto begin = [&]() -> bool {
    if (started) return all_valid;
    started = true;
    for (std::size_t k = 0; k < lanes; ++k) inputs[k] = input_futures[k].get();
    all_valid = std::all_of(inputs.begin(), inputs.end(), [](const UniqueFd& fd) { return fd.valid(); });
    if (!all_valid) return false;
    // A batch's inputs fit in a helper's pipe, so that writing them seldom waits for that helper
    // and the next batch goes to the next one at once; where the pipe keeps its size, the
    // helpers still share the rows, only more in step.
    for (const UniqueFd& input : inputs) (void)::fcntl(input.get(), F_SETPIPE_SZ, kJqInputPipeBytes);
    std::string head;
    append_jq_frame(head, work.filter);
    append_jq_frame(head, std::to_string(std::size_t{256} << 20));
    append_jq_frame(head, work.stop_at_first_error ? "stop" : "go on");
    append_jq_frame(head, std::to_string(work.values.size()));
    for (const auto& [name, value] : work.values) {
      append_jq_frame(head, name);
      append_jq_frame(head, value);
    }
    for (const UniqueFd& input : inputs)
      if (!write_all_to(input.get(), head)) return false;
    return true;
  };
  auto decimals = jq_decimal_columns(call, work, upstream);
  if (!decimals) {
    reading.outcome = std::unexpected(std::move(decimals.error()));
    begin();
    return;
  }
  reading.decimals = std::move(*decimals);
  const bool marked_column = std::any_of(reading.decimals.begin(), reading.decimals.end(),
                                         [&](const auto& d) { return d.first == work.column; });
  reading.outcome = duckdb_stream_row_texts(
      call.ctx, call.database, jq_upstream_sql(upstream, reading.decimals), work.column, kJqBatchRows,
      [&](const DuckdbRowTexts& rows) -> Result<void> {
        if (reading.stop.load() || !begin()) {
          reading.ended_by_us = true;
          return query_error("xf.jq: the helper ended");
        }
        // The batches are dealt to the helpers in turn.
        const std::size_t lane = next_batch++ % lanes;
        std::vector<JqPendingRow> batch(rows.size());
        std::string frames;
        bool held_back = false;
        for (std::size_t i = 0; i < rows.size() && !held_back; ++i) {
          batch[i].text = std::string(rows.row(i));
          std::optional<std::string_view> value = rows.column(i);
          if (value && marked_column && value->starts_with(kJqDecimalMark)) value->remove_prefix(kJqDecimalMark.size());
          auto text = value ? jq_column_text_input(*value) : std::expected<std::string, std::string>("null");
          if (!text) {
            batch[i].input_error = std::move(text.error());
            // With the first failure ending the work, nothing after such a row is sent.
            if (work.stop_at_first_error) {
              batch.resize(i + 1);
              held_back = true;
            }
            continue;
          }
          batch[i].sent = true;
          batch[i].lane = lane;
          append_jq_frame(frames, *text);
        }
        pending.add(std::move(batch));
        if (!write_all_to(inputs[lane].get(), frames) || held_back) {
          reading.ended_by_us = true;
          return query_error("xf.jq: the helper ended");
        }
        return {};
      });
  // Without a batch (no rows, or DuckDB failed first) the helper still gets its head and then
  // the end of its input, so that it ends.
  if (!started) begin();
}

// The landed rows into the output table. With every column's type known, one read with the
// columns declared; otherwise DuckDB samples every row for them, as before. Either way a
// DECIMAL column is cast back from its marked text, and a column the reader would type JSON
// holds each value's JSON text.
Result<void> land_jq_rows(const NativeCall& call, Spill&& spill, const std::string& output,
                          const std::optional<std::vector<LandedColumnType>>& columns,
                          const std::vector<std::pair<std::string, std::string>>& decimals) {
  auto decimal_of = [&](const std::string& name) -> const std::string* {
    for (const auto& [n, type] : decimals)
      if (n == name) return &type;
    return nullptr;
  };
  auto decimal_cast = [](const std::string& name, const std::string& type) {
    return fmt::format("CAST(substr(CAST({0} AS VARCHAR), {1}) AS {2}) AS {0}", quote_ident(name),
                       kJqDecimalMark.size() + 1, type);
  };
  if (!columns) {
    std::string select = "*";
    if (!decimals.empty()) {
      std::string replaced;
      for (const auto& [name, type] : decimals) {
        if (!replaced.empty()) replaced += ", ";
        replaced += decimal_cast(name, type);
      }
      select = fmt::format("* REPLACE ({})", replaced);
    }
    return spill_finish_into_table(std::move(spill), call.ctx.duckdb_bin, call.database, output,
                                   call.ctx.cancel.get(), select);
  }
  std::string declared, select;
  for (const LandedColumnType& column : *columns) {
    const std::string* decimal = decimal_of(column.name);
    if (!declared.empty()) {
      declared += ", ";
      select += ", ";
    }
    declared += fmt::format("'{}': '{}'", escape_sql_literal(column.name),
                            escape_sql_literal(decimal ? std::string("VARCHAR") : column.type));
    if (decimal)
      select += decimal_cast(column.name, *decimal);
    else if (column.type == "JSON")
      select += fmt::format("({0} ->> '$') AS {0}", quote_ident(column.name));
    else
      select += quote_ident(column.name);
  }
  TRY(spill_finish_with_columns(std::move(spill), call.ctx.duckdb_bin, call.database, output, declared, select,
                                nullptr, call.ctx.cancel.get()));
  return {};
}

}  // namespace

Result<std::string> run_jq_transform(const NativeCall& call) {
  if (call.ctx.cancelled()) return cancelled_error();
  const Json& s = call.settings.get();
  JqWork work;
  work.column = row_step_setting(s, "column");
  work.filter = row_step_setting(s, "filter");
  if (auto values = s.find("filter_values"); values != s.end() && values->is_object())
    for (const auto& [name, value] : values->items())
      if (value.is_string()) work.values.emplace(name, value.get<std::string>());
  work.output_column = row_step_setting(s, "output_column");
  if (work.output_column.empty()) work.output_column = "jq";
  work.stop_at_first_error = !select_reads_as("xf.jq", "onError", row_step_setting(s, "on_error"), "null");
  const std::string output = row_step_setting(s, "node_id", call.relation);
  const std::string upstream = row_step_setting(s, "upstream");
  work.node = output;

  // Compiled here only to refuse a bad filter before the upstream is read; the helper compiles
  // it again for the rows.
  TRY(JqFilter::compile(work.filter, work.values));

  std::filesystem::path folder = std::filesystem::path(call.database).parent_path();
  if (folder.empty()) folder = ".";
  TRY_ASSIGN(Spill spill, spill_create(output, std::nullopt, folder));
  TRY(spill_enable_segments(spill, kJqSpillSegmentBytes));
  const std::size_t lanes = jq_lane_count(call.ctx.settings);
  JqPendingRows pending;
  JqLanding landing(work, pending, spill);
  std::vector<JqLaneRecords> records(lanes);
  std::vector<JqReplyReader> replies;
  replies.reserve(lanes);
  for (JqLaneRecords& lane_records : records) replies.emplace_back(lane_records);
  JqReading reading(lanes);
  std::thread reader(read_upstream_into_helper, std::cref(call), std::cref(work), upstream, std::ref(pending),
                     std::ref(reading));

  ChildSpec spec;
  spec.program = std::filesystem::path(bridge_folder()) / kJqHelperProgram;
  spec.input = ChildInput::Pipe;
  spec.out = ChildOutput::Stream;
  spec.err = ChildOutput::Capture;
  spec.err_limit = kJqHelperStderrLimit;
  spec.memory_limit = kJqMemoryLimit;
  // Nothing of this process's environment: a filter has no business with the service's
  // variables, whoever runs it. Only the time zone, which localtime and strflocaltime read, so
  // that they keep the local time of the run.
  spec.clear_env = true;
  if (auto tz = environment_value("TZ")) spec.env_set.push_back("TZ=" + *tz);

  // Each helper runs on a thread of its own, its answers queued for the landing here, which
  // takes them back in row order: each row's answer from the helper its batch went to.
  std::vector<std::optional<std::expected<ChildResult, ChildError>>> ran(lanes);
  std::vector<std::thread> helpers;
  for (std::size_t k = 0; k < lanes; ++k) {
    helpers.emplace_back([&, k] {
      bool handed_input = false;
      ChildWatch watch;
      watch.cancel = call.ctx.cancel.get();
      watch.on_input_pipe = [&](UniqueFd input) {
        handed_input = true;
        reading.input_promises[k].set_value(std::move(input));
      };
      watch.on_stdout = [&](std::string_view piece) { replies[k].feed(piece); };
      ran[k] = run_child(spec, watch);
      if (!handed_input) reading.input_promises[k].set_value(UniqueFd());
      records[k].end();
    });
  }
  while (!landing.ended()) {
    const std::optional<std::size_t> lane = pending.next_sent_lane();
    if (!lane) break;
    std::optional<JqRecord> record = records[*lane].pop();
    if (!record) break;  // the helper ended without answering the row: finish() counts it
    if (!landing.answer(record->tag, record->bytes)) break;
  }
  // The reader stops at its next batch; each helper then ends with its input.
  reading.stop = true;
  reader.join();
  for (std::thread& helper : helpers) helper.join();
  landing.finish();

  if (call.ctx.cancelled()) return cancelled_error();
  for (const auto& r : ran)
    if (r && *r && (*r)->end == ChildEnd::Cancelled) return cancelled_error();
  for (const auto& r : ran) {
    if (!r || !*r) {
      return query_error(fmt::format("xf.jq: node '{}': the jq helper {} could not be started: {}", work.node,
                                     spec.program.string(), r ? os_error_text(r->error().os_error) : "no result"));
    }
  }
  if (!reading.outcome && !reading.ended_by_us) return std::unexpected(std::move(reading.outcome.error()));
  for (const auto& r : ran) {
    const ChildResult& child = **r;
    if (child.end == ChildEnd::OutputLimit)
      return query_error(fmt::format("xf.jq: node '{}': the jq helper printed more than {} bytes on standard error",
                                     work.node, kJqHelperStderrLimit));
  }
  for (const auto& r : ran) {
    const ChildResult& child = **r;
    if (child.succeeded()) continue;
    if (jq_helper_out_of_memory(child)) {
      return query_error(fmt::format("xf.jq: node '{}': the filter needed more than its memory limit of {} MiB on row {}",
                                     work.node, kJqMemoryLimit >> 20, std::max<std::size_t>(1, landing.first_unanswered())));
    }
    return query_error(fmt::format("xf.jq: node '{}': the jq helper {}", work.node, jq_helper_ending(child)));
  }
  for (const JqReplyReader& lane_replies : replies)
    if (lane_replies.compile_error()) return config_error(*lane_replies.compile_error());
  if (landing.landing_error()) return std::unexpected(*landing.landing_error());
  if (landing.failed_row()) {
    return query_error(fmt::format(
        "xf.jq: filter failed on a row (column `{}`): {}. Set On error to 'null' to skip such rows.", work.column,
        *landing.failed_row()));
  }
  // Every byte of every helper belonged to a whole record, and none answered more rows than it
  // was given.
  const bool complete = std::all_of(replies.begin(), replies.end(), [](const JqReplyReader& r) { return r.complete(); }) &&
                        std::all_of(records.begin(), records.end(), [](JqLaneRecords& r) { return r.empty(); });
  if (!complete || landing.broken() || landing.unanswered() > 0) {
    return query_error(fmt::format("xf.jq: node '{}': the jq helper answered {} of {} row(s) and ended", work.node,
                                   landing.answered(), landing.answered() + landing.unanswered()));
  }
  if (*reading.outcome == 0) {
    TRY(create_empty_table_like(call.ctx.duckdb_bin, call.database, output, upstream, call.ctx.cancel.get()));
    return with_rows_read_marker(0, fmt::format("xf.jq: 0 upstream rows -> {}", output));
  }
  TRY(land_jq_rows(call, std::move(spill), output, landing.landed_columns(), reading.decimals));
  return with_rows_read_marker(*reading.outcome,
                               fmt::format("xf.jq: transformed {} row(s) into {}", landing.landed(), output));
}

}  // namespace sorbel
