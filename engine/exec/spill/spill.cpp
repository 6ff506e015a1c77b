#include "engine/exec/spill/spill.h"

#include "engine/base/process/child_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/process/child_process.h"
#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/spill/json_line.h"
#include "engine/exec/spill/part_writer.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/readers/csv_options.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBufferBytes = 65536;

// Creates a file that did not exist, readable and writable by this user only. O_EXCL and
// O_NOFOLLOW refuse a name someone else created or pointed elsewhere first.
int create_exclusive(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of `bytes`; the errno of the failure otherwise.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::string part_file_name(std::uint64_t counter) { return fmt::format("part-{:06}.parquet", counter); }
std::string staged_file_name(std::uint64_t counter) { return fmt::format("staged-{:06}.json", counter); }

}  // namespace

// ----- Spill -----

Spill::Spill(Spill&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      path_(std::move(other.path_)),
      declared_columns_(std::move(other.declared_columns_)),
      rolling_(std::move(other.rolling_)),
      parts_(std::move(other.parts_)),
      cancel_(other.cancel_),
      rows_in_part_(other.rows_in_part_),
      threshold_(other.threshold_),
      part_counter_(other.part_counter_),
      total_rows_(other.total_rows_),
      released_(std::exchange(other.released_, true)),
      segment_bytes_(other.segment_bytes_),
      bytes_in_segment_(other.bytes_in_segment_),
      segments_(std::exchange(other.segments_, {})),
      kinds_(std::move(other.kinds_)) {}

Spill& Spill::operator=(Spill&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    path_ = std::move(other.path_);
    declared_columns_ = std::move(other.declared_columns_);
    rolling_ = std::move(other.rolling_);
    parts_ = std::move(other.parts_);
    cancel_ = other.cancel_;
    rows_in_part_ = other.rows_in_part_;
    threshold_ = other.threshold_;
    part_counter_ = other.part_counter_;
    total_rows_ = other.total_rows_;
    released_ = std::exchange(other.released_, true);
    segment_bytes_ = other.segment_bytes_;
    bytes_in_segment_ = other.bytes_in_segment_;
    segments_ = std::exchange(other.segments_, {});
    kinds_ = std::move(other.kinds_);
  }
  return *this;
}

Spill::~Spill() { release(); }

void Spill::close_fd() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Spill::release() noexcept {
  // The part writer goes first: its DuckDB programs read and write inside the parts folder.
  parts_.reset();
  close_fd();
  if (released_) return;
  released_ = true;
  remove_quietly(path_);
  for (const fs::path& segment : segments_) remove_quietly(segment);
  segments_.clear();
  if (rolling_) {
    std::error_code ec;
    fs::remove_all(rolling_->dir, ec);
  }
}

Result<void> Spill::flush() {
  if (buffer_.empty()) return {};
  if (fd_ < 0) return std::unexpected(EngineError::query(os_error_text(EBADF)));
  if (int err = write_all(fd_, buffer_)) return std::unexpected(EngineError::query(os_error_text(err)));
  buffer_.clear();
  return {};
}

// ----- creation and rows -----

fs::path spill_temp_path(std::string_view label, const fs::path& folder) {
  std::string safe_label(label);
  for (char& c : safe_label)
    if (c == '/' || c == '\0') c = '_';
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  long long sub_second = ns < 0 ? 0 : ns % 1'000'000'000LL;
  long tid = ::syscall(SYS_gettid);
  return folder / fmt::format("sorbel-rest-{}-{}-{}-ThreadId{}.json", safe_label, ::getpid(), sub_second, tid);
}

Result<Spill> spill_create(std::string_view label, std::optional<std::vector<Column>> declared_columns,
                           const fs::path& folder) {
  Spill spill;
  spill.path_ = spill_temp_path(label, folder);
  spill.fd_ = create_exclusive(spill.path_);
  if (spill.fd_ < 0) return query_error("rest source: create tmp file: " + os_error_text(errno));
  spill.released_ = false;
  spill.declared_columns_ = std::move(declared_columns);
  spill.buffer_.reserve(kBufferBytes);
  return spill;
}

Result<void> spill_enable_rolling(Spill& spill, fs::path duckdb_bin, fs::path database, std::string columns,
                                  std::uint64_t threshold, const std::atomic<bool>* cancel) {
  if (spill.rolling_) return query_error("spill: already rolling");
  fs::path dir = spill.path_;
  dir.replace_extension("parts");
  if (::mkdir(dir.c_str(), 0700) != 0) return query_error("spill: create: " + os_error_text(errno));
  spill.parts_ = std::make_unique<SpillPartWriter>(duckdb_bin, columns, dir, cancel);
  spill.cancel_ = cancel;
  spill.rolling_ = SpillRolling{std::move(duckdb_bin), std::move(database), std::move(columns), std::move(dir)};
  spill.threshold_ = threshold == 0 ? 1 : threshold;
  spill.rows_in_part_ = 0;
  spill.part_counter_ = 0;
  return {};
}

Result<void> spill_push_row(Spill& spill, const Json& row) {
  if (spill.segment_bytes_ != 0 && spill.bytes_in_segment_ >= spill.segment_bytes_) TRY(spill_next_segment(spill));
  const std::size_t before = spill.buffer_.size();
  // The line is put together in the buffer itself; only a row the fast writer refuses (a string
  // that is not UTF-8) goes through dump(), for its exception's text.
  if (!spill.kinds_.append_row(spill.buffer_, row, spill.total_rows_ + 1)) {
    try {
      std::string line = row.dump();
      spill.buffer_.append(line);
    } catch (const nlohmann::json::exception& e) {
      return query_error(fmt::format("rest source: JSON encode: {}", e.what()));
    }
  }
  spill.buffer_.push_back('\n');
  spill.bytes_in_segment_ += spill.buffer_.size() - before;
  if (spill.buffer_.size() >= kBufferBytes) {
    if (auto r = spill.flush(); !r) return query_error("rest source: write tmp file: " + r.error().message());
  }
  ++spill.total_rows_;
  if (spill.rolling_) {
    ++spill.rows_in_part_;
    if (spill.rows_in_part_ >= spill.threshold_) TRY(spill_roll_part(spill));
  }
  return {};
}

Result<void> spill_push_row_text(Spill& spill, std::string_view line) {
  if (spill.segment_bytes_ != 0 && spill.bytes_in_segment_ >= spill.segment_bytes_) TRY(spill_next_segment(spill));
  const std::size_t before = spill.buffer_.size();
  spill.kinds_.append_row_text(spill.buffer_, line, spill.total_rows_ + 1);
  spill.buffer_.push_back('\n');
  spill.bytes_in_segment_ += spill.buffer_.size() - before;
  if (spill.buffer_.size() >= kBufferBytes) {
    if (auto r = spill.flush(); !r) return query_error("rest source: write tmp file: " + r.error().message());
  }
  ++spill.total_rows_;
  if (spill.rolling_) {
    ++spill.rows_in_part_;
    if (spill.rows_in_part_ >= spill.threshold_) TRY(spill_roll_part(spill));
  }
  return {};
}

Result<void> spill_enable_segments(Spill& spill, std::uint64_t segment_bytes) {
  if (spill.rolling_) return query_error("spill: segments need a spill that does not roll");
  spill.segment_bytes_ = std::max<std::uint64_t>(segment_bytes, std::uint64_t{1} << 20);
  return {};
}

// Closes the filled staging file and goes on in a new one beside it, created as exclusively.
Result<void> spill_next_segment(Spill& spill) {
  if (auto r = spill.flush(); !r) return query_error("rest source: write tmp file: " + r.error().message());
  spill.close_fd();
  spill.segments_.push_back(spill.path_);
  // Named after the first file: "<its name>.seg0001.json", "<its name>.seg0002.json", ...
  fs::path next = spill.segments_.front();
  next.replace_extension(fmt::format("seg{:04}.json", spill.segments_.size()));
  const int fd = create_exclusive(next);
  if (fd < 0) return query_error("rest source: create tmp file: " + os_error_text(errno));
  spill.path_ = std::move(next);
  spill.fd_ = fd;
  spill.bytes_in_segment_ = 0;
  return {};
}

Result<void> spill_roll_part(Spill& spill) {
  if (!spill.rolling_ || spill.rows_in_part_ == 0) return {};
  TRY(spill.parts_->failure());
  if (auto r = spill.flush(); !r) return query_error("spill: flush: " + r.error().message());

  // The filled file moves into the private parts folder, where the part writer takes it, and the
  // rows of the next part go to a new file under the old name.
  const SpillRolling& rolling = *spill.rolling_;
  spill.close_fd();
  fs::path staged = rolling.dir / staged_file_name(spill.part_counter_);
  if (::rename(spill.path_.c_str(), staged.c_str()) != 0) return query_error("spill: create: " + os_error_text(errno));
  int fd = create_exclusive(spill.path_);
  if (fd < 0) {
    remove_quietly(staged);
    return query_error("spill: reopen: " + os_error_text(errno));
  }
  spill.fd_ = fd;
  TRY(spill.parts_->submit(std::move(staged), rolling.dir / part_file_name(spill.part_counter_)));
  ++spill.part_counter_;
  spill.rows_in_part_ = 0;
  return {};
}

Result<void> spill_wait_parts(Spill& spill) {
  if (!spill.parts_) return {};
  return spill.parts_->drain();
}

// ----- finishing -----

Result<void> spill_empty_table(const fs::path& duckdb_bin, const fs::path& database, std::string_view table,
                               const std::optional<std::vector<Column>>& declared_columns,
                               const std::atomic<bool>* cancel) {
  if (!declared_columns || declared_columns->empty()) {
    return query_error(
        fmt::format("{}: query returned 0 records and no schema is declared to type an empty result", table));
  }
  std::string select;
  for (const auto& column : *declared_columns) {
    if (!select.empty()) select += ", ";
    select += fmt::format("NULL::{} AS {}", column_duckdb_type(column), quote_ident(column.name));
  }
  return run_duckdb_sql(duckdb_bin, database,
                        fmt::format("CREATE OR REPLACE TABLE {} AS SELECT {} LIMIT 0", quote_ident(table), select),
                        cancel);
}

namespace {

// The statement that lists the columns of `table` that DuckDB typed as JSON, in column order.
// The name is matched as a value, not parsed as a qualified name, so a dot or a double quote in a
// relation name stays part of the name.
std::string spill_json_columns_sql(std::string_view table) {
  return fmt::format(
      "SELECT column_name AS name FROM duckdb_columns() WHERE database_name = current_database() "
      "AND schema_name = current_schema() AND table_name = '{}' AND data_type = 'JSON' ORDER BY column_index;",
      escape_sql_literal(table));
}

// read_json_auto types nested values as JSON; later stages expect their text. `listing` is the
// JSON output of spill_json_columns_sql, printed by the statement that created the table.
void json_columns_to_text(const fs::path& duckdb_bin, const fs::path& database, std::string_view table,
                          std::string_view listing, const std::atomic<bool>* cancel) {
  DuckdbJsonArrays parsed = parse_duckdb_json(listing);
  if (parsed.error || parsed.arrays.size() != 1) return;
  std::string statements;
  for (const JsonValue& row : parsed.arrays.front()) {
    if (!row->is_object()) continue;
    auto name = row->find("name");
    if (name == row->end() || !name->is_string()) continue;
    std::string column = quote_ident(name->get_ref<const std::string&>());
    if (!statements.empty()) statements += ' ';
    statements += fmt::format("ALTER TABLE {0} ALTER {1} TYPE VARCHAR USING ({1} ->> '$');", quote_ident(table),
                              column);
  }
  if (!statements.empty()) (void)run_duckdb_sql(duckdb_bin, database, statements, cancel);
}

// The staging file, or the list of every segment and then it, as read_json's first argument.
std::string spill_files_sql(const fs::path& path, const std::vector<fs::path>& segments) {
  if (segments.empty()) return fmt::format("'{}'", sql_path_text(path));
  std::string source = "[";
  for (const fs::path& segment : segments) source += fmt::format("'{}', ", sql_path_text(segment));
  return source + fmt::format("'{}']", sql_path_text(path));
}

}  // namespace

Result<void> spill_finish_into_table(Spill&& spill, const fs::path& duckdb_bin, const fs::path& database,
                                     std::string_view table, const std::atomic<bool>* cancel,
                                     std::string_view select_list) {
  Spill s = std::move(spill);  // released, files and all, whichever way this returns
  if (auto r = s.flush(); !r) return query_error("rest source: flush tmp file: " + r.error().message());
  s.close_fd();
  if (s.total_rows_ == 0) return spill_empty_table(duckdb_bin, database, table, s.declared_columns_, cancel);
  // The same DuckDB program lists the columns it typed as JSON, which then become text.
  // Every segment is sampled, as every row is, so the types come from all rows of all files.
  const std::string source = spill_files_sql(s.path_, s.segments_);
  const std::string every_file = s.segments_.empty() ? "" : ", maximum_sample_files=-1";
  std::string read = fmt::format("read_json_auto({}, format='newline_delimited', sample_size=-1{})", source, every_file);
  // Columns of quoted numbers come to DuckDB as text (or JSON, beside numbers): each becomes the
  // type that holds every number of it, read from the digits, never through a double.
  TRY_ASSIGN(const std::string casts, s.kinds_.casts(table));
  if (!casts.empty()) read = fmt::format("(SELECT * REPLACE ({}) FROM {})", casts, read);
  TRY_ASSIGN(std::string listing,
             run_duckdb_sql_json(duckdb_bin, database,
                                 fmt::format("CREATE OR REPLACE TABLE {} AS SELECT {} FROM {};\n{}",
                                             quote_ident(table), select_list, read, spill_json_columns_sql(table)),
                                 cancel));
  json_columns_to_text(duckdb_bin, database, table, listing, cancel);
  return {};
}

Result<std::uint64_t> spill_finish_with_columns(Spill&& spill, const fs::path& duckdb_bin, const fs::path& database,
                                                std::string_view table, std::string_view columns,
                                                std::string_view select_list, std::optional<std::uint64_t>* counted,
                                                const std::atomic<bool>* cancel) {
  Spill s = std::move(spill);
  if (!s.cancel_) s.cancel_ = cancel;
  TRY(spill_roll_part(s));
  TRY(spill_wait_parts(s));
  if (auto r = s.flush(); !r) return query_error("rest source: flush tmp file: " + r.error().message());
  s.close_fd();
  std::string sql;
  // A rolling spill that never filled a part has no part files to read; its (empty) staging
  // file still gives the table its columns.
  if (s.rolling_ && s.part_counter_ > 0) {
    sql = fmt::format("CREATE OR REPLACE TABLE {} AS SELECT {} FROM read_parquet('{}')", quote_ident(table),
                      select_list, sql_path_text(s.rolling_->dir / "part-*.parquet"));
  } else {
    sql = fmt::format(
        "CREATE OR REPLACE TABLE {} AS SELECT {} FROM read_json({}, format='newline_delimited', columns={{{}}})",
        quote_ident(table), select_list, spill_files_sql(s.path_, s.segments_), columns);
  }
  if (counted) {
    TRY_ASSIGN(const std::string listing,
               run_duckdb_sql_json(duckdb_bin, database,
                                   fmt::format("{};\nSELECT count(*) AS n FROM {};", sql, quote_ident(table)), s.cancel_));
    const DuckdbJsonArrays parsed = parse_duckdb_json(listing);
    if (!parsed.error && !parsed.arrays.empty() && parsed.arrays.back().size() == 1) {
      const Json& row = parsed.arrays.back().front().get();
      if (auto n = row.find("n"); n != row.end() && n->is_number_unsigned()) *counted = n->get<std::uint64_t>();
    }
  } else {
    TRY(run_duckdb_sql(duckdb_bin, database, sql, s.cancel_));
  }
  return s.rolling_ ? s.part_counter_ : 0;
}

Result<void> spill_rows_to_table(const fs::path& duckdb_bin, const fs::path& database, std::string_view table,
                                 const std::vector<JsonValue>& rows,
                                 const std::optional<std::vector<Column>>& declared_columns,
                                 const std::atomic<bool>* cancel) {
  fs::path folder = database.parent_path();
  if (folder.empty()) folder = ".";
  TRY_ASSIGN(Spill spill, spill_create(table, declared_columns, folder));
  for (const JsonValue& row : rows) TRY(spill_push_row(spill, *row));
  return spill_finish_into_table(std::move(spill), duckdb_bin, database, table, cancel);
}

Result<void> spill_rows_to_table(const fs::path& duckdb_bin, const fs::path& database, std::string_view table,
                                 const std::vector<JsonValue>& rows) {
  return spill_rows_to_table(duckdb_bin, database, table, rows, std::nullopt);
}

}  // namespace sorbel
