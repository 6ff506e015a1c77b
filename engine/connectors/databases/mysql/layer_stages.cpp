// The MySQL family's source and sink stages of the database layer, over our libmariadb client.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "engine/base/process/fault_point.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/connectors/databases/layer/database_layer.h"
#include "engine/connectors/databases/layer/decimal_width.h"
#include "engine/connectors/databases/layer/layer_files.h"
#include "engine/connectors/databases/layer/sink_rules.h"
#include "engine/connectors/databases/mysql/types.h"
#include "engine/connectors/databases/mysql/client.h"
#include "engine/connectors/databases/postgres/upsert_sink.h"
#include "engine/connectors/databases/pushed_watermark.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/plan/layers/database_layer_compiler.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// The INSERT statements' size: well under the server's default max_allowed_packet (16 MiB).
constexpr std::size_t kInsertBytes = 4u << 20;

Result<MyConnection> open_session(const NativeCall& call, std::string_view family, const std::string& conninfo,
                                  std::uint64_t connect_timeout_s, std::uint64_t statement_timeout_s, bool writes) {
  TRY_ASSIGN(MyConnection my, MyConnection::open(conninfo, connect_timeout_s, statement_timeout_s, std::string(family),
                                                 call.ctx.cancel.get()));
  const auto limit = std::chrono::seconds(connect_timeout_s);
  TRY(my.execute("SET NAMES utf8mb4, time_zone = '+00:00'", limit));
  // Writes in strict mode, so that a value that does not fit fails instead of being cut, and with
  // backslash escapes, which the row tuples use.
  if (writes) TRY(my.execute("SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION'", limit));
  // The statement limit on the server too, where it has one (MariaDB's max_statement_time).
  (void)my.execute(fmt::format("SET SESSION max_statement_time = {}", statement_timeout_s), limit);
  return my;
}

// A value as a CSV field: quoted (its quotes doubled) only when it must be, and always when empty,
// since an unquoted empty field is NULL.
void append_csv_field(std::string& line, std::string_view value) {
  if (!value.empty() && value.find_first_of(",\"\n\r") == std::string_view::npos) {
    line.append(value);
    return;
  }
  line += '"';
  std::size_t start = 0;
  for (std::size_t quote = value.find('"'); quote != std::string_view::npos; quote = value.find('"', start)) {
    line.append(value.substr(start, quote + 1 - start));
    line += '"';
    start = quote + 1;
  }
  line.append(value.substr(start));
  line += '"';
}

// The type family a pushed mark may be compared with on the server.
bool mark_fits_field(WatermarkKind kind, const MyReadColumn& c) {
  const std::string& t = c.duckdb_type;
  switch (kind) {
    case WatermarkKind::Integer:
      return t == "TINYINT" || t == "SMALLINT" || t == "INTEGER" || t == "BIGINT" || t == "UTINYINT" ||
             t == "USMALLINT" || t == "UINTEGER" || t == "UBIGINT" || t.starts_with("DECIMAL");
    case WatermarkKind::Number: return t.starts_with("DECIMAL") || t == "FLOAT" || t == "DOUBLE";
    case WatermarkKind::Date: return t == "DATE";
    case WatermarkKind::Timestamp: return t == "TIMESTAMP";
    case WatermarkKind::TimestampTz: return t == "TIMESTAMP WITH TIME ZONE";
    case WatermarkKind::Text: return t == "VARCHAR" && c.server_text == "{}";
  }
  return false;
}

// The table query narrowed to the rows past the saved mark, compared as DuckDB compares them:
// text byte by byte in UTF-8, as binary strings (the utf8mb4 collations but the NO PAD ones pad
// with spaces, so 'k4 ' would not sort after 'k4'); a TIMESTAMP against the mark's instant in
// UTC, the session's time zone. A mark is pushed only onto a column of its own family; a literal
// holding a backslash (read differently under NO_BACKSLASH_ESCAPES) or a NUL (where the
// statement's text ends) is left to the node.
std::string where_past_mark(const NativeCall& call, const DatabaseLayerSource& s,
                            const std::vector<MyReadColumn>& columns) {
  if (!s.table_query) return {};
  auto mark = pushed_typed_watermark(call);
  if (!mark || mark->value.find_first_of(std::string_view("\\\0", 2)) != std::string::npos) return {};
  bool fits = false;
  for (const MyReadColumn& c : columns)
    if (c.name == mark->column) fits = mark_fits_field(mark->kind, c);
  if (!fits) return {};
  const std::string column = "sorbel_q." + quote_ident_backtick(mark->column);
  const std::string text = escape_sql_literal(mark->value);
  switch (mark->kind) {
    case WatermarkKind::Integer:
    case WatermarkKind::Number: return fmt::format(" WHERE {} > {}", column, mark->value);
    case WatermarkKind::Date: return fmt::format(" WHERE {} > CAST('{}' AS DATE)", column, text);
    case WatermarkKind::Timestamp: return fmt::format(" WHERE {} > CAST('{}' AS DATETIME(6))", column, text);
    case WatermarkKind::Text:
      return fmt::format(" WHERE CAST(CONVERT({} USING utf8mb4) AS BINARY) > CAST('{}' AS BINARY)", column, text);
    case WatermarkKind::TimestampTz: {
      auto utc = watermark_utc_text(mark->value);
      if (!utc) return {};
      return fmt::format(" WHERE {} > CAST('{}' AS DATETIME(6))", column, *utc);
    }
  }
  return {};
}

}  // namespace

Result<std::string> run_mysql_layer_source(const NativeCall& call) {
  const DatabaseLayerSource s = database_layer_source(call.settings.get());
  const std::string& family = s.family;
  TRY_ASSIGN(MyConnection my, open_session(call, family, s.conninfo, s.connect_timeout_s, s.statement_timeout_s, false));
  const auto limit = std::chrono::seconds(s.statement_timeout_s);

  std::vector<MyReadColumn> columns;
  auto plan = [&](const std::vector<MyField>& fields) -> Result<void> {
    std::set<std::string> seen;
    for (const MyField& f : fields) {
      if (!seen.insert(f.name).second)
        return query_error(fmt::format("{}: the query returns two columns named {}; name them apart", family, f.name));
      auto c = my_read_column(f);
      if (!c)
        return query_error(
            fmt::format("{}: column {} has type {}, which the layer cannot read", family, f.name, my_type_name(f)));
      columns.push_back(std::move(*c));
    }
    return {};
  };
  // Prepared, not run: a query's cost and its side effects come once, with the read.
  TRY_ASSIGN(const std::vector<MyField> fields, my.describe(fmt::format("SELECT * FROM ({}) AS sorbel_q", s.query), limit));
  TRY(plan(fields));
  if (columns.empty()) return query_error(fmt::format("{}: the query returns no columns", family));

  std::string sent;
  std::vector<LayerTypedColumn> typed;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sent += ", ";
    sent += layer_format_with(columns[i].server_text, "sorbel_q." + quote_ident_backtick(columns[i].name));
    typed.push_back(LayerTypedColumn{columns[i].name, columns[i].duckdb_value});
  }

  std::vector<std::size_t> waiting;  // decimals whose DECIMAL their values decide
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].decimal_when_empty) waiting.push_back(i);
  std::vector<DecimalWidth> widths(waiting.size());

  TRY_ASSIGN(RowFolder folder, RowFolder::create(call, s.node_id));
  const fs::path file = folder.path() / "rows.csv";
  TRY_ASSIGN(RowFileWriter writer, RowFileWriter::create(file));
  std::string line;
  std::uint64_t row_number = 0;
  TRY_ASSIGN(const std::uint64_t rows,
             my.stream(fmt::format("SELECT {} FROM ({}) AS sorbel_q{}", sent, s.query, where_past_mark(call, s, columns)),
                       [](const std::vector<MyField>&) -> Result<void> { return {}; },
                       [&](const MyRow& row) -> Result<void> {
                         ++row_number;
                         for (std::size_t k = 0; k < waiting.size(); ++k)
                           if (waiting[k] < row.size() && row[waiting[k]]) widths[k].take(*row[waiting[k]], row_number);
                         line.clear();
                         for (std::size_t i = 0; i < row.size(); ++i) {
                           if (i > 0) line += ',';
                           if (row[i]) append_csv_field(line, *row[i]);
                         }
                         line += '\n';
                         return writer.write(line);
                       },
                       limit));
  TRY(writer.close());
  for (std::size_t k = 0; k < waiting.size(); ++k) {
    MyReadColumn& c = columns[waiting[k]];
    TRY_ASSIGN(c.duckdb_type, widths[k].type(family, c.name, *c.decimal_when_empty));
    c.duckdb_value = fmt::format("CAST({{}} AS {})", c.duckdb_type);
    typed[waiting[k]].duckdb_value = c.duckdb_value;
  }
  TRY_ASSIGN(const LayerSourceRead read,
             run_layer_source_sql(call, call.ctx, s.sql, LayerRows{file, writer.longest_write()}, typed));
  folder.keep();
  return layer_source_summary(read, fmt::format("{}: read {}", family, layer_rows_word(rows)));
}

namespace {

// "... at row 3" of a multi-row INSERT names the row within the statement: the row of the whole
// write is given instead.
std::string with_written_row(std::string message, std::uint64_t first_row) {
  const std::string_view key = " at row ";
  const std::size_t at = message.rfind(key);
  if (at == std::string::npos) return message;
  std::size_t end = at + key.size();
  std::uint64_t n = 0;
  while (end < message.size() && message[end] >= '0' && message[end] <= '9' && n < 1'000'000'000)
    n = n * 10 + static_cast<std::uint64_t>(message[end++] - '0');
  if (end == at + key.size() || n == 0) return message;
  return message.substr(0, at) + message.substr(end) + fmt::format(" (row {} of the rows written)", first_row + n - 1);
}

// A table the sink creates: in utf8mb4 whatever the database's default, so that every text
// DuckDB holds (an emoji on a latin1 database) fits.
std::string create_table_sql(std::string_view name, std::string_view defs, bool if_missing) {
  return fmt::format("CREATE TABLE {}{} ({}) DEFAULT CHARACTER SET utf8mb4", if_missing ? "IF NOT EXISTS " : "", name,
                     defs);
}

// The DuckDB expression of one row's line: its tuple, or, when a FLOAT or DOUBLE value is NaN or
// an infinity, "!{value} {column index}" for the sink to refuse.
std::string row_line_sql(const std::vector<MyWriteColumn>& columns) {
  std::string tuple = "'(' || ";
  std::string refusals;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string quoted = quote_ident(columns[i].name);
    if (i > 0) tuple += " || ',' || ";
    tuple += layer_format_with(columns[i].duckdb_literal, quoted);
    if (columns[i].finite_only)
      refusals += fmt::format(" WHEN NOT isfinite({0}) THEN '!' || CAST({0} AS VARCHAR) || ' {1}'", quoted, i);
  }
  tuple += " || ')'";
  return refusals.empty() ? tuple : fmt::format("CASE{} ELSE {} END", refusals, tuple);
}

// The refusal of a line made by row_line_sql for a value MySQL cannot store.
EngineError not_finite_error(std::string_view family, std::string_view line,
                             const std::vector<MyWriteColumn>& columns, std::uint64_t row) {
  const std::size_t space = line.rfind(' ');
  std::size_t index = columns.size();
  if (space != std::string_view::npos) {
    index = 0;
    for (char c : line.substr(space + 1)) index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  const std::string_view value = line.substr(1, space == std::string_view::npos ? 0 : space - 1);
  return unstorable_value_error(family, "MySQL", index < columns.size() ? columns[index].name : std::string_view("?"),
                                non_finite_name(value).value_or(value), row);
}

// What the sink must know of an existing table before it writes: whether its engine keeps
// transactions (MyISAM and Aria do not: a rollback undoes nothing there) and its unique indexes
// (an upsert's ON DUPLICATE KEY UPDATE matches rows by them, not by the conflict columns).
struct MyTableFacts {
  bool exists = false;
  std::string engine;
  bool transactional = true;
  std::vector<std::vector<std::string>> unique_keys;  // each index's columns, lower-cased
  std::map<std::string, std::string> collations;     // each text column's collation, by its lower-cased name
  std::set<std::string> fixed_width;                 // the CHAR columns, lower-cased: their trailing spaces go
};

Result<MyTableFacts> my_table_facts(MyConnection& my, const std::string& schema, const std::string& table,
                                    std::chrono::milliseconds limit) {
  const std::string where = fmt::format("TABLE_SCHEMA = {} AND TABLE_NAME = '{}'",
                                        schema.empty() ? std::string("DATABASE()")
                                                       : "'" + escape_backslash_sql_literal(schema) + "'",
                                        escape_backslash_sql_literal(table));
  MyTableFacts facts;
  auto none = [](const std::vector<MyField>&) -> Result<void> { return {}; };
  TRY(my.stream(fmt::format("SELECT t.ENGINE, e.TRANSACTIONS FROM information_schema.TABLES t LEFT JOIN "
                            "information_schema.ENGINES e ON e.ENGINE = t.ENGINE WHERE t.{}",
                            where),
                none,
                [&](const MyRow& row) -> Result<void> {
                  facts.exists = true;
                  // A view has no engine of its own: its table's is not looked for.
                  if (row.size() > 0 && row[0]) facts.engine = std::string(*row[0]);
                  facts.transactional = !row[0] || (row.size() > 1 && row[1] && ascii_upper(*row[1]) == "YES");
                  return {};
                },
                limit));
  std::string index;
  TRY(my.stream(fmt::format("SELECT INDEX_NAME, COLUMN_NAME FROM information_schema.STATISTICS WHERE {} AND "
                            "NON_UNIQUE = 0 ORDER BY INDEX_NAME, SEQ_IN_INDEX",
                            where),
                none,
                [&](const MyRow& row) -> Result<void> {
                  if (row.size() < 2 || !row[0] || !row[1]) return {};
                  if (facts.unique_keys.empty() || *row[0] != index) facts.unique_keys.emplace_back();
                  index = std::string(*row[0]);
                  facts.unique_keys.back().push_back(ascii_lower(*row[1]));
                  return {};
                },
                limit));
  TRY(my.stream(fmt::format("SELECT COLUMN_NAME, COLLATION_NAME, DATA_TYPE FROM information_schema.COLUMNS WHERE {} "
                            "AND COLLATION_NAME IS NOT NULL",
                            where),
                none,
                [&](const MyRow& row) -> Result<void> {
                  if (row.size() < 3 || !row[0] || !row[1]) return {};
                  facts.collations[ascii_lower(*row[0])] = std::string(*row[1]);
                  if (row[2] && ascii_lower(*row[2]) == "char") facts.fixed_width.insert(ascii_lower(*row[0]));
                  return {};
                },
                limit));
  return facts;
}

// Whether a collation compares texts as DuckDB does: byte by byte, with no padding of trailing
// spaces (utf8mb4_bin pads: 'k' and 'k ' are one key under it) and no folding of case or accents.
bool compares_bytes(std::string_view collation) {
  return collation == "binary" || collation.ends_with("_nopad_bin") || collation.ends_with("_0900_bin");
}

// The collation the key texts of a table the sink creates get: the server's binary one without
// padding (MariaDB's utf8mb4_nopad_bin, MySQL 8's utf8mb4_0900_bin), else utf8mb4_bin, whose
// padding check_folded_keys then covers.
Result<std::string> binary_key_collation(MyConnection& my, std::chrono::milliseconds limit) {
  std::string found = "utf8mb4_bin";
  auto none = [](const std::vector<MyField>&) -> Result<void> { return {}; };
  TRY(my.stream("SELECT COLLATION_NAME FROM information_schema.COLLATIONS WHERE COLLATION_NAME IN "
                "('utf8mb4_nopad_bin', 'utf8mb4_0900_bin') ORDER BY COLLATION_NAME DESC LIMIT 1",
                none,
                [&](const MyRow& row) -> Result<void> {
                  if (!row.empty() && row[0]) found = std::string(*row[0]);
                  return {};
                },
                limit));
  return found;
}

// Keys the batch holds apart (it has no key twice, check_upsert_keys) but the table's key
// columns compare as equal, by a collation that folds case or accents or pads trailing spaces,
// or as CHAR, whose trailing spaces are not kept: the table would keep one row for two. Compared by the server itself, over the staged rows, with
// each key column's collation. Names the column, its collation and two such keys.
Result<void> check_folded_keys(MyConnection& my, std::string_view family, std::string_view shown,
                               std::string_view staged, const std::vector<std::string>& keys,
                               const MyTableFacts& facts, std::chrono::milliseconds limit) {
  std::vector<std::string> grouped;
  std::string folding_column, folding_collation;
  bool folding_fixed = false;
  for (const std::string& k : keys) {
    auto c = facts.collations.find(ascii_lower(k));
    const bool fixed = facts.fixed_width.contains(ascii_lower(k));
    if (c == facts.collations.end() || (compares_bytes(c->second) && !fixed)) {
      grouped.push_back(fmt::format("CAST({} AS BINARY)", quote_ident_backtick(k)));
      continue;
    }
    if (!std::all_of(c->second.begin(), c->second.end(),
                     [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; }))
      return query_error(fmt::format("{}: column {} of {} has the collation {}, which is no collation name", family, k,
                                     shown, c->second));
    // In the column's own character set (a collation's name begins with it), which may not be the
    // staged table's utf8mb4.
    // A key of InnoDB holds at most 3072 bytes, and so no text longer than 3072 characters: the
    // cast keeps the whole of every key the table can take, as a VARCHAR, which groups by every
    // character (a TEXT groups by its first max_sort_length bytes only).
    const std::string text = fmt::format("CAST({} AS CHAR(3072) CHARACTER SET {})", quote_ident_backtick(k),
                                         c->second.substr(0, c->second.find('_')));
    grouped.push_back(fmt::format("{} COLLATE {}", fixed ? fmt::format("TRIM(TRAILING ' ' FROM {})", text) : text,
                                  c->second));
    if (folding_column.empty()) {
      folding_column = k;
      folding_collation = c->second;
      folding_fixed = fixed;
    }
  }
  if (folding_column.empty()) return {};
  const std::string q = quote_ident_backtick(folding_column);
  std::optional<std::pair<std::string, std::string>> pair;
  auto none = [](const std::vector<MyField>&) -> Result<void> { return {}; };
  TRY(my.stream(fmt::format("SELECT MIN(CAST({0} AS BINARY)), MAX(CAST({0} AS BINARY)) FROM {1} GROUP BY {2} HAVING "
                            "count(*) > 1 LIMIT 1",
                            q, staged, fmt::join(grouped, ", ")),
                none,
                [&](const MyRow& row) -> Result<void> {
                  if (row.size() >= 2 && row[0] && row[1]) pair.emplace(std::string(*row[0]), std::string(*row[1]));
                  return {};
                },
                limit));
  if (!pair) return {};
  auto shown_key = [](const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return query_error(fmt::format(
      "{}: the rows to upsert into {} hold the keys {} = {} and {} = {}, which are two keys to DuckDB but one to the "
      "table, whose column {} {}{}: the table would keep one row for both; make the column compare bytes (ALTER "
      "TABLE ... MODIFY {} VARCHAR(...) COLLATE utf8mb4_nopad_bin), or keep one row per key upstream",
      family, shown, folding_column, shown_key(pair->first), folding_column, shown_key(pair->second), folding_column,
      folding_fixed ? "is CHAR, which keeps no trailing spaces, " : "", fmt::format("compares by the collation {}", folding_collation),
      folding_column));
}

// The numeric columns of the table that DuckDB can hold exactly (server_numeric_duckdb_type).
Result<std::vector<ServerNumericColumn>> my_numeric_columns(MyConnection& my, const std::string& schema,
                                                            const std::string& table, std::chrono::milliseconds limit) {
  std::vector<ServerNumericColumn> out;
  auto none = [](const std::vector<MyField>&) -> Result<void> { return {}; };
  TRY(my.stream(fmt::format("SELECT COLUMN_NAME, DATA_TYPE, NUMERIC_PRECISION, NUMERIC_SCALE, COLUMN_TYPE FROM "
                            "information_schema.COLUMNS WHERE TABLE_SCHEMA = {} AND TABLE_NAME = '{}'",
                            schema.empty() ? std::string("DATABASE()") : "'" + escape_backslash_sql_literal(schema) + "'",
                            escape_backslash_sql_literal(table)),
                none,
                [&](const MyRow& row) -> Result<void> {
                  if (row.size() < 5 || !row[0] || !row[1] || !row[4]) return {};
                  auto number = [&](std::size_t i) -> std::optional<std::uint64_t> {
                    return row[i] ? parse_unsigned_decimal(*row[i]) : std::nullopt;
                  };
                  const std::string column_type = ascii_lower(*row[4]);
                  auto type = server_numeric_duckdb_type(ascii_lower(*row[1]), number(2), number(3),
                                                         column_type.find("unsigned") != std::string::npos);
                  if (type) out.push_back({std::string(*row[0]), std::move(*type), column_type});
                  return {};
                },
                limit));
  return out;
}

// Whether one of the unique indexes is over exactly the conflict columns (in any order), as
// MySQL compares column names, without regard to case.
bool has_conflict_key(const MyTableFacts& facts, const std::vector<std::string>& conflict) {
  std::set<std::string> wanted;
  for (const std::string& c : conflict) wanted.insert(ascii_lower(c));
  for (const auto& key : facts.unique_keys)
    if (std::set<std::string>(key.begin(), key.end()) == wanted) return true;
  return false;
}

// Drops the staging tables a killed run left in the target's database (dead_staging_tables):
// a table of a live writer, of another machine's or of no writer's stays. Never fails: what
// cannot be listed or dropped is left for the next write.
void drop_dead_staging_tables(MyConnection& my, const std::string& schema, std::chrono::milliseconds limit) {
  std::vector<std::string> names;
  const std::string listing =
      staging_tables_listing_sql(UpsertDialect::MySql, schema.empty() ? std::nullopt : std::optional(schema));
  auto listed = my.stream(
      listing, [](const std::vector<MyField>&) -> Result<void> { return {}; },
      [&](const MyRow& row) -> Result<void> {
        if (!row.empty() && row.front()) names.emplace_back(*row.front());
        return {};
      },
      limit);
  if (!listed) return;
  const std::string prefix = schema.empty() ? std::string() : quote_ident_backtick(schema) + ".";
  for (const std::string& name : dead_staging_tables(names))
    (void)my.execute(fmt::format("DROP TABLE IF EXISTS {}{}", prefix, quote_ident_backtick(name)), limit);
}

// The table, in the sink's database, that holds the last batch each pipeline's node wrote there.
constexpr std::string_view kMyBatchTable = "sorbel_batches";

std::string my_batch_table(const DatabaseLayerSink& s) {
  return (s.schema.empty() ? std::string() : quote_ident_backtick(s.schema) + ".") +
         quote_ident_backtick(kMyBatchTable);
}

std::string my_batch_literal(std::string_view text) { return "'" + escape_backslash_sql_literal(text) + "'"; }

}  // namespace

Result<std::optional<bool>> mysql_batch_landed(const NativeCall& call, const SinkBatch& batch) {
  const DatabaseLayerSink s = database_layer_sink(call.settings.get());
  TRY_ASSIGN(MyConnection my,
             open_session(call, s.family, s.conninfo, s.connect_timeout_s, s.statement_timeout_s, true));
  const auto limit = std::chrono::seconds(s.statement_timeout_s);
  TRY_ASSIGN(const MyTableFacts facts, my_table_facts(my, s.schema, s.table, limit));
  if (facts.exists && !facts.transactional) return std::optional<bool>();
  TRY_ASSIGN(const MyTableFacts kept, my_table_facts(my, s.schema, std::string(kMyBatchTable), limit));
  if (!kept.exists) return std::optional<bool>(false);
  bool found = false;
  auto none = [](const std::vector<MyField>&) -> Result<void> { return {}; };
  TRY(my.stream(fmt::format("SELECT 1 FROM {} WHERE pipeline = {} AND node = {} AND batch = {}", my_batch_table(s),
                            my_batch_literal(batch.pipeline), my_batch_literal(batch.node), my_batch_literal(batch.id)),
                none,
                [&](const MyRow&) -> Result<void> {
                  found = true;
                  return {};
                },
                limit));
  return std::optional<bool>(found);
}

Result<std::string> run_mysql_layer_sink(const NativeCall& call) {
  const DatabaseLayerSink s = database_layer_sink(call.settings.get());
  const std::string& family = s.family;
  const std::string shown = s.schema.empty() ? s.table : s.schema + "." + s.table;
  SinkStopNote stop_note(call, shown);
  TRY_ASSIGN(std::vector<JsonValue> described,
             layer_input_columns(call, s.relation));
  std::vector<MyWriteColumn> columns;
  std::vector<std::pair<std::string, std::string>> types;
  for (const JsonValue& row : described) {
    const std::string name = json_get_string(row.get(), "column_name").value_or("");
    const std::string type = json_get_string(row.get(), "column_type").value_or("");
    types.emplace_back(name, type);
    auto plan = my_write_column(name, type);
    if (!plan)
      return query_error(
          fmt::format("{}: column {} has type {}, which the layer cannot write to MySQL", family, name, type));
    columns.push_back(std::move(*plan));
  }
  if (columns.empty()) return query_error(fmt::format("{}: the rows to write have no columns", family));
  if (s.mode == "upsert") TRY(check_upsert_keys(call, UpsertKeyCheck{s.relation, s.conflict_columns, shown}));

  // One line per row, "(v1,v2,...)", every value a MySQL literal, written by DuckDB.
  TRY_ASSIGN(RowFolder folder, RowFolder::create(call, s.node_id));
  const fs::path file = folder.path() / "rows.txt";
  // The count is the copy's own: the input may be a view, which a second query would read again.
  TRY_ASSIGN(std::vector<JsonValue> copied,
             duckdb_query_json_rows(call.ctx, call.database,
                                    fmt::format("COPY (SELECT {} AS t FROM {}) TO '{}' (FORMAT csv, HEADER false, "
                                                "QUOTE '\"', ESCAPE '\"', FORCE_QUOTE *, RETURN_FILES true);",
                                                row_line_sql(columns), quote_ident(s.relation),
                                                escape_sql_literal(file.string()))));
  TRY_ASSIGN(const std::uint64_t rows, copied_rows_count(family, copied));

  auto is_conflict_column = [&](const std::string& name) {
    return std::any_of(s.conflict_columns.begin(), s.conflict_columns.end(),
                       [&](const std::string& k) { return ascii_lower(k) == ascii_lower(name); });
  };
  // The upsert's table, when the sink makes it, has a unique key over the conflict columns, the
  // key MySQL's ON DUPLICATE KEY UPDATE matches by. A key of TEXT columns needs a length: texts
  // in the key are created as VARCHAR of the InnoDB key's 3072 bytes (768 utf8mb4 characters)
  // shared among them.
  std::size_t text_keys = 0;
  if (s.mode == "upsert")
    for (const MyWriteColumn& c : columns)
      if (c.server_type == "longtext" && is_conflict_column(c.name)) ++text_keys;
  // Key texts compare as DuckDB compares them, byte by byte (binary_key_collation).
  std::string key_collation;
  auto defs = [&](bool skip_delete, bool keyed) {
    std::string out;
    for (const MyWriteColumn& c : columns) {
      if (skip_delete && s.delete_column && c.name == *s.delete_column) continue;
      if (!out.empty()) out += ", ";
      const bool key_text = keyed && c.server_type == "longtext" && is_conflict_column(c.name);
      out += fmt::format("{} {}", quote_ident_backtick(c.name),
                         key_text ? fmt::format("varchar({}) COLLATE {}", 768 / std::max<std::size_t>(text_keys, 1),
                                                key_collation)
                                  : c.server_type);
    }
    if (keyed) {
      std::string key;
      for (const std::string& k : s.conflict_columns) key += (key.empty() ? "" : ", ") + quote_ident_backtick(k);
      out += fmt::format(", UNIQUE KEY {} ({})", quote_ident_backtick("sorbel_conflict_key"), key);
    }
    return out;
  };
  std::string names;
  for (const MyWriteColumn& c : columns) names += (names.empty() ? "" : ", ") + quote_ident_backtick(c.name);
  const std::string prefix = s.schema.empty() ? std::string() : quote_ident_backtick(s.schema) + ".";
  const std::string target = prefix + quote_ident_backtick(s.table);

  TRY_ASSIGN(MyConnection my, open_session(call, family, s.conninfo, s.connect_timeout_s, s.statement_timeout_s, true));
  const auto limit = std::chrono::seconds(s.statement_timeout_s);
  const auto cleanup_limit = std::chrono::seconds(std::min<std::uint64_t>(s.connect_timeout_s, 30));
  drop_dead_staging_tables(my, s.schema, cleanup_limit);
  // A table this stage made, dropped again unless the write completes.
  std::string scratch;
  // What is left of a write no rollback undoes, for the failure's message and the stop's note.
  std::string left;
  auto fail = [&](EngineError error) -> Result<std::string> {
    if (!left.empty() && error.kind() == ErrorKind::Query && error.message().find(left) == std::string::npos)
      error = EngineError::query(fmt::format("{}; {}", error.message(), left));
    const bool rolled_back = my.execute("ROLLBACK", cleanup_limit).has_value();
    if (!scratch.empty()) {
      const std::string drop = fmt::format("DROP TABLE IF EXISTS {}", scratch);
      // A stop or a time limit has shut the stage's connection down: the table made outside the
      // transaction is dropped over a connection of its own, which the stop does not end.
      if (!rolled_back || !my.execute(drop, cleanup_limit))
        if (auto other = MyConnection::open(s.conninfo, s.connect_timeout_s, cleanup_limit.count(), family, nullptr))
          (void)other->execute(drop, cleanup_limit);
    }
    return std::unexpected(std::move(error));
  };
#define MY_TRY(expr)                                              \
  do {                                                            \
    if (auto done_ = (expr); !done_) return fail(done_.error()); \
  } while (0)

  std::string insert_into = target;
  UpsertSinkSettings upsert;
  std::vector<std::string> merge;
  // Table statements end any transaction in MySQL: they come before it.
  // A name of this run's own for each table it makes: two writes at once never share one.
  auto own_name = [&]() -> Result<std::string> {
    TRY_ASSIGN(const std::string name, staging_table_name(s.table));
    return prefix + quote_ident_backtick(name);
  };
  if (s.mode == "overwrite") {
    auto named = own_name();
    if (!named) return fail(named.error());
    scratch = *named;
    MY_TRY(my.execute(create_table_sql(scratch, defs(false, false), false), limit));
    insert_into = scratch;
  } else if (s.mode == "append") {
    MY_TRY(my.execute(create_table_sql(target, defs(false, false), true), limit));
  } else if (s.mode == "upsert") {
    if (!s.schema.empty()) MY_TRY(my.execute(fmt::format("USE {}", quote_ident_backtick(s.schema)), limit));
    upsert.table = s.table;
    if (!s.schema.empty()) upsert.schema = s.schema;
    upsert.relation = s.relation;
    upsert.node_id = s.node_id;
    upsert.conflict_columns = s.conflict_columns;
    upsert.delete_column = s.delete_column;
    upsert.delete_value = s.delete_value;
    upsert.dialect = UpsertDialect::MySql;
    if (text_keys > 0) {
      auto collation = binary_key_collation(my, limit);
      if (!collation) return fail(collation.error());
      key_collation = *collation;
    }
    MY_TRY(my.execute(create_table_sql(target, defs(true, true), true), limit));
    auto named = staging_table_name(s.table);
    if (!named) return fail(named.error());
    upsert.staging = *named;
    scratch = prefix + quote_ident_backtick(upsert.staging);
    MY_TRY(my.execute(create_table_sql(scratch, defs(false, false), false), limit));
    insert_into = scratch;
    std::vector<std::string> names_only;
    for (const MyWriteColumn& c : columns) names_only.push_back(c.name);
    merge = upsert_server_statements(upsert, names_only);
    if (!merge.empty()) merge.pop_back();  // the staging table's drop comes after the commit
  }
  if (!scratch.empty()) test_fault_point("staging-table");
  // A table whose engine keeps no transactions keeps every row sent, whatever happens next: an
  // append says what a failure or a stop left; a truncate (old rows deleted before the new are
  // in) or an upsert (merged in place) is refused unless the node's "transactions" is false.
  bool transactional = true;
  std::string engine;
  MyTableFacts facts_kept;
  if (s.mode != "overwrite") {
    auto facts = my_table_facts(my, s.schema, s.table, limit);
    if (!facts) return fail(facts.error());
    facts_kept = *facts;
    transactional = facts->transactional;
    engine = facts->engine;
    if (s.mode == "upsert" && !has_conflict_key(*facts, s.conflict_columns))
      return fail(missing_conflict_key_error(family, shown, s.conflict_columns));
    if (!transactional && (s.mode == "truncate" || s.mode == "upsert") && s.transactions)
      return fail(EngineError::query(fmt::format(
          "{}: table {} uses the {} engine, which keeps no transactions: a {} write into it could not be undone when "
          "it fails or is stopped; write in mode append or overwrite, convert the table (ALTER TABLE ... "
          "ENGINE=InnoDB), or set transactions to false to write it anyway",
          family, shown, engine, s.mode)));
    // The server's assignment rounds into a narrower numeric column, strict mode or not: each
    // value is checked before a row goes.
    auto numeric = my_numeric_columns(my, s.schema, s.table, limit);
    if (!numeric) return fail(numeric.error());
    MY_TRY(check_server_column_writes(call, family, s.relation, shown, *numeric, true));
  }
  bool deleted_old = false;
  // What a failure or a stop leaves of a write no rollback undoes.
  // `done` rows are in, and some of the `sending` rows of the statement under way may be too.
  auto left_behind = [&](std::uint64_t done, std::uint64_t sending) {
    return fmt::format("{}{} of the {} sent {} written to {} and stay there{}: it uses the {} engine, which keeps no "
                       "transactions",
                       deleted_old ? fmt::format("the old rows of {} were deleted, and ", shown) : std::string(), done,
                       layer_rows_word(rows), done == 1 ? "was" : "were", shown,
                       sending > 0 ? fmt::format(", and some of the next {} may be too", sending) : std::string(), engine);
  };
  // The batch goes beside the rows in their transaction, where the table keeps transactions;
  // its table is made before the transaction, which a table statement would end.
  const bool keeps_batch = call.batch != nullptr && transactional && s.mode != "overwrite";
  if (keeps_batch)
    MY_TRY(my.execute(fmt::format("CREATE TABLE IF NOT EXISTS {} (pipeline VARCHAR(255) NOT NULL, node VARCHAR(255) NOT "
                                  "NULL, batch VARCHAR(255) NOT NULL, mark LONGTEXT, at DATETIME(6) NOT NULL, PRIMARY KEY "
                                  "(pipeline, node)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
                                  my_batch_table(s)),
                      limit));
  MY_TRY(my.execute("START TRANSACTION", limit));
  // The table must exist; its rows go only when there are rows to take their place.
  if (s.mode == "truncate" && rows > 0) {
    MY_TRY(my.execute(fmt::format("DELETE FROM {}", target), limit));
    deleted_old = !transactional;
  }
  auto keep_note = [&](std::string note) {
    left = note;
    stop_note.kept(std::move(note));
  };
  if (!transactional && s.mode != "upsert") keep_note(left_behind(0, 0));

  auto reader = RowFileReader::open(file);
  if (!reader) return fail(reader.error());
  const std::string head = fmt::format("INSERT INTO {} ({}) VALUES ", insert_into, names);
  std::string statement = head;
  std::string pending;  // a line split across pieces
  std::uint64_t row = 0;
  std::uint64_t first = 1;
  std::uint64_t taken = 0;
  auto send = [&]() -> Result<void> {
    if (statement.size() == head.size()) return {};
    if (!transactional && s.mode != "upsert") keep_note(left_behind(taken, row + 1 - first));
    auto sent = my.execute(statement, limit);
    if (!sent) {
      if (sent.error().kind() == ErrorKind::Query)
        return std::unexpected(EngineError::query(with_written_row(sent.error().message(), first)));
      return std::unexpected(sent.error());
    }
    taken += *sent;
    if (!transactional && s.mode != "upsert") keep_note(left_behind(taken, 0));
    statement = head;
    first = row + 1;
    return {};
  };
  auto take_line = [&](std::string_view line) -> Result<void> {
    // DuckDB quoted every line: the tuple inside, its quotes doubled.
    if (line.size() < 2 || line.front() != '"' || line.back() != '"')
      return query_error(fmt::format("{}: the rows to write could not be read", family));
    line = line.substr(1, line.size() - 2);
    ++row;
    if (line.starts_with('!')) return std::unexpected(not_finite_error(family, line, columns, row));
    if (statement.size() > head.size()) statement += ',';
    for (std::size_t i = 0; i < line.size(); ++i) {
      statement += line[i];
      if (line[i] == '"' && i + 1 < line.size() && line[i + 1] == '"') ++i;
    }
    if (statement.size() >= kInsertBytes) return send();
    return {};
  };
  while (true) {
    auto piece = reader->next();
    if (!piece) return fail(piece.error());
    if (piece->empty()) break;
    std::string_view rest = *piece;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(rest);
        break;
      }
      if (pending.empty()) {
        MY_TRY(take_line(rest.substr(0, nl)));
      } else {
        pending.append(rest.substr(0, nl));
        MY_TRY(take_line(pending));
        pending.clear();
      }
      rest.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) MY_TRY(take_line(pending));
  MY_TRY(send());
  MY_TRY(check_rows_taken(family, shown, rows, taken,
                          transactional || s.mode == "upsert" ? std::string("nothing was written") : left_behind(taken, 0)));
  if (!transactional && !merge.empty())
    keep_note(fmt::format("the rows were being merged into {}, which uses the {} engine and keeps no transactions: some "
                          "of them may be in it",
                          shown, engine));
  if (s.mode == "upsert")
    MY_TRY(check_folded_keys(my, family, shown, insert_into, s.conflict_columns, facts_kept, limit));
  for (const std::string& m : merge) MY_TRY(my.execute(m, limit));
  if (keeps_batch)
    MY_TRY(my.execute(fmt::format("INSERT INTO {} VALUES ({}, {}, {}, {}, UTC_TIMESTAMP(6)) ON DUPLICATE KEY UPDATE "
                                  "batch = VALUES(batch), mark = VALUES(mark), at = VALUES(at)",
                                  my_batch_table(s), my_batch_literal(call.batch->pipeline),
                                  my_batch_literal(call.batch->node), my_batch_literal(call.batch->id),
                                  my_batch_literal(call.batch->mark)),
                      limit));
  // The overwrite's new table is its own until the swap: the table changes with the RENAME.
  if (s.mode != "overwrite" && transactional) stop_note.committing();
  MY_TRY(my.execute("COMMIT", limit));
  if (s.mode == "overwrite") {
    stop_note.committing();
    // One RENAME TABLE swaps the new table in: readers see the old rows or the new, never none.
    auto named = own_name();
    if (!named) return fail(named.error());
    const std::string old = *named;
    auto target_exists = [&]() -> Result<bool> {
      auto exists = my.execute(fmt::format("SELECT 1 FROM {} LIMIT 0", target), limit);
      if (!exists && exists.error().kind() == ErrorKind::Cancelled) return std::unexpected(exists.error());
      return exists.has_value();
    };
    auto exists = target_exists();
    if (!exists) return fail(exists.error());
    if (!*exists) {
      auto renamed = my.execute(fmt::format("RENAME TABLE {} TO {}", scratch, target), limit);
      if (renamed) {
        scratch.clear();
      } else {
        // Another run's overwrite may have made the table since it was looked for: this run's
        // rows then replace that run's, as they would have had it come first.
        if (renamed.error().kind() == ErrorKind::Cancelled) return fail(renamed.error());
        exists = target_exists();
        if (!exists) return fail(exists.error());
        if (!*exists) return fail(renamed.error());
      }
    }
    if (*exists) {
      MY_TRY(my.execute(fmt::format("RENAME TABLE {} TO {}, {} TO {}", target, old, scratch, target), limit));
      scratch.clear();
      (void)my.execute(fmt::format("DROP TABLE IF EXISTS {}", old), limit);
    }
  } else if (!scratch.empty()) {
    (void)my.execute(fmt::format("DROP TABLE IF EXISTS {}", scratch), limit);
  }
#undef MY_TRY
  return with_rows_read_marker(rows, fmt::format("{}: wrote {} to {}{}", family, layer_rows_word(rows), shown,
                                                 nanoseconds_note(types, "MySQL", "cuts")));
}

}  // namespace sorbel
