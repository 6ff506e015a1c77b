/*
 * Runs a query over ODBC and lands its rows as a relation in the run database. The driver's column
 * descriptions become a plan first; the bridge then delivers batches of text cells, which go row
 * by row into a spill, and the closing step gets that spill together with the column spec and the
 * casting select list built from the plan. Types are thus applied in DuckDB SQL, not while
 * fetching. The cursor lives inside the session, so it has to be closed before the session ends.
 * Driver messages can echo the connection string, which is why the error helpers take it along for
 * masking.
 */
#include "engine/connectors/databases/odbc/reader.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/secrecy.h"
#include "engine/base/bridge_module.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

// SQL data type codes of ODBC 3.
constexpr std::int16_t kNumeric = 2, kDecimal = 3, kInteger = 4, kSmallint = 5, kFloat = 6,
                       kReal = 7, kDouble = 8, kDate = 91, kTime = 92, kTimestamp = 93,
                       kBigint = -5, kTinyint = -6, kBit = -7;

// The keyword=value pairs of a connection string; a value in braces may hold ";" and "}}".
std::vector<std::pair<std::string, std::string>> connection_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t eq = text.find('=', i);
    // Trailing text without "=" yields no pair.
    if (eq == std::string_view::npos) break;
    std::string key(trim_view(text.substr(i, eq - i)));
    std::size_t j = eq + 1;
    std::string value;
    if (j < text.size() && text[j] == '{') {
      ++j;
      while (j < text.size()) {
        // A doubled brace stands for one literal brace and a single one ends the value, so
        // "{a;b}}c}" gives "a;b}c". A value that is never closed runs to the end of the text.
        if (text[j] == '}') {
          if (j + 1 < text.size() && text[j + 1] == '}') {
            value.push_back('}');
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        value.push_back(text[j++]);
      }
      // Whatever stands between the closing brace and the next ";" is skipped.
      std::size_t semi = text.find(';', j);
      i = semi == std::string_view::npos ? text.size() : semi + 1;
    } else {
      std::size_t semi = text.find(';', j);
      value = std::string(text.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j));
      i = semi == std::string_view::npos ? text.size() : semi + 1;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

EngineError odbc_query_error(std::string_view word, std::string_view what, const std::string& text,
                        std::string_view connection_string) {
  return EngineError::query(
      fmt::format("{}: {}: {}", word, what, redact_odbc_secrets(text, connection_string)));
}

}  // namespace

// Maps a driver type code to the DuckDB type its text is cast to. A code outside the table gives
// nullopt, which leaves the column as VARCHAR.
std::optional<std::string> odbc_duckdb_type(std::int16_t sql_type, std::uint64_t column_size,
                                            std::int16_t decimal_digits) {
  switch (sql_type) {
    case kNumeric:
    case kDecimal: {
      // DuckDB allows at most 38 digits and a scale no larger than the precision. Size 50 with 10
      // decimals becomes DECIMAL(38,10), size 3 with 5 decimals DECIMAL(3,3), and an unreported
      // size of 0 with no decimals DECIMAL(1,0).
      std::uint64_t precision = column_size == 0 ? 1 : std::min<std::uint64_t>(column_size, 38);
      std::int64_t scale = std::clamp<std::int64_t>(decimal_digits, 0, static_cast<std::int64_t>(precision));
      return fmt::format("DECIMAL({},{})", precision, scale);
    }
    case kInteger: return "INTEGER";
    case kSmallint: return "SMALLINT";
    case kFloat:
    case kDouble: return "DOUBLE";
    case kReal: return "REAL";
    case kDate: return "DATE";
    case kTime: return "TIME";
    case kTimestamp: return "TIMESTAMP";
    case kBigint: return "BIGINT";
    case kTinyint: return "TINYINT";
    case kBit: return "BOOLEAN";
    default: return std::nullopt;
  }
}

// Keeps the order of the result columns, so plan[k] describes cell k of a fetched row. The fetch
// loop and its error messages rely on that.
std::vector<OdbcColumnPlan> odbc_column_plan(const std::vector<OdbcColumnInfo>& columns) {
  std::vector<OdbcColumnPlan> plan;
  std::set<std::string> used;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const OdbcColumnInfo& c = columns[i];
    OdbcColumnPlan p;
    p.index = static_cast<std::uint16_t>(i + 1);
    std::string name = c.name_valid ? c.name : fmt::format("col{}", p.index);
    std::string key = name;
    // Result columns may share a name, but a row object needs distinct keys. Columns a, a_1, a
    // become a, a_1, a_2: the third one tries a_1, finds it taken and moves on.
    for (std::uint64_t k = 1; used.contains(key); ++k) key = fmt::format("{}_{}", name, k);
    used.insert(key);
    p.key = key;
    p.quoted_key = quote_ident(key);
    p.spill_entry = fmt::format("'{}': 'VARCHAR'", escape_sql_literal(key));
    // Cells arrive as text. Empty text turns into NULL before the cast, and text that does not
    // parse as the target type also ends as NULL instead of failing the whole load.
    if (auto type = odbc_duckdb_type(c.sql_type, c.column_size, c.decimal_digits))
      p.select_expr = fmt::format("TRY_CAST(NULLIF({}, '') AS {}) AS {}", p.quoted_key, *type, p.quoted_key);
    else
      p.select_expr = fmt::format("{} AS {}", p.quoted_key, p.quoted_key);
    plan.push_back(std::move(p));
  }
  return plan;
}

std::string redact_odbc_secrets(std::string text, std::string_view connection_string) {
  for (const auto& [key, value] : connection_pairs(connection_string)) {
    // Keys match in either case, so "pwd=x" is masked as well. Repeated password keys each get
    // their own pass.
    if (!iequals_ascii(key, "PWD") && !iequals_ascii(key, "Password")) continue;
    if (value.empty()) continue;
    text = mask_secret_occurrences(text, value, "***");
  }
  return text;
}

Result<const OdbcBridge*> odbc_bridge() { return bridge_table<OdbcBridge>("odbc"); }

// Returns nullopt on success and the redacted driver message on failure.
std::optional<std::string> OdbcSession::execute(const std::string& sql) const {
  std::string error;
  if (bridge_->execute(connection_, sql, &error)) return std::nullopt;
  return redact(std::move(error));
}

Result<std::unique_ptr<OdbcSession>> odbc_connect(std::string_view word, const std::string& connection_string) {
  TRY_ASSIGN(const OdbcBridge* bridge, odbc_bridge());
  OdbcFailure failure;
  OdbcConnection* connection = bridge->connect(connection_string, kOdbcLoginTimeoutSeconds, &failure);
  if (!connection)
    return std::unexpected(odbc_query_error(
        word, failure.step == OdbcStep::Environment ? "ODBC environment" : "connect failed", failure.text,
        connection_string));
  // From here the session carries the connection together with the bridge table it came from and
  // the string needed for redaction.
  return std::make_unique<OdbcSession>(bridge, connection, connection_string);
}

Result<std::string> odbc_fetch_rows(const EngineContext& ctx, const std::string& run_db,
                                    std::string_view word, const std::string& connection_string,
                                    const std::string& query, std::uint64_t batch_size,
                                    const std::string& relation) {
  TRY_ASSIGN(std::unique_ptr<OdbcSession> session, odbc_connect(word, connection_string));
  const OdbcBridge& bridge = session->bridge();
  // Routes driver text through the redacting error builder, so the returns below need not repeat
  // the connection string.
  auto fail = [&](std::string what, const std::string& text) {
    return std::unexpected(odbc_query_error(word, what, text, connection_string));
  };

  std::vector<OdbcColumnInfo> columns;
  OdbcFailure failure;
  // A batch size of 0 is raised to 1, the least the bridge accepts.
  OdbcCursor* cursor = bridge.open_cursor(session->connection(), query, std::max<std::uint64_t>(batch_size, 1),
                                          &columns, &failure);
  if (!cursor) {
    switch (failure.step) {
      case OdbcStep::NoResultSet:
        return std::unexpected(EngineError::query(fmt::format("{}: the query returned no result set", word)));
      case OdbcStep::ColumnCount: return fail("column count", failure.text);
      case OdbcStep::Describe: return fail(fmt::format("describe column {}", failure.column), failure.text);
      case OdbcStep::ColumnType: return fail(fmt::format("column {} type", failure.column), failure.text);
      case OdbcStep::ColumnSize: return fail(fmt::format("column {} size", failure.column), failure.text);
      case OdbcStep::Alloc: return fail("alloc buffers", failure.text);
      case OdbcStep::Bind: return fail("bind buffers", failure.text);
      default: return fail("query failed", failure.text);
    }
  }
  // Closes the cursor on the early returns below. It is declared after the session and so
  // destroyed before it, and it refers to the cursor variable itself, so setting that to null
  // disarms it.
  struct CursorGuard {
    const OdbcBridge& bridge;
    OdbcCursor*& cursor;
    ~CursorGuard() {
      if (cursor) bridge.close_cursor(cursor);
    }
  } guard{bridge, cursor};

  const std::vector<OdbcColumnPlan> plan = odbc_column_plan(columns);
  std::string spec, select;
  for (const OdbcColumnPlan& p : plan) {
    // Both lists grow together and a spec entry is never empty, so one test decides the separator
    // for both.
    if (!spec.empty()) {
      spec += ", ";
      select += ", ";
    }
    spec += p.spill_entry;
    select += p.select_expr;
  }
  // The spill goes beside the run database. A bare file name has no parent path, hence the
  // fallback to the current directory.
  const std::filesystem::path folder = std::filesystem::path(run_db).parent_path();
  TRY_ASSIGN(Spill spill, spill_create(relation, std::nullopt, folder.empty() ? "." : folder));

  OdbcBatch batch;
  std::uint64_t total = 0;
  const std::size_t ncols = plan.size();
  // One row object, its keys set once, its values replaced row by row.
  Json row = Json::object();
  for (const OdbcColumnPlan& p : plan) row[p.key] = nullptr;
  for (;;) {
    if (!bridge.fetch(cursor, &batch, &failure)) {
      if (failure.step == OdbcStep::Cut) {
        // Column 0 means the failure names no column. It must be handled before the lookup below,
        // which subtracts 1 from a 1-based number.
        if (failure.column == 0) return fail("fetch", failure.text);
        return std::unexpected(EngineError::query(
            fmt::format("{}: column {} ({}) {}; the value was not landed cut", word, failure.column,
                        plan[failure.column - 1].key, failure.text)));
      }
      return fail("fetch", failure.text);
    }
    if (batch.rows == 0) break;
    // Checked once per batch, so a larger batch size means a longer wait before a cancel takes
    // effect.
    if (ctx.cancelled()) return std::unexpected(EngineError::cancelled());
    for (std::size_t r = 0; r < batch.rows; ++r) {
      auto value = row.begin();
      for (std::size_t k = 0; k < ncols; ++k, ++value) {
        // Cells are row-major: with 3 columns, row 2 and column 1 is cell 7. Swapping hands the
        // previous row's string back to the batch, so both keep their storage; after a null there
        // is no string to swap and the cell is moved in.
        std::size_t cell = r * ncols + k;
        if (batch.nulls[cell])
          *value = nullptr;
        else if (value->is_string())
          value->get_ref<std::string&>().swap(batch.cells[cell]);
        else
          *value = std::move(batch.cells[cell]);
      }
      TRY(spill_push_row(spill, row));
      ++total;
    }
  }
  // The source is released before the load into DuckDB, so no ODBC cursor stays open during it.
  // The order matters: close the cursor, null it so the guard does not close it again, then drop
  // the session.
  bridge.close_cursor(cursor);
  cursor = nullptr;
  session.reset();
  TRY(spill_finish_with_columns(std::move(spill), ctx.duckdb_bin, run_db, relation, spec, select));
  return fmt::format("{}: materialized {} rows into {}", word, total, relation);
}

}  // namespace sorbel
