/*
 * Runs a query on SQL Server and lands its rows in a DuckDB table. Each row becomes a JSON object,
 * goes into a spill, and the spill is loaded into the relation; a last statement then casts the
 * date and time columns, which travel as text. The text helpers and the cast list therefore belong
 * together: a kind written as a timestamp must also be cast as one. Date arithmetic uses days
 * since 1900-01-01 and 100 ns ticks throughout. Each result set is read to its end before the next
 * is asked for, and the spill is finished before the casts.
 */
#include "engine/connectors/databases/sqlserver/source.h"

#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/base64_text.h"
#include "engine/base/json/member_readers.h"
#include "engine/base/files/private_dir.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

constexpr std::int64_t kSqlServerTicksPerSecond = 10'000'000;  // 100 ns units
constexpr std::int64_t kSqlServerTicksPerDay = 86'400 * kSqlServerTicksPerSecond;

std::string sqlserver_date_text(std::int64_t days_since_1900) {
  using namespace std::chrono;
  // Calendar arithmetic takes care of leap years and negative counts: 0 is 1900-01-01, -1 is
  // 1899-12-31, and 59 is 1900-03-01, as 1900 had no 29 February.
  const year_month_day ymd{sys_days{year{1900} / January / 1} + days{days_since_1900}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// "HH:MM:SS.ffffff" of a time of day in 100 ns units; the seventh digit is cut, not rounded.
std::string sqlserver_time_text(std::int64_t ticks) {
  // Expects a count from 0 to less than one day. For example 452961234567 ticks are 45296 whole
  // seconds, 12:34:56, with 1234567 ticks left, which gives "12:34:56.123456".
  const std::int64_t seconds = ticks / kSqlServerTicksPerSecond;
  return fmt::format("{:02}:{:02}:{:02}.{:06}", seconds / 3600, seconds / 60 % 60, seconds % 60,
                     ticks % kSqlServerTicksPerSecond / 10);
}

// Days and time of day from a count of 100 ns units that may run past either end of a day.
std::pair<std::int64_t, std::int64_t> sqlserver_split_day(std::int64_t days, std::int64_t ticks) {
  // The years 1 to 9999 stay below about 2.6e18 ticks either way, which fits in 64 bits.
  std::int64_t total = days * kSqlServerTicksPerDay + ticks;
  std::int64_t day = total / kSqlServerTicksPerDay;
  std::int64_t rest = total % kSqlServerTicksPerDay;
  // C++ division rounds toward zero, so a negative total needs one day borrowed. Day 0 with
  // -36000000000 ticks (one hour before midnight) first gives day 0 and a negative rest, then day
  // -1 and 828000000000 ticks, which is 1899-12-31 23:00.
  if (rest < 0) {
    rest += kSqlServerTicksPerDay;
    --day;
  }
  return {day, rest};
}

// datetime and smalldatetime count 1/300 s; the value is rounded to the nearest millisecond
// (half up), as the server itself shows it.
std::string legacy_datetime_text(const TdsCell& cell) {
  // A count times 10/3 is milliseconds; the integer form adds the half before dividing. Counts 1,
  // 2 and 3 give 23/6 = 3, 43/6 = 7 and 63/6 = 10 ms.
  const std::int64_t ms = (cell.time * 20 + 3) / 6;
  auto [day, rest] = sqlserver_split_day(cell.days, ms * 10'000);
  return sqlserver_date_text(day) + " " + sqlserver_time_text(rest);
}

std::string sqlserver_offset_text(int minutes) {
  const char sign = minutes < 0 ? '-' : '+';
  // The sign is taken off first, or it would reach both fields and be lost from a zero hour: -330
  // gives "-05:30" and -30 gives "-00:30".
  const int m = std::abs(minutes);
  return fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
}

}  // namespace

SqlServerSourceSettings sqlserver_source_settings(const Json& s) {
  SqlServerSourceSettings out;
  if (!s.is_object()) return out;
  // The node's id doubles as the name of the table that receives the rows.
  out.relation = json_member_text(s, "node_id");
  out.connection = sqlserver_connect_settings(s);
  out.query = json_member_text(s, "query");
  return out;
}

// Rebuilds the number with exactly `scale` fraction digits: at scale 2, "-.5" becomes "-0.50" and
// "+007.129" becomes "7.12". Extra digits are cut, not rounded, and at scale 0 the point goes too.
std::string sqlserver_decimal_text(std::string_view client_text, int scale) {
  std::string_view t = trim_view(client_text);
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  std::string_view whole = t;
  std::string_view fraction;
  if (auto dot = t.find('.'); dot != std::string_view::npos) {
    whole = t.substr(0, dot);
    fraction = t.substr(dot + 1);
  }
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  std::string out = negative ? "-" : "";
  out += whole.empty() ? "0" : std::string(whole);
  if (scale > 0) {
    std::string digits(fraction.substr(0, static_cast<std::size_t>(scale)));
    digits.resize(static_cast<std::size_t>(scale), '0');
    out += "." + digits;
  }
  return out;
}

Json sqlserver_cell_to_json(const TdsColumn& column, const TdsCell& cell) {
  // Tested before the kind, so the other fields of a NULL cell are never read.
  if (cell.null) return nullptr;
  switch (column.kind) {
    case TdsColumnKind::Bit: return cell.integer != 0;
    case TdsColumnKind::Integer: return cell.integer;
    case TdsColumnKind::Float:
    // JSON has no NaN or infinity, so these become null.
    case TdsColumnKind::Money: return std::isfinite(cell.number) ? Json(cell.number) : Json(nullptr);
    // Kept as text because a double holds only about 15 to 17 significant digits, fewer than a SQL
    // Server decimal may have.
    case TdsColumnKind::Decimal: return sqlserver_decimal_text(cell.text, column.scale);
    case TdsColumnKind::Guid: return ascii_lower(cell.text);
    case TdsColumnKind::DateTime:
    case TdsColumnKind::SmallDateTime: return legacy_datetime_text(cell);
    case TdsColumnKind::DateTime2: {
      auto [day, rest] = sqlserver_split_day(cell.days, cell.time);
      return sqlserver_date_text(day) + " " + sqlserver_time_text(rest);
    }
    case TdsColumnKind::Date: return sqlserver_date_text(cell.days);
    case TdsColumnKind::Time: return sqlserver_time_text(cell.time);
    // Adding the offset can cross midnight, which the split corrects: 23:30 UTC at +60 minutes
    // shows as 00:30 of the next day with "+01:00".
    case TdsColumnKind::DateTimeOffset: {
      // The wire carries UTC and the offset; the text shows the value's own local time.
      auto [day, rest] = sqlserver_split_day(cell.days, cell.time + static_cast<std::int64_t>(cell.offset_minutes) * 60 * kSqlServerTicksPerSecond);
      return sqlserver_date_text(day) + " " + sqlserver_time_text(rest) + sqlserver_offset_text(cell.offset_minutes);
    }
    // Raw bytes need not be valid UTF-8, which a JSON string has to be.
    case TdsColumnKind::Binary: return encode_base64(cell.text);
    case TdsColumnKind::Text:
    case TdsColumnKind::Other: return cell.text;
  }
  return nullptr;
}

// Lists only the kinds that sqlserver_cell_to_json writes as date or time text. Decimal, GUID and
// binary columns get no cast here, so their text form is what the cast step leaves in the table.
std::vector<std::pair<std::string, std::string>> sqlserver_cast_columns(const std::vector<TdsColumn>& columns) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const TdsColumn& c : columns) {
    switch (c.kind) {
      case TdsColumnKind::DateTime:
      case TdsColumnKind::SmallDateTime:
      case TdsColumnKind::DateTime2: out.emplace_back(c.name, "TIMESTAMP"); break;
      case TdsColumnKind::Date: out.emplace_back(c.name, "DATE"); break;
      case TdsColumnKind::Time: out.emplace_back(c.name, "TIME"); break;
      case TdsColumnKind::DateTimeOffset: out.emplace_back(c.name, "TIMESTAMPTZ"); break;
      default: break;
    }
  }
  return out;
}

namespace {

// What the read hands to the final cast step: the rows of all result sets together, and column
// names with their target types.
struct SqlServerReadOutcome {
  std::uint64_t rows = 0;
  std::vector<std::pair<std::string, std::string>> casts;
};

// The body: one connection, the query, every result set into the spill, then the spill into
// the relation. The error text of the step that failed.
std::expected<SqlServerReadOutcome, std::string> sqlserver_read_rows(const TdsBridge& bridge, const NativeCall& call,
                                                           const SqlServerSourceSettings& s, Spill& spill) {
  auto session = sqlserver_connect(bridge, s.connection);
  if (!session) return std::unexpected(std::move(session.error()));
  if (std::string error = session->send_query(s.query); !error.empty()) return std::unexpected("query: " + error);
  SqlServerReadOutcome out;
  std::vector<TdsColumn> columns;
  std::vector<TdsCell> cells;
  std::string error;
  while (true) {
    const int result = session->next_result(columns, error);
    // A negative result is an error, 0 means no more result sets, and anything else announces one
    // whose columns have been filled in.
    if (result < 0) return std::unexpected("row stream: " + error);
    if (result == 0) break;
    // The first result set that has date or time columns decides the casts; later sets add none.
    if (out.casts.empty()) out.casts = sqlserver_cast_columns(columns);
    int row = 0;
    while ((row = session->next_row(cells, error)) == 1) {
      // Members are keyed by column name, so of two columns with the same name only the later
      // value is kept.
      Json object = Json::object();
      for (std::size_t i = 0; i < columns.size() && i < cells.size(); ++i)
        object[columns[i].name] = sqlserver_cell_to_json(columns[i], cells[i]);
      if (auto pushed = spill_push_row(spill, object); !pushed)
        return std::unexpected("write row: " + pushed.error().message());
      ++out.rows;
    }
    // The row loop stops both at the end of the set and on an error; only a negative value is the
    // error.
    if (row < 0) return std::unexpected("row stream: " + error);
  }
  // The spill is moved away here, so the caller's object must not be used afterwards. The run's
  // cancel flag is passed along to the load.
  if (auto done = spill_finish_into_table(std::move(spill), call.ctx.duckdb_bin, call.database, s.relation,
                                          call.ctx.cancel.get());
      !done)
    return std::unexpected("finalize: " + (done.error().message().empty() ? done.error().display() : done.error().message()));
  return out;
}

}  // namespace

Result<std::string> run_sqlserver_source(const NativeCall& call) {
  const SqlServerSourceSettings s = sqlserver_source_settings(call.settings.get());
  // Created before the connection is opened, so a failure to create it ends the stage without
  // contacting the server.
  TRY_ASSIGN(Spill spill, spill_create(s.relation, std::nullopt, run_private_folder(call.database)));
  TRY_ASSIGN(const TdsBridge* bridge, load_tds_bridge());
  auto outcome = sqlserver_read_rows(*bridge, call, s, spill);
  if (!outcome) return query_error("sqlserver source: " + outcome.error());
  // With no rows, no object has carried the column names into the spill, so the REPLACE list would
  // have nothing to refer to.
  if (outcome->rows > 0 && !outcome->casts.empty()) {
    std::string casts;
    for (const auto& [name, type] : outcome->casts) {
      if (!casts.empty()) casts += ", ";
      // The alias repeats the name, so the column keeps it and only its type changes.
      casts += fmt::format("CAST({0} AS {1}) AS {0}", quote_ident(name), type);
    }
    const std::string relation = quote_ident(s.relation);
    // SELECT * REPLACE swaps the listed columns in place and keeps the order and the rest. A plain
    // CAST is strict: one text that does not convert fails the stage.
    TRY(run_duckdb_cli(call.ctx, call.database,
                       fmt::format("CREATE OR REPLACE TABLE {0} AS SELECT * REPLACE ({1}) FROM {0};", relation, casts),
                       false));
  }
  return fmt::format("sqlserver: materialized {} rows into {}", outcome->rows, s.relation);
}

}  // namespace sorbel
