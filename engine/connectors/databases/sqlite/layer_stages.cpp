// The SQLite source and sink stages of the database layer, over the SQLite bridge.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <charconv>
#include <cstdio>
#include <functional>
#include <chrono>
#include <set>
#include <vector>

#include "engine/base/bridge_module.h"
#include "engine/base/civil_date.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/connectors/databases/layer/database_layer.h"
#include "engine/connectors/databases/layer/layer_files.h"
#include "engine/connectors/databases/layer/sink_rows.h"
#include "engine/connectors/databases/layer/sink_rules.h"
#include "engine/connectors/databases/sqlite/sqlite_rows_bridge/sqlite_rows_bridge.h"
#include "engine/connectors/databases/pushed_watermark.h"
#include "engine/connectors/databases/sql_helpers.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/fifo_beside.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/plan/layers/database_layer_compiler.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSqliteFamily = "sqlite";

EngineError sqlite_failure(std::string_view message) { return EngineError::query(fmt::format("sqlite: {}", message)); }

// An open file and its statements, closed on every path; a transaction begun and not committed
// is rolled back first.
class SqliteFile {
 public:
  static Result<SqliteFile> open(const NativeCall& call, const std::string& path, bool read_only,
                               std::uint64_t busy_s, std::uint64_t limit_s) {
    TRY_ASSIGN(const SqliteRowsBridge* bridge, bridge_table<SqliteRowsBridge>("sqlite_rows"));
    std::string error;
    SqliteDatabase* db = bridge->open(path, read_only, static_cast<int>(std::min<std::uint64_t>(busy_s, 2'000'000) * 1000), &error);
    if (db == nullptr) return std::unexpected(sqlite_failure(error));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    bridge->watch(db, call.ctx.cancel.get(),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
    return SqliteFile(bridge, db, call.ctx.cancel.get());
  }
  SqliteFile(SqliteFile&& o) noexcept : b_(o.b_), db_(o.db_), cancel_(o.cancel_), in_transaction_(o.in_transaction_) {
    o.db_ = nullptr;
  }
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;
  SqliteFile& operator=(SqliteFile&&) = delete;
  ~SqliteFile() {
    if (db_ == nullptr) return;
    std::string ignored;
    if (in_transaction_) b_->exec(db_, "ROLLBACK", &ignored);
    b_->close(db_);
  }
  const SqliteRowsBridge& bridge() const { return *b_; }
  SqliteDatabase* handle() const { return db_; }
  // Cancelled when the run's stop interrupted SQLite, else SQLite's message.
  EngineError error(std::string_view message, std::string_view where = {}) const {
    if (cancel_ != nullptr && cancel_->load()) return EngineError::cancelled();
    return sqlite_failure(where.empty() ? std::string(message) : fmt::format("{}: {}", where, message));
  }
  Result<void> exec(const std::string& sql) {
    std::string message;
    if (!b_->exec(db_, sql, &message)) return std::unexpected(error(message));
    return {};
  }
  Result<void> begin() {
    TRY(exec("BEGIN IMMEDIATE"));
    in_transaction_ = true;
    return {};
  }
  Result<void> commit() {
    TRY(exec("COMMIT"));
    in_transaction_ = false;
    return {};
  }

 private:
  SqliteFile(const SqliteRowsBridge* b, SqliteDatabase* db, const std::atomic<bool>* cancel) : b_(b), db_(db), cancel_(cancel) {}
  const SqliteRowsBridge* b_;
  SqliteDatabase* db_;
  const std::atomic<bool>* cancel_;
  bool in_transaction_ = false;
};

class SqliteQuery {
 public:
  static Result<SqliteQuery> prepare(SqliteFile& db, const std::string& sql) {
    std::string message;
    SqliteStatement* st = db.bridge().prepare(db.handle(), sql, &message);
    if (st == nullptr) return std::unexpected(db.error(message));
    return SqliteQuery(&db.bridge(), st);
  }
  SqliteQuery(SqliteQuery&& o) noexcept : b_(o.b_), st_(o.st_) { o.st_ = nullptr; }
  SqliteQuery(const SqliteQuery&) = delete;
  SqliteQuery& operator=(const SqliteQuery&) = delete;
  SqliteQuery& operator=(SqliteQuery&& o) noexcept {
    std::swap(st_, o.st_);
    b_ = o.b_;
    return *this;
  }
  ~SqliteQuery() {
    if (st_ != nullptr) b_->finalize(st_);
  }
  SqliteStatement* get() const { return st_; }

 private:
  SqliteQuery(const SqliteRowsBridge* b, SqliteStatement* st) : b_(b), st_(st) {}
  const SqliteRowsBridge* b_;
  SqliteStatement* st_;
};

// The declared type of a column the sink makes for a DuckDB DECIMAL(p,s) that SQLite holds only
// as text ("DECIMAL TEXT(36,18)": TEXT affinity, since it names TEXT, so that SQLite keeps the
// digits a REAL would cut to 15), and back: "DECIMAL(p,s)" for such a declared type.
std::string sqlite_decimal_text_declared(int precision, int scale) {
  return fmt::format("DECIMAL TEXT({},{})", precision, scale);
}

std::optional<std::string> sqlite_decimal_text_type(std::string_view lowered) {
  constexpr std::string_view kHead = "decimal text(";
  if (!lowered.starts_with(kHead) || !lowered.ends_with(")")) return std::nullopt;
  const std::string_view inside = lowered.substr(kHead.size(), lowered.size() - kHead.size() - 1);
  const std::size_t comma = inside.find(',');
  int precision = 0, scale = 0;
  const std::string_view p = trim_view(inside.substr(0, comma));
  const std::string_view q = comma == std::string_view::npos ? std::string_view("0") : trim_view(inside.substr(comma + 1));
  auto [pe, pc] = std::from_chars(p.data(), p.data() + p.size(), precision);
  auto [qe, qc] = std::from_chars(q.data(), q.data() + q.size(), scale);
  if (pc != std::errc() || qc != std::errc() || pe != p.data() + p.size() || qe != q.data() + q.size() || precision < 1 ||
      precision > 38 || scale < 0 || scale > precision)
    return std::nullopt;
  return fmt::format("DECIMAL({},{})", precision, scale);
}

// A timestamp text with a UTC offset ("2024-03-01 10:00:00+05:00", "...T10:00Z", SQLite's own
// forms, and "+05", "+0500"): the same instant in UTC, "YYYY-MM-DD HH:MM:SS.ffffff", which SQLite
// itself reads it as (datetime(), unixepoch()). DuckDB's cast to TIMESTAMP would drop the offset
// and keep the wall time. None for a text without an offset, or one not of these forms (left to
// the cast, which reads it or fails naming it).
std::optional<std::string> sqlite_utc_timestamp(std::string_view t) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2);
  if (!y || !mo || !d || !h || !mi || t[4] != '-' || t[7] != '-' || (t[10] != ' ' && t[10] != 'T') || t[13] != ':')
    return std::nullopt;
  std::size_t at = 16;
  int sec = 0;
  std::int64_t micros = 0;
  if (at < t.size() && t[at] == ':') {
    const auto s2 = digits(at + 1, 2);
    if (!s2) return std::nullopt;
    sec = *s2;
    at += 3;
    if (at < t.size() && t[at] == '.') {
      ++at;
      std::int64_t scale = 100000;
      const std::size_t first = at;
      for (; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at, scale /= 10)
        if (scale > 0) micros += (t[at] - '0') * scale;
      if (at == first) return std::nullopt;
    }
  }
  while (at < t.size() && t[at] == ' ') ++at;
  if (at == t.size()) return std::nullopt;
  int offset_min = 0;
  if (t[at] == 'Z' || t[at] == 'z') {
    if (at + 1 != t.size()) return std::nullopt;
  } else if (t[at] == '+' || t[at] == '-') {
    const int sign = t[at] == '-' ? -1 : 1;
    const auto oh = digits(at + 1, 2);
    if (!oh) return std::nullopt;
    std::size_t end = at + 3;
    int om = 0;
    if (end < t.size() && t[end] == ':') ++end;
    if (end < t.size()) {
      const auto m2 = digits(end, 2);
      if (!m2) return std::nullopt;
      om = *m2;
      end += 2;
    }
    if (end != t.size() || *oh > 23 || om > 59) return std::nullopt;
    offset_min = sign * (*oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || sec > 59) return std::nullopt;
  constexpr std::int64_t kDay = 86400;
  std::int64_t seconds = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * kDay +
                         *h * 3600 + *mi * 60 + sec - static_cast<std::int64_t>(offset_min) * 60;
  const std::int64_t days = seconds >= 0 ? seconds / kDay : -((-seconds + kDay - 1) / kDay);
  const std::int64_t clock = seconds - days * kDay;
  const CivilDate day = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", day.year, day.month, day.day, clock / 3600,
                     clock / 60 % 60, clock % 60, micros);
}

// The DuckDB type DuckDB's sqlite extension gives a declared type: SQLite's affinity rules in
// their order (INT; CHAR, CLOB, TEXT; BLOB; REAL, FLOA, DOUB), with DATE, TIME, DATETIME and
// TIMESTAMP, and BOOLEAN, read as their own types, DECIMAL and NUMERIC as DOUBLE, and any other
// declared type (JSON, UUID ...) as VARCHAR, as the extension falls back. Empty for no declared
// type (an expression of a query): decided by its values (SqliteReadColumn).
std::string sqlite_declared_type(std::string_view declared) {
  const std::string t = ascii_lower(trim_view(declared));
  if (t.empty()) return {};
  // The decimals the sink stores as their exact text (sqlite_write_column) read back as such.
  if (auto decimal = sqlite_decimal_text_type(t)) return *decimal;
  // The types the sink declares by their DuckDB names and that no affinity rule reads as they
  // are: an interval ("int" is in its name) and a nanosecond timestamp read back as themselves.
  if (t == "interval") return "INTERVAL";
  if (t == "timestamp_ns") return "TIMESTAMP_NS";
  if (t.find("int") != std::string::npos) return "BIGINT";
  if (t.find("char") != std::string::npos || t.find("clob") != std::string::npos || t.find("text") != std::string::npos)
    return "VARCHAR";
  if (t.find("blob") != std::string::npos) return "BLOB";
  if (t.find("real") != std::string::npos || t.find("floa") != std::string::npos || t.find("doub") != std::string::npos)
    return "DOUBLE";
  if (t == "date") return "DATE";
  if (t == "time") return "TIME";
  if (t.starts_with("datetime") || t.starts_with("timestamp")) return "TIMESTAMP";
  if (t.starts_with("bool")) return "BOOLEAN";
  if (t.find("dec") != std::string::npos || t.find("num") != std::string::npos) return "DOUBLE";
  return "VARCHAR";
}

// A value as a message shows it: numbers as SQLite prints them, text quoted, blobs in hex, cut
// to a readable length.
std::string sqlite_shown_value(int storage, std::string_view bytes) {
  constexpr std::size_t kShown = 40;
  const std::string_view cut = bytes.substr(0, storage == kSqliteBlob ? kShown / 2 : kShown);
  const std::string_view more = cut.size() < bytes.size() ? "..." : "";
  if (storage == kSqliteText) return fmt::format("'{}{}'", cut, more);
  if (storage != kSqliteBlob) return std::string(bytes);
  std::string hex;
  for (unsigned char c : cut) hex += fmt::format("{:02X}", c);
  return fmt::format("X'{}{}'", hex, more);
}

std::string_view sqlite_storage_name(int storage) {
  switch (storage) {
    case kSqliteInteger: return "an integer";
    case kSqliteFloat: return "a real";
    case kSqliteBlob: return "a blob";
    default: return "a text";
  }
}

// An integer whose double is itself (a DOUBLE column holds it without rounding).
bool sqlite_exact_double(std::string_view digits) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  const double d = static_cast<double>(n);
  return d >= -9223372036854775808.0 && d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == n;
}

// How a result column reads: its declared type's DuckDB type, or, with none declared (an
// expression of a query), the narrowest type that holds every value it returns: integers alone
// BIGINT, integers and reals DOUBLE, any text VARCHAR, blobs alone BLOB.
struct SqliteReadColumn {
  std::string name;
  std::string declared;  // empty: none
  unsigned seen = 0;     // a bit per storage class
  // The first value of its kind that a widened type could not hold: an integer a double rounds,
  // a value beside blobs that is not one, a blob beside other values.
  std::optional<std::pair<std::uint64_t, std::string>> inexact, not_blob, blob;
};

EngineError sqlite_misfit(const SqliteReadColumn& c, std::string_view type, std::uint64_t row, int storage,
                          std::string_view bytes) {
  return sqlite_failure(fmt::format(
      "column {} holds {} {} in row {}, which its type {} cannot hold without changing it; cast the column in the "
      "query",
      c.name, sqlite_storage_name(storage), sqlite_shown_value(storage, bytes), row, type));
}

// Whether a text holds digits of a second's fraction past the sixth that are not all 0 (the
// nanoseconds of "2024-01-01 00:00:00.123456789"), which a TIMESTAMP would cut.
bool sqlite_text_below_micros(std::string_view text) {
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos) return false;
  std::size_t end = point + 1;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  for (std::size_t i = point + 7; i < end; ++i)
    if (text[i] != '0') return true;
  return false;
}

// Checks one value against its column's declared type, or notes what it needs of a widened one.
Result<void> sqlite_take_value(SqliteReadColumn& c, std::uint64_t row, int storage, std::string_view bytes) {
  if ((c.declared == "TIMESTAMP" || c.declared == "TIME") && storage == kSqliteText && sqlite_text_below_micros(bytes))
    return std::unexpected(sqlite_failure(fmt::format(
        "column {} holds {} in row {}, whose digits below the microsecond its type {} would cut; declare the column "
        "TIMESTAMP_NS or cast it in the query",
        c.name, sqlite_shown_value(storage, bytes), row, c.declared)));
  if (c.declared == "BIGINT" && storage != kSqliteInteger)
    return std::unexpected(sqlite_misfit(c, c.declared, row, storage, bytes));
  if (c.declared == "DOUBLE" && storage != kSqliteFloat && (storage != kSqliteInteger || !sqlite_exact_double(bytes)))
    return std::unexpected(sqlite_misfit(c, c.declared, row, storage, bytes));
  if (!c.declared.empty()) return {};
  c.seen |= 1u << storage;
  auto note = [&](auto& first) {
    if (!first) first.emplace(row, sqlite_shown_value(storage, bytes));
  };
  if (storage == kSqliteInteger && !sqlite_exact_double(bytes)) note(c.inexact);
  if (storage == kSqliteBlob) note(c.blob);
  else note(c.not_blob);
  return {};
}

// The DuckDB type of a column once every value has been read; an error when no type holds them.
Result<std::string> sqlite_column_type(const SqliteReadColumn& c) {
  if (!c.declared.empty()) return c.declared;
  const unsigned integer = 1u << kSqliteInteger, real = 1u << kSqliteFloat, blob = 1u << kSqliteBlob;
  if (c.seen == 0) return std::string("VARCHAR");
  auto refuse = [&](const std::pair<std::uint64_t, std::string>& first, std::string_view what, std::string_view type) {
    return std::unexpected(sqlite_failure(fmt::format(
        "column {} holds {} {} in row {}, which its type {} (that its other values need) cannot hold without "
        "changing it; cast the column in the query",
        c.name, what, first.second, first.first, type)));
  };
  if ((c.seen & blob) != 0) {
    if (c.seen == blob) return std::string("BLOB");
    return refuse(*c.blob, "a blob", "VARCHAR");
  }
  if (c.seen == integer) return std::string("BIGINT");
  if ((c.seen & ~(integer | real)) == 0) {
    if (c.inexact) return refuse(*c.inexact, "an integer", "DOUBLE");
    return std::string("DOUBLE");
  }
  return std::string("VARCHAR");
}

void sqlite_append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t quote = text.find('"'); quote != std::string_view::npos; quote = text.find('"')) {
    out.append(text.substr(0, quote + 1));
    out += '"';
    text.remove_prefix(quote + 1);
  }
  out.append(text);
  out += '"';
}

void sqlite_append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += '"';
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  out += '"';
}

// A mark is pushed only onto a column that reads as the mark's own type, compared as SQLite and
// DuckDB both compare it: numbers, and text byte by byte (SQLite's BINARY collation).
std::string sqlite_query_past_mark(const NativeCall& call, const DatabaseLayerSource& s, const std::vector<std::string>& names,
                            const std::vector<std::string>& types) {
  if (!s.table_query) return s.query;
  auto mark = pushed_typed_watermark(call);
  if (!mark) return s.query;
  std::string type;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == mark->column) type = types[i];
  const std::string column = quote_ident(mark->column);
  std::string condition;
  if ((mark->kind == WatermarkKind::Integer && type == "BIGINT") ||
      (mark->kind == WatermarkKind::Number && type == "DOUBLE"))
    condition = fmt::format("{} > {}", column, mark->value);
  else if (mark->kind == WatermarkKind::Text && type == "VARCHAR")
    condition = fmt::format("{} COLLATE BINARY > {}", column, text_expression_with_nul(mark->value, "char(0)"));
  else
    return s.query;
  return fmt::format("SELECT * FROM ({}) AS sorbel_q WHERE {}", s.query, condition);
}

struct SqliteDescribed {
  std::vector<std::string> names;
  std::vector<std::string> types;  // DuckDB types of the declared types; empty for none
};

Result<SqliteDescribed> sqlite_describe(SqliteFile& db, SqliteQuery& st) {
  const SqliteRowsBridge& b = db.bridge();
  SqliteDescribed out;
  std::set<std::string> seen;
  const int n = b.column_count(st.get());
  for (int i = 0; i < n; ++i) {
    std::string name = b.column_name(st.get(), i);
    if (!seen.insert(name).second)
      return std::unexpected(sqlite_failure(fmt::format("the query returns two columns named {}; name them apart", name)));
    out.names.push_back(std::move(name));
    out.types.push_back(sqlite_declared_type(b.column_decltype(st.get(), i)));
  }
  if (out.names.empty()) return std::unexpected(sqlite_failure("the query returns no columns"));
  return out;
}

}  // namespace

Result<std::string> run_sqlite_layer_source(const NativeCall& call) {
  const DatabaseLayerSource s = database_layer_source(call.settings.get());
  TRY_ASSIGN(SqliteFile db, SqliteFile::open(call, s.conninfo, true, s.connect_timeout_s, s.statement_timeout_s));
  const SqliteRowsBridge& b = db.bridge();
  TRY_ASSIGN(SqliteQuery st, SqliteQuery::prepare(db, s.query));
  TRY_ASSIGN(SqliteDescribed d, sqlite_describe(db, st));
  const std::string query = sqlite_query_past_mark(call, s, d.names, d.types);
  if (query != s.query) {
    TRY_ASSIGN(SqliteQuery narrowed, SqliteQuery::prepare(db, query));
    st = std::move(narrowed);
  }

  TRY_ASSIGN(RowFolder folder, RowFolder::create(call, s.node_id));
  const std::size_t n = d.names.size();
  std::vector<SqliteReadColumn> read(n);
  for (std::size_t i = 0; i < n; ++i) {
    read[i].name = d.names[i];
    read[i].declared = d.types[i];
  }
  // Steps every row of the statement, each handed to `take` as a line of the row file; the rows.
  auto step_rows = [&](const std::function<Result<void>(std::string_view line)>& take) -> Result<std::uint64_t> {
    std::uint64_t rows = 0;
    std::string line;
    std::string message;
    char number[64];
    while (true) {
      const int stepped = b.step(st.get(), &message);
      if (stepped < 0) return std::unexpected(db.error(message));
      if (stepped == 0) break;
      ++rows;
      line.clear();
      for (std::size_t i = 0; i < n; ++i) {
        const int c = static_cast<int>(i);
        const int storage = b.column_type(st.get(), c);
        if (i > 0) line += ',';
        if (storage == kSqliteNull) continue;
        // A real is written from its double: its text (which SQLite makes for the asking) is
        // needed only where a column's check may show it.
        const bool shown = storage != kSqliteFloat || read[i].declared.empty() || read[i].declared == "BIGINT";
        const std::string_view bytes = shown ? b.column_bytes(st.get(), c) : std::string_view();
        TRY(sqlite_take_value(read[i], rows, storage, bytes));
        // Blobs in hex, as is every value of a BLOB column; a column without a declared type that
        // holds blobs holds nothing else.
        if (read[i].declared == "BLOB" || (storage == kSqliteBlob && read[i].declared.empty())) {
          sqlite_append_hex(line, bytes);
        } else if (storage == kSqliteFloat) {
          auto [end, ec] = std::to_chars(number, number + sizeof number, b.column_double(st.get(), c));
          line.append(number, ec == std::errc() ? end : number);
        } else if (storage == kSqliteInteger) {
          line += bytes;
        } else if (read[i].declared == "TIMESTAMP") {
          const std::optional<std::string> utc = sqlite_utc_timestamp(bytes);
          sqlite_append_quoted(line, utc ? std::string_view(*utc) : bytes);
        } else {
          sqlite_append_quoted(line, bytes);
        }
      }
      line += '\n';
      TRY(take(line));
      if ((rows & 1023) == 0 && call.ctx.cancelled()) return std::unexpected(EngineError::cancelled());
    }
    return rows;
  };
  auto typed_columns = [&]() -> Result<std::vector<LayerTypedColumn>> {
    std::vector<LayerTypedColumn> typed;
    for (std::size_t i = 0; i < n; ++i) {
      TRY_ASSIGN(const std::string type, sqlite_column_type(read[i]));
      typed.push_back({d.names[i], type == "VARCHAR" ? std::string("{}")
                                   : type == "BLOB"  ? std::string("unhex({})")
                                                     : fmt::format("CAST({{}} AS {})", type)});
    }
    return typed;
  };
  auto summary = [&](const LayerSourceRead& loaded, std::uint64_t rows) {
    return layer_source_summary(loaded, fmt::format("{}: read {}", kSqliteFamily, layer_rows_word(rows)));
  };
  // The rows copied into a file, which DuckDB reads once it is complete: the only way for a
  // column without a declared type, whose type all its values decide.
  auto read_from_file = [&]() -> Result<std::string> {
    const fs::path file = folder.path() / "rows.csv";
    TRY_ASSIGN(RowFileWriter writer, RowFileWriter::create(file));
    TRY_ASSIGN(const std::uint64_t rows, step_rows([&](std::string_view line) { return writer.write(line); }));
    TRY(writer.close());
    TRY_ASSIGN(const std::vector<LayerTypedColumn> typed, typed_columns());
    TRY_ASSIGN(const LayerSourceRead loaded,
               run_layer_source_sql(call, call.ctx, s.sql, LayerRows{file, writer.longest_write()}, typed));
    if (loaded.reads_later) folder.keep();
    return summary(loaded, rows);
  };
  const bool declared = std::all_of(read.begin(), read.end(), [](const SqliteReadColumn& c) { return !c.declared.empty(); });
  if (!declared || !layer_rows_can_stream(s.sql)) return read_from_file();

  // Every type is declared: DuckDB reads the rows through a pipe as SQLite steps them.
  TRY_ASSIGN(const std::vector<LayerTypedColumn> typed, typed_columns());
  TRY_ASSIGN(RowPipe pipe, RowPipe::create(folder.path() / "rows.pipe"));
  const LayerRows piped{pipe.path(), 0, true};
  LayerSourceRead piped_read;
  DuckdbBeside duckdb = DuckdbBeside::start(call.ctx, call.database, [&](const EngineContext& ctx) -> Result<std::vector<JsonValue>> {
    TRY_ASSIGN(piped_read, run_layer_source_sql(call, ctx, s.sql, piped, typed));
    return std::vector<JsonValue>{};
  });
  const std::function<bool()> duckdb_done = [&] { return duckdb.done(); };
  LayerPipeFeed feed(pipe, duckdb_done);
  auto stepped = step_rows([&](std::string_view line) -> Result<void> {
    LayerPipeFeed::Taken taken = LayerPipeFeed::Taken::kYes;
    TRY_ASSIGN(taken, feed.write(line));
    if (taken == LayerPipeFeed::Taken::kTooLong)
      return std::unexpected(sqlite_failure("a row is too long to pass through a pipe"));
    if (taken == LayerPipeFeed::Taken::kDuckdbEnded)
      return std::unexpected(sqlite_failure("DuckDB stopped reading the rows"));
    return {};
  });
  if (feed.too_long() || (stepped && pipe.bytes_written() == 0)) {
    // The rows go into a file instead (stepped again from the first), or there are none, which a
    // pipe cannot show a DuckDB that has not opened it yet.
    duckdb.stop();
    (void)duckdb.wait();
    pipe.close();
    b.reset(st.get());
    for (SqliteReadColumn& c : read) c = SqliteReadColumn{c.name, c.declared};
    return read_from_file();
  }
  // SQLite's failure or the run's stop ends DuckDB's read with it (dropping it kills DuckDB).
  if (!stepped && !feed.duckdb_ended()) return std::unexpected(stepped.error());
  bool all_read = false;
  if (!feed.duckdb_ended()) {
    TRY_ASSIGN(all_read, pipe.finish(duckdb_done));
  }
  // DuckDB's read ended, with the rows or before them (a value its column cannot hold fails it
  // first): its failure is the stage's, and so is an end before it read every row.
  TRY(duckdb.wait());
  if (!all_read) return std::unexpected(sqlite_failure("DuckDB stopped reading the rows"));
  return summary(piped_read, *stepped);
}

namespace {

// How a DuckDB column goes into SQLite: the value DuckDB writes for it, how it is bound, and
// the declared type of a table the sink creates (the DuckDB type's own name).
struct SqliteWriteColumn {
  std::string name;
  std::string declared;
  int kind = kSqliteText;
  std::string duckdb_text;  // "{}" is the column
  // A DECIMAL, sent as its exact text: a REAL keeps 15 digits.
  bool decimal_text = false;
};

// The precision and scale of "DECIMAL(p,s)"; none for any other type.
std::optional<std::pair<int, int>> sqlite_decimal_width(std::string_view t) {
  if (!t.starts_with("DECIMAL(") || !t.ends_with(")")) return std::nullopt;
  int p = 0, q = 0;
  if (std::sscanf(std::string(t).c_str(), "DECIMAL(%d,%d)", &p, &q) != 2) return std::nullopt;
  return std::pair{p, q};
}

std::optional<SqliteWriteColumn> sqlite_write_column(const std::string& name, const std::string& type) {
  const std::string t = ascii_upper(type);
  if (t.find('[') != std::string::npos || t.starts_with("STRUCT") || t.starts_with("MAP") || t.starts_with("UNION") ||
      t.starts_with("LIST") || t.starts_with("ARRAY"))
    return std::nullopt;
  static const std::set<std::string> integers = {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT",
                                                 "USMALLINT", "UINTEGER", "UBIGINT", "HUGEINT", "UHUGEINT"};
  if (integers.contains(t)) return SqliteWriteColumn{name, t, kSqliteInteger, "CAST({} AS BIGINT)"};
  if (t == "BOOLEAN") return SqliteWriteColumn{name, t, kSqliteInteger, "CAST({} AS BIGINT)"};
  if (auto decimal = sqlite_decimal_width(t)) {
    // A decimal keeps its digits as text, in a column whose declared type gives it TEXT affinity
    // and reads back as the DECIMAL it was (a REAL would keep 15 digits, and a DECIMAL(p,s) column
    // reads as DOUBLE, as DuckDB's sqlite extension reads it).
    return SqliteWriteColumn{name, sqlite_decimal_text_declared(decimal->first, decimal->second), kSqliteText,
                             "CAST({} AS VARCHAR)", true};
  }
  if (t == "FLOAT" || t == "DOUBLE") return SqliteWriteColumn{name, t, kSqliteFloat, "CAST({} AS DOUBLE)"};
  if (t == "BLOB") return SqliteWriteColumn{name, t, kSqliteBlob, "hex({})"};
  // An ENUM's type names its values ("ENUM('a', 'b')"), which is no declared type of SQLite's.
  if (t.starts_with("ENUM")) return SqliteWriteColumn{name, "TEXT", kSqliteText, "CAST({} AS VARCHAR)"};
  return SqliteWriteColumn{name, t, kSqliteText, "CAST({} AS VARCHAR)"};
}

// Reads the CSV DuckDB writes (no header, '"' quotes doubled inside, "\n" between rows) one
// row at a time across the pieces of the file: an unquoted empty field is a NULL.
class SqliteCsvRows {
 public:
  struct Field {
    std::string text;
    bool quoted = false;
  };
  // `next_piece` gives the next bytes of the rows, empty at their end.
  explicit SqliteCsvRows(std::function<Result<std::string_view>()> next_piece) : reader_(std::move(next_piece)) {}

  // False at the end of the file. `fields` keeps its strings from row to row (their buffers
  // are reused) and is cut to the row's count.
  Result<bool> next(std::vector<Field>& fields) {
    std::size_t count = 0;
    auto start_field = [&] {
      if (count == fields.size()) fields.emplace_back();
      fields[count].text.clear();
      fields[count].quoted = false;
      ++count;
    };
    start_field();
    bool in_quotes = false;
    bool any = false;
    while (true) {
      if (at_ == piece_.size()) {
        TRY_ASSIGN(piece_, reader_());
        at_ = 0;
        if (piece_.empty()) {
          if (in_quotes) return std::unexpected(sqlite_failure("the rows to write end inside a quoted value"));
          fields.resize(count);
          return any;
        }
      }
      any = true;
      Field& f = fields[count - 1];
      const char* const begin = piece_.data();
      const char* const end = begin + piece_.size();
      const char* p = begin + at_;
      if (in_quotes) {
        // Everything up to the next quote is the value's; a quote doubled stands for itself.
        const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (quote == nullptr) {
          f.text.append(p, static_cast<std::size_t>(end - p));
          at_ = piece_.size();
          continue;
        }
        f.text.append(p, static_cast<std::size_t>(quote - p));
        at_ = static_cast<std::size_t>(quote - begin) + 1;
        if (at_ == piece_.size()) {
          TRY_ASSIGN(piece_, reader_());
          at_ = 0;
        }
        if (at_ < piece_.size() && piece_[at_] == '"') {
          f.text += '"';
          ++at_;
        } else {
          in_quotes = false;
        }
        continue;
      }
      // The plain bytes up to the next one that means something are taken in one run.
      const char* stop = p;
      while (stop < end && !kSqliteCsvMarks[static_cast<unsigned char>(*stop)]) ++stop;
      f.text.append(p, static_cast<std::size_t>(stop - p));
      at_ = static_cast<std::size_t>(stop - begin);
      if (stop == end) continue;
      ++at_;
      switch (*stop) {
        case '"':
          in_quotes = true;
          f.quoted = true;
          break;
        case ',': start_field(); break;
        case '\n': fields.resize(count); return true;
        default: break;  // '\r', before a line end
      }
    }
  }

 private:
  // The bytes that end a run of plain bytes outside quotes.
  static constexpr auto kSqliteCsvMarks = [] {
    std::array<bool, 256> marks{};
    for (unsigned char c : {',', '\n', '\r', '"'}) marks[c] = true;
    return marks;
  }();
  std::function<Result<std::string_view>()> reader_;
  std::string_view piece_;
  std::size_t at_ = 0;
};

// Whether SQLite keeps a text unchanged in a column of this declared type: TEXT affinity (the
// type names CHAR, CLOB or TEXT and not INT) or none (BLOB, or no type). Any other affinity turns a
// number's text into a REAL of 15 significant digits.
bool sqlite_keeps_text(std::string_view declared) {
  const std::string t = ascii_lower(declared);
  if (t.find("int") != std::string::npos) return false;
  if (t.find("char") != std::string::npos || t.find("clob") != std::string::npos || t.find("text") != std::string::npos)
    return true;
  return t.empty() || t.find("blob") != std::string::npos;
}

// The DuckDB type that holds what a column of this declared type makes of a value of the rows'
// DuckDB type `source`, where SQLite would change it: a REAL affinity (REAL, FLOA, DOUB, and not
// INT) turns an integer into a double. None where SQLite keeps the value (a double, an integer in
// any other column, a text in a TEXT column); a decimal is held to the 15 digits a REAL keeps
// where it is bound.
std::optional<std::string> sqlite_changing_type(std::string_view declared, std::string_view source) {
  const std::string t = ascii_lower(declared);
  const std::string from = ascii_upper(trim_view(source));
  if (sqlite_keeps_text(declared) || from == "VARCHAR" || from == "DOUBLE" || from == "FLOAT") return std::nullopt;
  const bool integer = from.find("INT") != std::string::npos;
  const bool real = t.find("int") == std::string::npos &&
                    (t.find("real") != std::string::npos || t.find("floa") != std::string::npos ||
                     t.find("doub") != std::string::npos);
  if (real && integer) return std::string("DOUBLE");
  return std::nullopt;
}

// The significant digits of a decimal's text ("-0012.3400" has 4).
std::size_t sqlite_significant_digits(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  const std::size_t point = text.find('.');
  std::size_t fraction = point == std::string_view::npos ? 0 : text.size() - point - 1;
  while (fraction > 0 && !digits.empty() && digits.back() == '0') {
    digits.pop_back();
    --fraction;
  }
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? 0 : digits.size() - first;
}

// The rows one INSERT of the sink takes at the most, and the parameters: within the 999 that
// every SQLite build allows.
constexpr std::size_t kSqliteBatchRows = 64;
constexpr std::size_t kSqliteBatchParameters = 999;
// The bytes of values a batch holds before its rows go one by one instead.
constexpr std::size_t kSqliteBatchBytes = 1u << 20;

// The temporary tables a keyed write stages its rows in: the rows to keep, and the keys of the
// rows marked deleted.
constexpr std::string_view kSqliteStagedRows = "sorbel_staged_rows";
constexpr std::string_view kSqliteStagedRemovals = "sorbel_staged_removals";

// The most digits a REAL gives back as they were written.
constexpr std::size_t kSqliteRealDigits = 15;

int sqlite_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void sqlite_unhex(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(sqlite_hex_digit(text[i]) * 16 + sqlite_hex_digit(text[i + 1]));
}

// A write that fails midway, on a full disk above all, can leave SQLite unable to roll back in
// the connection that wrote: the file grown and the rollback journal beside it, which a reader
// cannot replay ("the old table" unreadable until a writer opens the file). Opening the file
// again as a writer replays the journal, so the old database is whole and of its former size.
// `error` comes back, with the reason the file could not be restored when it could not.
EngineError sqlite_after_failed_write(const std::string& path, std::uint64_t busy_s, EngineError error) {
  auto bridge = bridge_table<SqliteRowsBridge>("sqlite_rows");
  if (!bridge) return error;
  std::string message;
  SqliteDatabase* db =
      (*bridge)->open(path, false, static_cast<int>(std::min<std::uint64_t>(busy_s, 2'000'000) * 1000), &message);
  if (db != nullptr) {
    (*bridge)->close(db);
    return error;
  }
  const std::string restore = fmt::format("the database file could not be restored: {}", message);
  if (error.kind() == ErrorKind::Cancelled) return sqlite_failure("the write was stopped, and " + restore);
  return EngineError::query(fmt::format("{}; {}", error.message(), restore));
}

}  // namespace

// The table beside the sink's rows that holds the last batch each pipeline's node wrote.
constexpr std::string_view kSqliteBatchTable = "sorbel_batches";

// Keeps `batch` as the last one of its pipeline's node, in the write's transaction.
Result<void> sqlite_keep_batch(SqliteFile& db, const SinkBatch& batch) {
  TRY(db.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (pipeline TEXT NOT NULL, node TEXT NOT NULL, batch TEXT NOT "
                          "NULL, mark TEXT, at TEXT NOT NULL, PRIMARY KEY (pipeline, node))",
                          kSqliteBatchTable)));
  TRY_ASSIGN(SqliteQuery keep, SqliteQuery::prepare(db, fmt::format("INSERT OR REPLACE INTO {} VALUES (?1, ?2, ?3, ?4, "
                                                                    "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
                                                                    kSqliteBatchTable)));
  const SqliteRowsBridge& b = db.bridge();
  const std::string* values[] = {&batch.pipeline, &batch.node, &batch.id, &batch.mark};
  for (int i = 0; i < 4; ++i) b.bind(keep.get(), i + 1, kSqliteText, *values[i]);
  std::string message;
  if (b.step(keep.get(), &message) < 0) return std::unexpected(db.error(message, "keep the batch"));
  return {};
}

Result<bool> sqlite_batch_landed(const NativeCall& call, const SinkBatch& batch) {
  const DatabaseLayerSink s = database_layer_sink(call.settings.get());
  std::error_code ec;
  if (!std::filesystem::exists(s.conninfo, ec)) return false;
  TRY_ASSIGN(SqliteFile db, SqliteFile::open(call, s.conninfo, true, s.connect_timeout_s, s.statement_timeout_s));
  const SqliteRowsBridge& b = db.bridge();
  std::string message;
  TRY_ASSIGN(SqliteQuery table, SqliteQuery::prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  b.bind(table.get(), 1, kSqliteText, kSqliteBatchTable);
  const int there = b.step(table.get(), &message);
  if (there < 0) return std::unexpected(db.error(message));
  if (there == 0) return false;
  TRY_ASSIGN(SqliteQuery found, SqliteQuery::prepare(db, fmt::format("SELECT 1 FROM {} WHERE pipeline = ?1 AND node = ?2 "
                                                                     "AND batch = ?3",
                                                                     kSqliteBatchTable)));
  b.bind(found.get(), 1, kSqliteText, batch.pipeline);
  b.bind(found.get(), 2, kSqliteText, batch.node);
  b.bind(found.get(), 3, kSqliteText, batch.id);
  const int row = b.step(found.get(), &message);
  if (row < 0) return std::unexpected(db.error(message));
  return row == 1;
}

Result<std::string> run_sqlite_layer_sink(const NativeCall& call) {
  const DatabaseLayerSink s = database_layer_sink(call.settings.get());
  SinkStopNote stop_note(call, s.table);
  TRY_ASSIGN(std::vector<JsonValue> described,
             layer_input_columns(call, s.relation));
  std::vector<SqliteWriteColumn> columns;
  std::vector<std::string> input_types;  // DuckDB's, by column
  for (const JsonValue& row : described) {
    const std::string name = json_get_string(row.get(), "column_name").value_or("");
    const std::string type = json_get_string(row.get(), "column_type").value_or("");
    input_types.push_back(type);
    auto plan = sqlite_write_column(name, type);
    if (!plan)
      return std::unexpected(
          sqlite_failure(fmt::format("column {} has type {}, which the layer cannot write to SQLite", name, type)));
    columns.push_back(std::move(*plan));
  }
  if (columns.empty()) return std::unexpected(sqlite_failure("the rows to write have no columns"));
  if (s.mode == "upsert" || s.mode == "merge")
    TRY(check_upsert_keys(call, UpsertKeyCheck{s.relation, s.conflict_columns, s.table, s.mode}));

  std::string select;
  std::string quoted;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string key = fmt::format("c{}", i);
    select += fmt::format("{}{} AS {}", i > 0 ? ", " : "",
                          fmt::format(fmt::runtime(columns[i].duckdb_text), quote_ident(columns[i].name)), key);
    if (columns[i].kind == kSqliteText || columns[i].kind == kSqliteBlob) quoted += (quoted.empty() ? "" : ", ") + key;
  }
  TRY_ASSIGN(const std::unique_ptr<LayerSinkRows> copied,
             LayerSinkRows::start(call, std::string(kSqliteFamily), s.node_id, s.relation, select,
                                  fmt::format("FORMAT csv, HEADER false{}",
                                              quoted.empty() ? "" : fmt::format(", FORCE_QUOTE ({})", quoted))));
  auto pieces = [&]() -> Result<std::string_view> { return copied->next(); };

  // An upsert and a merge match rows by their conflict columns: an upsert's keys match as
  // equal or both NULL, a merge's only as equal (a NULL key matches no row, as in MERGE).
  const bool keyed = s.mode == "upsert" || s.mode == "merge";
  // The columns the table holds: all but the delete marker.
  std::vector<std::size_t> kept;
  std::optional<std::size_t> delete_at;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (keyed && s.delete_column && columns[i].name == *s.delete_column) delete_at = i;
    else kept.push_back(i);
  }
  std::string defs;
  std::string names;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const SqliteWriteColumn& c = columns[kept[k]];
    defs += fmt::format("{}{} {}", k > 0 ? ", " : "", quote_ident(c.name), c.declared);
    names += fmt::format("{}{}", k > 0 ? ", " : "", quote_ident(c.name));
  }
  const std::string target = quote_ident(s.table);

  auto write = [&](SqliteFile& db) -> Result<void> {
    const SqliteRowsBridge& b = db.bridge();
    TRY(db.begin());
    if (s.mode == "overwrite") {
      TRY(db.exec(fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} ({1})", target, defs)));
    } else {
      TRY(db.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", target, defs)));
      if (s.mode == "truncate" && !copied->empty()) TRY(db.exec(fmt::format("DELETE FROM {}", target)));
    }
    // A decimal's text goes into a table's own column as it was only where SQLite keeps texts.
    std::vector<std::string> target_types(columns.size());
    if (s.mode != "overwrite") {
      TRY_ASSIGN(SqliteQuery shape, SqliteQuery::prepare(db, fmt::format("SELECT {} FROM {}", names, target)));
      for (std::size_t k = 0; k < kept.size(); ++k) target_types[kept[k]] = b.column_decltype(shape.get(), static_cast<int>(k));
    } else {
      for (std::size_t k : kept) target_types[k] = columns[k].declared;
    }
    // A value the table's column would keep as another (an integer past a double's digits in a
    // REAL column) fails before any row is sent, as every sink's write check does.
    std::vector<ColumnWriteCheck> checks;
    std::vector<std::string> declared;
    for (std::size_t k : kept)
      if (auto type = sqlite_changing_type(target_types[k], input_types[k])) {
        checks.push_back(ColumnWriteCheck{columns[k].name, *type, false, {}});
        declared.push_back(target_types[k].empty() ? std::string("without a type") : "of type " + target_types[k]);
      }
    if (!checks.empty()) {
      TRY_ASSIGN(const std::optional<ColumnWriteFault> fault, check_column_writes(call.ctx, call.database, s.relation, checks));
      if (fault)
        return std::unexpected(sqlite_failure(column_write_fault_text(
            checks[fault->index], *fault, fmt::format("{}'s column {}", s.table, declared[fault->index]))));
    }
    // A keyed write stages its rows in temporary tables, as the table's own columns would keep
    // them, and then applies them at once: one DELETE of the rows of the table with a staged key
    // (the rows to keep and the rows marked deleted), and one INSERT of the rows to keep. The key
    // rule holds the rows to no NULL key and no key twice, so the order within the rows does not
    // matter. The table goes by its schema, so that a table of a staging table's name is the one
    // written.
    const std::string written = keyed ? fmt::format("main.{}", target) : target;
    std::vector<std::size_t> keys;        // the key columns, by index among the columns
    std::vector<std::size_t> staged_keys;  // and by index among the kept columns
    std::string staged_names;
    if (keyed) {
      for (const std::string& key : s.conflict_columns) {
        std::optional<std::size_t> at;
        for (std::size_t i = 0; i < columns.size(); ++i)
          if (columns[i].name == key) at = i;
        if (!at) return std::unexpected(sqlite_failure(fmt::format("conflict column {} is not among the rows to write", key)));
        keys.push_back(*at);
        const auto in_kept = std::find(kept.begin(), kept.end(), *at);
        if (in_kept == kept.end())
          return std::unexpected(
              sqlite_failure(fmt::format("conflict column {} is the delete column, which the table does not hold", key)));
        staged_keys.push_back(static_cast<std::size_t>(in_kept - kept.begin()));
      }
      std::string staged_defs;
      for (std::size_t k = 0; k < kept.size(); ++k) {
        staged_defs += fmt::format("{}c{} {}", k > 0 ? ", " : "", k, target_types[kept[k]]);
        staged_names += fmt::format("{}c{}", k > 0 ? ", " : "", k);
      }
      std::string removed_defs;
      for (std::size_t k = 0; k < keys.size(); ++k)
        removed_defs += fmt::format("{}k{} {}", k > 0 ? ", " : "", k, target_types[keys[k]]);
      TRY(db.exec(fmt::format("DROP TABLE IF EXISTS temp.{0}; DROP TABLE IF EXISTS temp.{1}; CREATE TEMP TABLE {0} ({2}); "
                              "CREATE TEMP TABLE {1} ({3})",
                              kSqliteStagedRows, kSqliteStagedRemovals, staged_defs, removed_defs)));
    }
    // A staged row's row id is its number among the rows to write.
    const std::string into = keyed ? fmt::format("temp.{} (rowid, {})", kSqliteStagedRows, staged_names)
                                   : fmt::format("{} ({})", target, names);
    const std::size_t row_width = kept.size() + (keyed ? 1 : 0);  // the parameters of a row
    std::string row_marks;
    for (std::size_t k = 0; k < row_width; ++k) row_marks += fmt::format("{}?{}", k > 0 ? ", " : "", k + 1);
    TRY_ASSIGN(SqliteQuery insert, SqliteQuery::prepare(db, fmt::format("INSERT INTO {} VALUES ({})", into, row_marks)));
    // A keyed write's statements: the staging of a row marked deleted (its key alone), the
    // removal of the table's rows with a staged key, and the insert of the staged rows (all of
    // them, or one by its row's number). An upsert's keys match as equal or both NULL, a
    // merge's only as equal; the table's column stands first, so that its collation decides.
    std::optional<SqliteQuery> stage_removal;
    std::optional<SqliteQuery> remove;
    std::optional<SqliteQuery> remove_kept;
    std::optional<SqliteQuery> remove_removed;
    std::optional<SqliteQuery> apply;
    std::optional<SqliteQuery> apply_one;
    if (keyed) {
      std::string removal_marks;
      std::string removal_names;
      std::string matches_staged;
      std::string matches_removed;
      const std::string_view same = s.mode == "merge" ? "=" : "IS";
      for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::string column = fmt::format("{}.{}", written, quote_ident(columns[keys[k]].name));
        removal_marks += fmt::format("{}?{}", k > 0 ? ", " : "", k + 1);
        removal_names += fmt::format("{}k{}", k > 0 ? ", " : "", k);
        matches_staged += fmt::format("{}{} {} sorbel_staged.c{}", k > 0 ? " AND " : "", column, same, staged_keys[k]);
        matches_removed += fmt::format("{}{} {} sorbel_removed.k{}", k > 0 ? " AND " : "", column, same, k);
      }
      TRY_ASSIGN(SqliteQuery staging, SqliteQuery::prepare(db, fmt::format("INSERT INTO temp.{} ({}) VALUES ({})",
                                                                           kSqliteStagedRemovals, removal_names,
                                                                           removal_marks)));
      stage_removal.emplace(std::move(staging));
      std::string key_index_names;
      for (std::size_t k = 0; k < staged_keys.size(); ++k)
        key_index_names += fmt::format("{}c{}", k > 0 ? ", " : "", staged_keys[k]);
      TRY_ASSIGN(SqliteQuery removing,
                 SqliteQuery::prepare(db, fmt::format("DELETE FROM {0} WHERE EXISTS (SELECT 1 FROM temp.{1} AS sorbel_staged "
                                                      "WHERE {2}) OR EXISTS (SELECT 1 FROM temp.{3} AS sorbel_removed WHERE {4})",
                                                      written, kSqliteStagedRows, matches_staged, kSqliteStagedRemovals,
                                                      matches_removed)));
      remove.emplace(std::move(removing));
      // Without a NULL among the staged keys, equal and both NULL are the same match, and the
      // removal goes by IN, so that SQLite can choose to find the staged keys by the table's
      // own index (a few rows into a large table) or the table's rows by the staged keys' index.
      std::string key_columns;
      for (std::size_t k = 0; k < keys.size(); ++k)
        key_columns += fmt::format("{}{}", k > 0 ? ", " : "", quote_ident(columns[keys[k]].name));
      std::string staged_key_names;
      for (std::size_t k = 0; k < staged_keys.size(); ++k)
        staged_key_names += fmt::format("{}c{}", k > 0 ? ", " : "", staged_keys[k]);
      TRY_ASSIGN(SqliteQuery removing_kept, SqliteQuery::prepare(db, fmt::format("DELETE FROM {} WHERE ({}) IN (SELECT {} "
                                                                                 "FROM temp.{})",
                                                                                 written, key_columns, staged_key_names,
                                                                                 kSqliteStagedRows)));
      remove_kept.emplace(std::move(removing_kept));
      TRY_ASSIGN(SqliteQuery removing_removed, SqliteQuery::prepare(db, fmt::format("DELETE FROM {} WHERE ({}) IN (SELECT "
                                                                                    "{} FROM temp.{})",
                                                                                    written, key_columns, removal_names,
                                                                                    kSqliteStagedRemovals)));
      remove_removed.emplace(std::move(removing_removed));
      TRY_ASSIGN(SqliteQuery applying, SqliteQuery::prepare(db, fmt::format("INSERT INTO {} ({}) SELECT {} FROM temp.{} "
                                                                            "ORDER BY rowid",
                                                                            written, names, staged_names, kSqliteStagedRows)));
      apply.emplace(std::move(applying));
      TRY_ASSIGN(SqliteQuery applying_one,
                 SqliteQuery::prepare(db, fmt::format("INSERT INTO {} ({}) SELECT {} FROM temp.{} WHERE rowid = ?1", written,
                                                      names, staged_names, kSqliteStagedRows)));
      apply_one.emplace(std::move(applying_one));
      // The staged keys are indexed, so that the removal finds a row's key at once.
      TRY(db.exec(fmt::format("CREATE INDEX temp.sorbel_staged_keys ON {} ({}); CREATE INDEX temp.sorbel_removed_keys ON {} "
                              "({})",
                              kSqliteStagedRows, key_index_names, kSqliteStagedRemovals, removal_names)));
    }

    // Rows go in batches, many to one INSERT: SQLite sets a statement up (its cursor, the table's
    // last row id) once for all of them.
    const std::size_t batch_rows = std::clamp<std::size_t>(kSqliteBatchParameters / row_width, 1, kSqliteBatchRows);
    std::optional<SqliteQuery> batch;
    if (batch_rows > 1) {
      std::string tuple = "(";
      for (std::size_t k = 0; k < row_width; ++k) tuple += k > 0 ? ", ?" : "?";
      tuple += ")";
      std::string tuples;
      for (std::size_t r = 0; r < batch_rows; ++r) tuples += (r > 0 ? ", " : "") + tuple;
      TRY_ASSIGN(SqliteQuery prepared, SqliteQuery::prepare(db, fmt::format("INSERT INTO {} VALUES {}", into, tuples)));
      batch.emplace(std::move(prepared));
    }
    // The staged rows: their count, and the numbers of the first and the last.
    std::uint64_t staged = 0;
    bool staged_null_key = false;  // a staged key holds a NULL
    std::uint64_t first_staged = 0;
    std::uint64_t last_staged = 0;

    SqliteCsvRows csv(pieces);
    // The rows of the batch being filled: their texts, and the bytes of their blobs, are bound
    // without a copy, so they stay until the batch is stepped.
    std::vector<std::vector<SqliteCsvRows::Field>> held(batch_rows);
    std::vector<std::string> bytes(batch_rows * columns.size());
    std::size_t filled = 0;
    std::size_t held_bytes = 0;  // the texts' of the held rows
    // After a batch: a buffer a long value grew gives its memory back, so that the held rows
    // never keep more than one long row's worth each.
    auto release_long = [&] {
      for (std::vector<SqliteCsvRows::Field>& fields : held)
        for (SqliteCsvRows::Field& f : fields)
          if (f.text.capacity() > kSqliteBatchBytes) std::string().swap(f.text);
      for (std::string& blob : bytes)
        if (blob.capacity() > kSqliteBatchBytes) std::string().swap(blob);
      held_bytes = 0;
    };
    std::string message;
    std::uint64_t row = 0;
    std::uint64_t inserted = 0;  // the rows sent to the INSERT
    std::uint64_t taken = 0;     // the rows it reports it inserted
    // Binds the value of `column` in the held row `slot`, row `at` of the rows to write.
    auto bind = [&](SqliteQuery& st, int index, std::size_t slot, std::size_t column, std::uint64_t at) -> Result<void> {
      const SqliteCsvRows::Field& f = held[slot][column];
      const SqliteWriteColumn& c = columns[column];
      const bool null = f.text.empty() && !f.quoted;
      // SQLite stores a NaN as NULL: a value changed, which the write refuses. DuckDB writes a
      // number's digits otherwise, so only a text with a letter first (after a sign) can be one.
      if (c.kind == kSqliteFloat && !null &&
          std::tolower(static_cast<unsigned char>(f.text[f.text[0] == '-' && f.text.size() > 1 ? 1 : 0])) == 'n' &&
          non_finite_name(f.text) == "NaN")
        return std::unexpected(unstorable_value_error(kSqliteFamily, "SQLite", c.name, "NaN", at));
      if (c.decimal_text && !null && !sqlite_keeps_text(target_types[column]) &&
          sqlite_significant_digits(f.text) > kSqliteRealDigits)
        return std::unexpected(sqlite_failure(fmt::format(
            "column {} holds {} in row {} of the rows to write, which the table's column, declared {}, would keep to {} "
            "digits; declare that column as TEXT, or round the values upstream",
            c.name, f.text, at, target_types[column].empty() ? std::string("without a type") : target_types[column],
            kSqliteRealDigits)));
      std::string& blob = bytes[slot * columns.size() + column];
      if (c.kind == kSqliteBlob) sqlite_unhex(f.text, blob);
      if (b.bind(st.get(), index, null ? kSqliteNull : c.kind,
                 c.kind == kSqliteBlob ? std::string_view(blob) : std::string_view(f.text)))
        return {};
      return std::unexpected(sqlite_failure(fmt::format("row {}, column {}: the value {} does not fit", at, c.name, f.text)));
    };
    auto bind_row = [&](SqliteQuery& st, std::size_t first_index, std::size_t slot, std::uint64_t at) -> Result<void> {
      if (keyed) {
        b.bind(st.get(), static_cast<int>(first_index + 1), kSqliteInteger, std::to_string(at));
        ++first_index;
      }
      for (std::size_t k = 0; k < kept.size(); ++k)
        TRY(bind(st, static_cast<int>(first_index + k + 1), slot, kept[k], at));
      return {};
    };
    // Steps a statement; false with `message` set when SQLite failed it.
    auto step = [&](SqliteQuery& st) {
      const int stepped = b.step(st.get(), &message);
      b.reset(st.get());
      return stepped >= 0;
    };
    auto count_taken = [&](std::uint64_t sent) {
      inserted += sent;
      taken += static_cast<std::uint64_t>(std::max<std::int64_t>(b.changes(db.handle()), 0));
    };
    // The held rows, the first of them row `first`, one INSERT each: a failure names its row.
    auto insert_each = [&](std::uint64_t first) -> Result<void> {
      for (std::size_t slot = 0; slot < filled; ++slot) {
        TRY(bind_row(insert, 0, slot, first + slot));
        if (!step(insert)) return std::unexpected(db.error(message, fmt::format("row {}", first + slot)));
        count_taken(1);
      }
      return {};
    };
    // The full batch in one INSERT. SQLite backs out a statement that fails and keeps the
    // transaction: the rows go again one by one then, so that the failure names its row. A
    // failure that ended the transaction (a full disk) leaves nothing to go on with.
    auto insert_batch = [&]() -> Result<void> {
      const std::uint64_t first = row + 1 - filled;
      if (step(*batch)) {
        count_taken(filled);
      } else if (!b.in_transaction(db.handle()) || call.ctx.cancelled()) {
        return std::unexpected(db.error(message, fmt::format("rows {} to {}", first, row)));
      } else {
        TRY(insert_each(first));
      }
      filled = 0;
      release_long();
      return {};
    };
    while (true) {
      std::vector<SqliteCsvRows::Field>& fields = held[filled];
      TRY_ASSIGN(const bool more, csv.next(fields));
      if (!more) break;
      ++row;
      if (fields.size() != columns.size())
        return std::unexpected(sqlite_failure(fmt::format("row {} of the rows to write has {} values", row, fields.size())));
      if (keyed)
        for (std::size_t k : keys)
          if (fields[k].text.empty() && !fields[k].quoted) staged_null_key = true;
      if (keyed && delete_at && fields[*delete_at].text == s.delete_value) {
        // A row marked deleted only removes: its key alone is staged.
        for (std::size_t k = 0; k < keys.size(); ++k)
          TRY(bind(*stage_removal, static_cast<int>(k + 1), filled, keys[k], row));
        if (!step(*stage_removal)) return std::unexpected(db.error(message, fmt::format("row {}", row)));
        continue;
      }
      if (keyed) {
        if (staged++ == 0) first_staged = row;
        last_staged = row;
      }
      if (!batch) {
        TRY(bind_row(insert, 0, 0, row));
        if (!step(insert)) return std::unexpected(db.error(message, fmt::format("row {}", row)));
        count_taken(1);
        continue;
      }
      // Bound as it comes, so that a value the write refuses fails in the order of the rows.
      TRY(bind_row(*batch, filled * row_width, filled, row));
      for (const SqliteCsvRows::Field& f : fields) held_bytes += f.text.size();
      if (++filled == batch_rows) {
        TRY(insert_batch());
      } else if (held_bytes > kSqliteBatchBytes) {
        // Long rows go one by one: a batch of them would hold many times a row's memory.
        b.reset(batch->get());
        TRY(insert_each(row + 1 - filled));
        filled = 0;
        release_long();
      }
    }
    // The rows of a batch left short.
    TRY(insert_each(row + 1 - filled));
    if (keyed) {
      // The staged rows replace the table's rows of their keys. A failing row (a constraint of
      // the table) backs out the INSERT and keeps the transaction: the rows go again one by one
      // then, so that the failure names its row. A failure that ended the transaction (a full
      // disk) leaves nothing to go on with.
      if (s.mode == "upsert" && staged_null_key) {
        if (!step(*remove)) return std::unexpected(db.error(message, "remove the rows of the keys written"));
      } else if (!step(*remove_kept) || !step(*remove_removed)) {
        return std::unexpected(db.error(message, "remove the rows of the keys written"));
      }
      inserted = 0;
      taken = 0;
      if (staged > 0) {
        if (step(*apply)) {
          count_taken(staged);
        } else if (!b.in_transaction(db.handle()) || call.ctx.cancelled()) {
          return std::unexpected(db.error(message, fmt::format("rows {} to {}", first_staged, last_staged)));
        } else {
          inserted = staged;
          for (std::uint64_t at = first_staged; at <= last_staged; ++at) {
            b.bind(apply_one->get(), 1, kSqliteInteger, std::to_string(at));
            if (!step(*apply_one)) return std::unexpected(db.error(message, fmt::format("row {}", at)));
            taken += static_cast<std::uint64_t>(std::max<std::int64_t>(b.changes(db.handle()), 0));
          }
        }
      }
    }
    TRY(check_rows_taken(kSqliteFamily, s.table, inserted, taken));
    if (copied->rows() != row)
      return std::unexpected(sqlite_failure(fmt::format("DuckDB wrote {} rows to write, and {} were read",
                                                        copied->rows().value_or(0), row)));
    if (call.batch != nullptr) TRY(sqlite_keep_batch(db, *call.batch));
    stop_note.committing();
    return db.commit();
  };

  std::optional<SqliteFile> db;
  {
    TRY_ASSIGN(SqliteFile opened, SqliteFile::open(call, s.conninfo, false, s.connect_timeout_s, s.statement_timeout_s));
    db.emplace(std::move(opened));
  }
  if (auto written = write(*db); !written) {
    db.reset();  // rolls back what SQLite still can, and closes
    return std::unexpected(sqlite_after_failed_write(s.conninfo, s.connect_timeout_s, std::move(written).error()));
  }
  const std::uint64_t rows = copied->rows().value_or(0);
  return with_rows_read_marker(rows, fmt::format("{}: wrote {} to {}", kSqliteFamily, layer_rows_word(rows), s.table));
}

}  // namespace sorbel
