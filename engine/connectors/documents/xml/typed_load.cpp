#include "engine/connectors/documents/xml/typed_load.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/connectors/documents/xml/rows.h"
#include "engine/connectors/remote/remote_files.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/fifo_beside.h"
#include "engine/exec/duckdb/session_preamble.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/exec/duckdb/typed_columns.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// How often, in bytes of rows, the parse looks whether DuckDB's read ended (besides whenever
// the pipe is full).
constexpr std::uint64_t kXmlLookBytes = 64u << 10;
// DuckDB's threads on the pipe: more than enough to keep up with the parse, which gives the
// rows on one thread.
constexpr std::uint32_t kXmlPipeThreads = 4;
// The file of long rows: its lines' least limit and buffer, and the longest line DuckDB may read.
constexpr std::uint64_t kXmlFileLineBytes = 2u << 20;
constexpr std::uint64_t kXmlFileBufferBytes = 32u << 20;
constexpr std::size_t kXmlFileWriteBytes = 1u << 20;
constexpr std::uint64_t kXmlMaxRowBytes = 256ull << 20;

std::atomic<std::uint64_t> g_xml_load_sequence{0};

bool is_csv_space(char c) { return c == ' ' || c == '\t'; }

bool is_csv_special(char c) { return c == ',' || c == '"' || c == '\n' || c == '\r'; }

// Whether one of the eight bytes of `word` is `byte` (the bit-trick test for a zero byte).
constexpr std::uint64_t kCsvOnes = 0x0101010101010101ull;
constexpr std::uint64_t kCsvHighs = 0x8080808080808080ull;
inline std::uint64_t csv_has_byte(std::uint64_t word, unsigned char byte) {
  const std::uint64_t x = word ^ (kCsvOnes * byte);
  return (x - kCsvOnes) & ~x & kCsvHighs;
}

// Whether `text` holds a delimiter, a quote or a line break: eight bytes at a time.
bool needs_csv_quotes(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (csv_has_byte(word, ',') | csv_has_byte(word, '"') | csv_has_byte(word, '\n') | csv_has_byte(word, '\r'))
      return true;
  }
  for (; i < text.size(); ++i)
    if (is_csv_special(text[i])) return true;
  return false;
}

// One CSV field: as it is, or quoted (quotes doubled) where it holds a delimiter, a quote or a
// line break, or begins or ends with a blank.
void append_csv_field(std::string& line, std::string_view text) {
  const bool quote = is_csv_space(text.front()) || is_csv_space(text.back()) || needs_csv_quotes(text);
  if (!quote) {
    line.append(text);
    return;
  }
  line.push_back('"');
  std::size_t from = 0;
  for (std::size_t q = text.find('"'); q != std::string_view::npos; q = text.find('"', from)) {
    line.append(text.substr(from, q + 1 - from));
    line.push_back('"');
    from = q + 1;
  }
  line.append(text.substr(from));
  line.push_back('"');
}

// The read of a headerless CSV of the declared columns (NULL as an empty unquoted field), every
// value as text for the select list to type.
std::string csv_read(const fs::path& path, const TypedColumnSql& sql, std::uint64_t line_bytes,
                     std::uint64_t buffer_bytes) {
  return fmt::format(
      "read_csv('{}', columns = {{{}}}, header = false, auto_detect = false, delim = ',', quote = '\"', "
      "escape = '\"', new_line = '\\n', allow_quoted_nulls = false, max_line_size = {}, buffer_size = {})",
      sql_path_text(path), sql.read_map, line_bytes, buffer_bytes);
}

// The count printed by "SELECT count(*) AS n" at the end of a script run in JSON mode.
std::optional<std::uint64_t> printed_count(std::string_view output) {
  const auto sets = parse_duckdb_json_result(output);
  if (sets.empty() || sets.back().size() != 1) return std::nullopt;
  const Json& row = sets.back().front().get();
  if (auto n = row.find("n"); n != row.end() && n->is_number_unsigned()) return n->get<std::uint64_t>();
  return std::nullopt;
}

// A file created for this call alone (O_EXCL, mode 0600), removed with the object.
class XmlRowFile {
 public:
  static Result<XmlRowFile> create(fs::path path) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return query_error(fmt::format("xml: create {}: {}", path.string(), std::strerror(errno)));
    return XmlRowFile(std::move(path), fd);
  }
  XmlRowFile(XmlRowFile&& o) noexcept
      : path_(std::exchange(o.path_, {})), fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)),
        longest_(o.longest_) {}
  XmlRowFile(const XmlRowFile&) = delete;
  XmlRowFile& operator=(const XmlRowFile&) = delete;
  XmlRowFile& operator=(XmlRowFile&&) = delete;
  ~XmlRowFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }

  const fs::path& path() const { return path_; }
  std::uint64_t longest() const { return longest_; }

  Result<void> write(std::string_view line) {
    longest_ = std::max<std::uint64_t>(longest_, line.size());
    buffer_.append(line);
    if (buffer_.size() >= kXmlFileWriteBytes) return flush();
    return {};
  }
  Result<void> close() {
    TRY(flush());
    if (::close(std::exchange(fd_, -1)) != 0)
      return query_error(fmt::format("xml: write {}: {}", path_.string(), std::strerror(errno)));
    return {};
  }

 private:
  XmlRowFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  Result<void> flush() {
    std::string_view rest = buffer_;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return query_error(fmt::format("xml: write {}: {}", path_.string(), std::strerror(errno)));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer_.clear();
    return {};
  }
  fs::path path_;
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t longest_ = 0;
};

// Removes the pipe's name from the folder once the call is over.
struct XmlPipeName {
  fs::path path;
  ~XmlPipeName() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

Result<XmlTypedLoad> load_typed_xml_document(const NativeCall& call, const XmlPathDocument& doc,
                                             std::string_view table, const std::vector<Column>& columns) {
  const TypedColumnSql sql = typed_column_sql(columns);
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const Column& c : columns) names.push_back(c.name);
  const std::string shown = uri_for_message(doc.path);
  const std::string relation = quote_ident(table);
  const fs::path database(call.database);
  const fs::path folder = database.has_parent_path() ? database.parent_path() : fs::path(".");
  const std::string stem = fmt::format("xml-rows-{}-{}", ::getpid(), g_xml_load_sequence.fetch_add(1));

  // The session's settings, then document order kept (a table of the rows as they came).
  const std::string preamble = native_session_preamble(call) + "PRAGMA preserve_insertion_order=true;\n";
  TRY_ASSIGN(RowPipe pipe, RowPipe::create(folder / (stem + ".pipe")));
  const XmlPipeName pipe_name{pipe.path()};
  const std::string piped_script =
      preamble + duckdb_threads_at_most(call.ctx.settings, kXmlPipeThreads, call.memory_limit_mb) +
      fmt::format("CREATE OR REPLACE TABLE {0} AS SELECT {1} FROM {2};\nSELECT count(*) AS n FROM {0};", relation,
                  sql.select_list, csv_read(pipe.path(), sql, kXmlPipeRowBytes, 2 * kXmlPipeRowBytes));
  std::optional<std::uint64_t> piped_count;
  std::optional<XmlRowFile> long_rows;  // the rows from the first too long for the pipe on
  // Declared after the pipe, so that a DuckDB still reading is stopped before the pipe closes:
  // a close would show it the end of the rows, and it would make a table of part of them.
  std::optional<DuckdbBeside> duckdb;
  const std::function<bool()> duckdb_done = [&] { return duckdb->done(); };
  bool duckdb_ended = false;  // before the rows did
  std::uint64_t rows = 0;
  std::uint64_t unlooked = 0;
  std::string line;

  XmlRowTarget target;
  target.columns = &names;
  target.on_columns = [&](std::span<const XmlColumnValue> values) -> Result<void> {
    line.clear();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) line.push_back(',');
      if (values[i].kind != XmlColumnValue::Kind::Null && !values[i].text.empty()) append_csv_field(line, values[i].text);
    }
    line.push_back('\n');
    ++rows;
    if (line.size() > kXmlMaxRowBytes)
      return query_error(fmt::format("xml: parse {}: row {} holds {} bytes of declared column values, more than the "
                                     "{} MiB a row may hold",
                                     shown, rows, line.size(), kXmlMaxRowBytes >> 20));
    if (!long_rows && line.size() > kXmlPipeRowBytes) {
      TRY_ASSIGN(XmlRowFile created, XmlRowFile::create(folder / (stem + ".csv")));
      long_rows.emplace(std::move(created));
    }
    if (long_rows) return long_rows->write(line);
    if (!duckdb) {
      duckdb.emplace(DuckdbBeside::start(call.ctx, call.database, [&](const EngineContext& ctx) -> Result<std::vector<JsonValue>> {
        TRY_ASSIGN(const std::string out, run_duckdb_cli(ctx, call.database, piped_script, true));
        piped_count = printed_count(out);
        return std::vector<JsonValue>{};
      }));
    }
    unlooked += line.size();
    bool taken = true;
    if (unlooked >= kXmlLookBytes) {
      unlooked = 0;
      taken = !duckdb->done();
    }
    if (taken) {
      TRY_ASSIGN(taken, pipe.write(line, duckdb_done));
    }
    if (!taken) {
      duckdb_ended = true;
      return query_error(fmt::format("xml: DuckDB stopped reading the rows of {}", shown));
    }
    return {};
  };
  const Result<void> parsed = read_xml_path_document(doc, call.ctx.cancel.get(), target);
  if (!parsed) {
    // DuckDB's own failure, which ended its read, says more than that it ended.
    if (duckdb_ended) TRY(duckdb->wait());
    return std::unexpected(parsed.error());
  }
  if (call.ctx.cancelled()) return cancelled_error();

  std::optional<std::uint64_t> counted;
  if (duckdb) {
    TRY_ASSIGN(const bool all_read, pipe.finish(duckdb_done));
    TRY(duckdb->wait());
    if (!all_read) return query_error(fmt::format("xml: DuckDB stopped reading the rows of {}", shown));
    counted = piped_count;
  }
  if (long_rows) {
    TRY(long_rows->close());
    const std::uint64_t line_bytes = std::max(kXmlFileLineBytes, long_rows->longest() + 1);
    const std::string read = csv_read(long_rows->path(), sql, line_bytes, std::max(kXmlFileBufferBytes, 2 * line_bytes));
    const std::string fill = duckdb ? fmt::format("INSERT INTO {} SELECT {} FROM {};", relation, sql.select_list, read)
                                    : fmt::format("CREATE OR REPLACE TABLE {} AS SELECT {} FROM {};", relation,
                                                  sql.select_list, read);
    TRY_ASSIGN(const std::string out,
               run_duckdb_cli(call.ctx, call.database,
                              fmt::format("{}{}\nSELECT count(*) AS n FROM {};", preamble, fill, relation), true));
    counted = printed_count(out);
  }
  if (!duckdb && !long_rows) {
    TRY(spill_empty_table(call.ctx.duckdb_bin, call.database, table, columns, call.ctx.cancel.get()));
    counted = 0;
  }
  if (!counted || *counted != rows)
    return query_error(fmt::format("xml: the table {} holds {} rows where {} gave {}", table,
                                   counted ? fmt::format("{}", *counted) : std::string("an unknown number of"), shown,
                                   rows));
  return XmlTypedLoad{rows};
}

}  // namespace sorbel
