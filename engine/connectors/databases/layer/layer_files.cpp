#include "engine/connectors/databases/layer/layer_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/exec/duckdb/session_preamble.h"
#include "engine/plan/layers/database_layer_compiler.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 1 << 20;
// The DuckDB threads that read a pipe (fewer when the run allows fewer).
constexpr std::uint32_t kPipeThreads = 2;

std::atomic<std::uint64_t> g_folder_sequence{0};

std::string folder_word(std::string_view node_id) {
  std::string out;
  for (char c : node_id.substr(0, 48)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += keep ? c : '_';
  }
  return out.empty() ? std::string("node") : out;
}

}  // namespace

Result<RowFolder> RowFolder::create(const NativeCall& call, std::string_view node_id) {
  const fs::path folder = fs::path(call.database).parent_path() /
                          fmt::format("rows-{}-{}", g_folder_sequence.fetch_add(1), folder_word(node_id));
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (::mkdir(folder.c_str(), 0700) != 0)
    return query_error(fmt::format("creating the folder for the copied rows: {}", std::strerror(errno)));
  return RowFolder(folder);
}

RowFolder::~RowFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Result<RowFileWriter> RowFileWriter::create(const fs::path& file) {
  RowFileWriter out;
  out.fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out.fd_ < 0) return query_error(fmt::format("writing the copied rows: {}", std::strerror(errno)));
  out.buffer_.reserve(kPiece + 4096);
  return out;
}

RowFileWriter::RowFileWriter(RowFileWriter&& other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)), bytes_(other.bytes_), longest_(other.longest_) {
  other.fd_ = -1;
}

RowFileWriter::~RowFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> RowFileWriter::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return query_error(fmt::format("writing the copied rows: {}", std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

Result<void> RowFileWriter::write(std::string_view bytes) {
  buffer_.append(bytes);
  bytes_ += bytes.size();
  longest_ = std::max<std::uint64_t>(longest_, bytes.size());
  if (buffer_.size() >= kPiece) return flush();
  return {};
}

Result<void> RowFileWriter::close() {
  TRY(flush());
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return query_error(fmt::format("writing the copied rows: {}", std::strerror(errno)));
  return {};
}

Result<RowFileReader> RowFileReader::open(const fs::path& file) {
  RowFileReader out;
  out.fd_ = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (out.fd_ < 0) return query_error(fmt::format("reading the rows to write: {}", std::strerror(errno)));
  out.buffer_.resize(kPiece);
  return out;
}

RowFileReader::RowFileReader(RowFileReader&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
}

RowFileReader::~RowFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string_view> RowFileReader::next() {
  while (true) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return query_error(fmt::format("reading the rows to write: {}", std::strerror(errno)));
    }
    return std::string_view(buffer_.data(), static_cast<std::size_t>(n));
  }
}

Result<std::vector<JsonValue>> layer_input_columns(const NativeCall& call, const std::string& relation) {
  if (call.input_columns) return *call.input_columns;
  return duckdb_query_json_rows(call.ctx, call.database, fmt::format("DESCRIBE SELECT * FROM {};", quote_ident(relation)));
}

std::string layer_rows_word(std::uint64_t n) { return fmt::format("{} row{}", n, n == 1 ? "" : "s"); }

std::string layer_format_with(std::string_view pattern, std::string_view value) {
  return fmt::format(fmt::runtime(pattern), value);
}

namespace {

// DuckDB's message without the run folder's file path in it.
EngineError screened_duckdb_error(const EngineError& error, const fs::path& file, std::string_view shown) {
  std::string message = error.message();
  replace_all(message, file.string(), shown);
  switch (error.kind()) {
    case ErrorKind::Cancelled: return error;
    case ErrorKind::Config: return EngineError::config(std::move(message));
    default: return EngineError::query(std::move(message));
  }
}

}  // namespace

namespace {

// The expression that gives NULL where `value` fails: TRY_CAST for a value that is one cast of an
// expression holding no other (only the cast can fail, and TRY_CAST costs far less than TRY), TRY
// for any other.
std::string layer_tried(std::string_view value) {
  constexpr std::string_view kCast = "CAST(";
  if (!value.starts_with(kCast) || !value.ends_with(")") ||
      value.substr(kCast.size()).find(kCast) != std::string_view::npos)
    return fmt::format("TRY({})", value);
  // The cast's own parenthesis must close at the very end (a quoted one does not count).
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = kCast.size() - 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0 && i + 1 != value.size()) return fmt::format("TRY({})", value);
  }
  return fmt::format("TRY_{}", value);
}

// DuckDB's own line limit (2 MiB), and the largest read buffer of a file: DuckDB's threads parse
// a file's buffers beside each other, and a buffer must hold a whole row.
constexpr std::uint64_t kDefaultLineBytes = 2u << 20;
constexpr std::uint64_t kFileBufferBytes = 32u << 20;
// The longest row a file's read takes: each of DuckDB's threads holds buffers of twice a row.
constexpr std::uint64_t kMaxLineBytes = 256ull << 20;

}  // namespace

std::string layer_typed_value(const LayerTypedColumn& column, std::string_view text) {
  const std::string value = layer_format_with(column.duckdb_value, text);
  if (column.duckdb_value == "{}" || column.duckdb_value == "{0}") return value;
  // A text the expression cannot read is an error naming the column (DuckDB's own names the file's
  // internal column). typeof() is folded to the expression's type name when the query is bound.
  const std::string tried = layer_tried(value);
  const std::string failed = fmt::format(
      "error('column {0}: the value ''' || CASE WHEN length({1}) > 80 THEN left({1}, 80) || '...' ELSE {1} END "
      "|| ''' does not fit DuckDB''s ' || typeof({2}))",
      escape_sql_literal(column.name), text, tried);
  return fmt::format("CASE WHEN {0} IS NULL THEN NULL ELSE coalesce({1}, {2}) END", text, tried, failed);
}

namespace {

// Whether the statement that reads the rows makes a view.
bool layer_sql_reads_later(std::string_view sql) {
  const std::size_t marker = sql.find(kDatabaseLayerMarker);
  const std::size_t statement = marker == std::string::npos ? std::string::npos : sql.rfind("CREATE OR REPLACE ", marker);
  return statement != std::string::npos &&
         sql.substr(statement + std::string_view("CREATE OR REPLACE ").size()).starts_with("VIEW ");
}

// The relation the statement that reads the rows makes a table of: its name as written.
std::optional<std::string_view> layer_sql_table(std::string_view sql) {
  constexpr std::string_view kTable = "CREATE OR REPLACE TABLE ";
  const std::size_t marker = sql.find(kDatabaseLayerMarker);
  const std::size_t statement = marker == std::string::npos ? std::string::npos : sql.rfind(kTable, marker);
  if (statement == std::string::npos) return std::nullopt;
  const std::string_view rest = sql.substr(statement + kTable.size());
  const std::size_t as = rest.find(" AS ");
  if (as == std::string_view::npos) return std::nullopt;
  return rest.substr(0, as);
}

}  // namespace

std::string layer_source_summary(const LayerSourceRead& read, std::string_view summary) {
  if (!read.rows) return std::string(summary);
  return with_rows_read_marker(*read.rows, summary);
}

bool layer_rows_can_stream(std::string_view sql) {
  const std::size_t marker = sql.find(kDatabaseLayerMarker);
  return marker != std::string_view::npos &&
         sql.find(kDatabaseLayerMarker, marker + kDatabaseLayerMarker.size()) == std::string_view::npos &&
         !layer_sql_reads_later(sql);
}

Result<LayerSourceRead> run_layer_source_sql(const NativeCall& call, const EngineContext& ctx, std::string sql,
                                             const LayerRows& rows, const std::vector<LayerTypedColumn>& columns) {
  std::string spec;
  std::string typed;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string key = fmt::format("c{}", i);
    if (i > 0) {
      spec += ", ";
      typed += ", ";
    }
    spec += fmt::format("'{}': 'VARCHAR'", key);
    typed += fmt::format("{} AS {}", layer_typed_value(columns[i], key), quote_ident(columns[i].name));
  }
  if (!rows.pipe && rows.longest_row > kMaxLineBytes)
    return query_error(fmt::format("a copied row is {} bytes long, longer than the {} MiB a row may be",
                                   rows.longest_row, kMaxLineBytes >> 20));
  const std::uint64_t line = rows.pipe ? kLayerPipeRowBytes : std::max(kDefaultLineBytes, rows.longest_row + 1);
  const std::uint64_t buffer = rows.pipe ? 2 * kLayerPipeRowBytes : std::max(kFileBufferBytes, 2 * line);
  // The line end is named: DuckDB's guess at it from the first rows takes a carriage return
  // inside a quoted text ("Dear customer,\r\nthanks") for the rows' own.
  const std::string read = fmt::format(
      "(SELECT {} FROM read_csv('{}', columns = {{{}}}, header = false, auto_detect = false, delim = ',', "
      "quote = '\"', escape = '\"', new_line = '\\n', allow_quoted_nulls = false, max_line_size = {}, "
      "buffer_size = {}))",
      typed, escape_sql_literal(rows.path.string()), spec, line, buffer);
  LayerSourceRead out;
  out.reads_later = layer_sql_reads_later(sql);
  // The stage's own table is counted in the call that fills it.
  const std::string relation = quote_ident(call.relation);
  const bool counted = !out.reads_later && layer_sql_table(sql) == std::string_view(relation);
  replace_all(sql, kDatabaseLayerMarker, read);
  std::string script = native_session_preamble(call);
  // The table keeps the rows in the order the server sent them (a query's ORDER BY, or the order
  // a later stage numbers or limits them by), and an insert that keeps order holds less in memory
  // than one whose threads each fill rows of their own.
  script += "PRAGMA preserve_insertion_order=true;\n";
  // A pipe's rows come no faster than the server sends them: two threads parse them faster still,
  // and each further thread holds buffers and rows of its own in memory.
  if (rows.pipe) script += duckdb_threads_at_most(call.ctx.settings, kPipeThreads, call.memory_limit_mb);
  if (counted) {
    while (!sql.empty() && (std::isspace(static_cast<unsigned char>(sql.back())) || sql.back() == ';')) sql.pop_back();
    sql += fmt::format(";\nSELECT count(*) AS n FROM {};", relation);
  }
  auto ran = run_duckdb_cli(ctx, call.database, script + sql, counted);
  if (!ran) return std::unexpected(screened_duckdb_error(ran.error(), rows.path, "the copied rows"));
  if (counted) {
    const auto sets = parse_duckdb_json_result(*ran);
    if (!sets.empty() && sets.back().size() == 1) {
      const Json& row = sets.back().front().get();
      if (auto n = row.find("n"); n != row.end() && n->is_number_unsigned()) out.rows = n->get<std::uint64_t>();
    }
  }
  return out;
}

Result<LayerPipeFeed::Taken> LayerPipeFeed::write(std::string_view row) {
  if (row.size() > kLayerPipeRowBytes) {
    too_long_ = true;
    return Taken::kTooLong;
  }
  unlooked_ += row.size();
  bool taken = true;
  if (unlooked_ >= (64u << 10)) {
    unlooked_ = 0;
    taken = !duckdb_done_();
  }
  if (taken) {
    TRY_ASSIGN(taken, pipe_.write(row, duckdb_done_));
  }
  if (taken) return Taken::kYes;
  duckdb_ended_ = true;
  return Taken::kDuckdbEnded;
}

}  // namespace sorbel
