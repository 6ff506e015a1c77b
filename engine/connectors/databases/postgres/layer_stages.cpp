// The PostgreSQL family's source and sink stages of the database layer, over our libpq client.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/connectors/databases/layer/database_layer.h"
#include "engine/connectors/databases/layer/decimal_width.h"
#include "engine/connectors/databases/layer/layer_files.h"
#include "engine/connectors/databases/layer/sink_rows.h"
#include "engine/connectors/databases/layer/sink_rules.h"
#include "engine/connectors/databases/postgres/types.h"
#include "engine/connectors/databases/postgres/client.h"
#include "engine/connectors/databases/postgres/upsert_sink.h"
#include "engine/connectors/databases/pushed_watermark.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/fifo_beside.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/plan/layers/database_layer_compiler.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

std::string rows_word(std::uint64_t n) { return layer_rows_word(n); }

std::string format_with(std::string_view pattern, std::string_view value) { return layer_format_with(pattern, value); }

// The session every layer connection works in: values in the text forms the layer reads, times
// with a zone in UTC, and the statement limit on the server too.
Result<PgConnection> open_session(const NativeCall& call, std::string_view family, const std::string& conninfo,
                                  std::uint64_t connect_timeout_s, std::uint64_t statement_timeout_s) {
  TRY_ASSIGN(PgConnection pg, PgConnection::open(conninfo, connect_timeout_s, std::string(family), call.ctx.cancel.get()));
  TRY(pg.query(fmt::format("SET client_encoding = 'UTF8'; SET TimeZone = 'UTC'; SET DateStyle = 'ISO, MDY'; "
                           "SET extra_float_digits = 3; SET statement_timeout = {}",
                           statement_timeout_s * 1000),
               std::chrono::seconds(connect_timeout_s)));
  return pg;
}

// The dimensions each table column of an array type is declared with, by (table OID, column
// number): the extension reads a table's array columns with them (a query's arrays with one).
Result<std::map<std::pair<std::uint32_t, int>, int>> declared_dimensions(PgConnection& pg, const PgRows& described) {
  std::map<std::pair<std::uint32_t, int>, int> out;
  std::set<std::uint32_t> tables;
  for (std::size_t i = 0; i < described.types.size() && i < described.tables.size(); ++i)
    if (pg_array_column(described.types[i]) && described.tables[i] != 0) tables.insert(described.tables[i]);
  if (tables.empty()) return out;
  std::string list;
  for (std::uint32_t t : tables) list += (list.empty() ? "" : ", ") + std::to_string(t);
  TRY_ASSIGN(PgRows dims, pg.query(fmt::format("SELECT attrelid::bigint AS t, attnum::int AS n, attndims::int AS d "
                                               "FROM pg_attribute WHERE attrelid IN ({}) AND attnum > 0",
                                               list)));
  for (std::size_t r = 0; r < dims.rows.size(); ++r) {
    auto number = [&](std::string_view column) { return std::atoll(dims.value(r, column).value_or("0").c_str()); };
    out[{static_cast<std::uint32_t>(number("t")), static_cast<int>(number("n"))}] = static_cast<int>(number("d"));
  }
  return out;
}

// The read plan of every result column; unknown type OIDs are named by the server.
Result<std::vector<PgReadColumn>> read_plan(PgConnection& pg, std::string_view family, const PgRows& described,
                                            bool table_read) {
  std::map<std::pair<std::uint32_t, int>, int> dimensions;
  if (table_read) {
    TRY_ASSIGN(dimensions, declared_dimensions(pg, described));
  }
  std::vector<PgReadColumn> out;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < described.columns.size(); ++i) {
    const std::string& name = described.columns[i];
    if (!seen.insert(name).second)
      return query_error(fmt::format("{}: the query returns two columns named {}; name them apart", family, name));
    const std::uint32_t oid = i < described.types.size() ? described.types[i] : 0;
    const int modifier = i < described.modifiers.size() ? described.modifiers[i] : -1;
    int dims = 1;
    if (i < described.tables.size() && i < described.table_columns.size())
      if (auto it = dimensions.find({described.tables[i], described.table_columns[i]}); it != dimensions.end())
        dims = std::max(it->second, 1);
    if (auto plan = pg_read_column(name, oid, modifier, dims)) {
      out.push_back(std::move(*plan));
      continue;
    }
    TRY_ASSIGN(PgRows named, pg.query(fmt::format("SELECT format_type({0}, {1}) AS shown, t.typname, t.typtype::text, "
                                                  "t.typcategory::text FROM pg_type t WHERE t.oid = {0}",
                                                  oid, modifier)));
    const std::string shown = named.value(0, "shown").value_or(std::to_string(oid));
    auto plan = pg_read_named_column(name, named.value(0, "typname").value_or(""), named.value(0, "typtype").value_or(""),
                                     named.value(0, "typcategory").value_or(""));
    if (!plan)
      return query_error(fmt::format("{}: column {} has type {}, which the layer cannot read", family, name, shown));
    out.push_back(std::move(*plan));
  }
  return out;
}

// The table query narrowed to the rows past the saved mark of the incremental node it feeds,
// compared as DuckDB compares them: text byte by byte (the C collation), times with their zone.
// A mark is pushed only onto a column of its own family (`described` says the column's type);
// any other comparison is left to the incremental node.
bool mark_fits_column(WatermarkKind kind, std::uint32_t oid) {
  switch (kind) {
    case WatermarkKind::Integer: return oid == 20 || oid == 21 || oid == 23 || oid == 1700;
    case WatermarkKind::Number: return oid == 1700 || oid == 700 || oid == 701;
    case WatermarkKind::Date: return oid == 1082;
    case WatermarkKind::Timestamp: return oid == 1114;
    case WatermarkKind::TimestampTz: return oid == 1184;
    case WatermarkKind::Text: return oid == 25 || oid == 1043 || oid == 1042;
  }
  return false;
}

std::string query_past_mark(const NativeCall& call, const DatabaseLayerSource& s, const PgRows& described) {
  if (!s.table_query) return s.query;
  auto mark = pushed_typed_watermark(call);
  if (!mark) return s.query;
  bool fits = false;
  for (std::size_t i = 0; i < described.columns.size() && i < described.types.size(); ++i)
    if (described.columns[i] == mark->column) fits = mark_fits_column(mark->kind, described.types[i]);
  if (!fits) return s.query;
  // PostgreSQL text holds no NUL, so no literal of it holds such a mark: the incremental node
  // alone compares it.
  if (mark->value.find('\0') != std::string::npos) return s.query;
  const std::string column = quote_ident(mark->column);
  std::string condition;
  switch (mark->kind) {
    case WatermarkKind::Integer:
    case WatermarkKind::Number: condition = fmt::format("{} > {}", column, mark->value); break;
    case WatermarkKind::Date: condition = fmt::format("{} > '{}'::date", column, escape_sql_literal(mark->value)); break;
    case WatermarkKind::Timestamp:
      condition = fmt::format("{} > '{}'::timestamp", column, escape_sql_literal(mark->value));
      break;
    case WatermarkKind::TimestampTz:
      condition = fmt::format("{} > '{}'::timestamptz", column, escape_sql_literal(mark->value));
      break;
    case WatermarkKind::Text:
      condition = fmt::format("{} COLLATE \"C\" > '{}'", column, escape_sql_literal(mark->value));
      break;
  }
  return fmt::format("SELECT * FROM ({}) AS sorbel_q WHERE {}", s.query, condition);
}

// Whether `table` has a unique index (no predicate, no expression) over exactly `columns`, the
// index ON CONFLICT (columns) takes.
Result<bool> has_conflict_key(PgConnection& pg, const std::string& table, std::vector<std::string> columns,
                              std::chrono::seconds limit) {
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  std::string wanted;
  for (const std::string& c : columns) wanted += (wanted.empty() ? "'" : ", '") + escape_sql_literal(c) + "'";
  TRY_ASSIGN(PgRows found,
             pg.query(fmt::format("SELECT count(*) AS n FROM pg_index i WHERE i.indrelid = '{}'::regclass AND i.indisunique "
                                  "AND i.indpred IS NULL AND i.indexprs IS NULL AND (SELECT array_agg(a.attname::text "
                                  "ORDER BY a.attname::text COLLATE \"C\") FROM pg_attribute a WHERE a.attrelid = "
                                  "i.indrelid AND a.attnum = ANY(i.indkey)) = ARRAY[{}]::text[]",
                                  escape_sql_literal(table), wanted),
                      limit));
  return found.value(0, "n").value_or("0") != "0";
}

// Keys the batch holds apart (it has no key twice, check_upsert_keys) but the table's key
// columns compare as equal: as char(n), which ignores trailing spaces, as citext, which ignores
// case, or by a nondeterministic collation (an ICU one that ignores case or accents). The table
// would keep one row for two. Compared by the server itself over the staged rows, each such key
// cast to its column's type in its column's collation (the type and the collation as the server
// quotes them). Names the column, its type and collation, and two such keys.
Result<void> check_folded_keys(PgConnection& pg, std::string_view family, std::string_view shown,
                               const std::string& table, const std::string& staged,
                               const std::vector<std::string>& columns, std::chrono::seconds limit) {
  std::string wanted;
  for (const std::string& c : columns) wanted += (wanted.empty() ? "'" : ", '") + escape_sql_literal(c) + "'";
  TRY_ASSIGN(PgRows found,
             pg.query(fmt::format("SELECT a.attname::text AS col, format_type(a.atttypid, a.atttypmod) AS typ, "
                                  "coalesce(quote_ident(n.nspname) || '.' || quote_ident(c.collname), '') AS coll_q, "
                                  "coalesce(c.collname::text, '') AS coll FROM pg_attribute a JOIN pg_type t ON t.oid = "
                                  "a.atttypid LEFT JOIN pg_collation c ON c.oid = a.attcollation LEFT JOIN pg_namespace n "
                                  "ON n.oid = c.collnamespace WHERE a.attrelid = '{}'::regclass AND a.attnum > 0 AND "
                                  "a.attname::text IN ({}) AND (t.typname IN ('bpchar', 'citext') OR NOT "
                                  "coalesce(c.collisdeterministic, true))",
                                  escape_sql_literal(table), wanted),
                      limit));
  std::map<std::string, std::size_t> folding;
  for (std::size_t row = 0; found.value(row, "col"); ++row) folding[*found.value(row, "col")] = row;
  if (folding.empty()) return {};
  std::vector<std::string> grouped;
  std::optional<std::size_t> first;
  std::string first_column;
  for (const std::string& k : columns) {
    auto f = folding.find(k);
    if (f == folding.end()) {
      grouped.push_back(quote_ident(k));
      continue;
    }
    const std::string coll_q = found.value(f->second, "coll_q").value_or("");
    grouped.push_back(fmt::format("CAST({} AS {}){}", quote_ident(k), found.value(f->second, "typ").value_or("text"),
                                  coll_q.empty() ? std::string() : " COLLATE " + coll_q));
    if (!first) {
      first = f->second;
      first_column = k;
    }
  }
  const std::string q = quote_ident(first_column);
  TRY_ASSIGN(PgRows pair, pg.query(fmt::format("SELECT min({0}::text COLLATE \"C\") AS a, max({0}::text COLLATE \"C\") AS "
                                               "b FROM {1} GROUP BY {2} HAVING count(*) > 1 LIMIT 1",
                                               q, staged, fmt::join(grouped, ", ")),
                                   limit));
  auto a = pair.value(0, "a");
  auto b = pair.value(0, "b");
  if (!a || !b) return {};
  auto shown_key = [](const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  const std::string coll = found.value(*first, "coll").value_or("");
  return query_error(fmt::format(
      "{}: the rows to upsert into {} hold the keys {} = {} and {} = {}, which are two keys to DuckDB but one to the "
      "table, whose column {} is {}{}: the table would keep one row for both; give the column a type and a "
      "deterministic collation that tell them apart (text, varchar), or keep one row per key upstream",
      family, shown, first_column, shown_key(*a), first_column, shown_key(*b), first_column,
      found.value(*first, "typ").value_or("?"), coll.empty() ? std::string() : " in the collation " + coll));
}

// The numeric columns of the table that DuckDB can hold exactly (server_numeric_duckdb_type);
// none when the table does not exist yet.
Result<std::vector<ServerNumericColumn>> pg_numeric_columns(PgConnection& pg, const std::string& schema,
                                                            const std::string& table, std::chrono::seconds limit) {
  TRY_ASSIGN(PgRows found,
             pg.query(fmt::format("SELECT column_name, data_type, numeric_precision, numeric_scale, "
                                  "format_type(a.atttypid, a.atttypmod) AS shown FROM information_schema.columns c JOIN "
                                  "pg_attribute a ON a.attrelid = format('%I.%I', c.table_schema, c.table_name)::regclass "
                                  "AND a.attname = c.column_name WHERE c.table_schema = '{}' AND c.table_name = '{}'",
                                  escape_sql_literal(schema), escape_sql_literal(table)),
                      limit));
  std::vector<ServerNumericColumn> out;
  for (std::size_t i = 0; i < found.rows.size(); ++i) {
    auto number = [&](std::string_view column) -> std::optional<std::uint64_t> {
      auto text = found.value(i, column);
      return text ? parse_unsigned_decimal(*text) : std::nullopt;
    };
    auto type = server_numeric_duckdb_type(found.value(i, "data_type").value_or(""), number("numeric_precision"),
                                           number("numeric_scale"), false);
    if (type)
      out.push_back({found.value(i, "column_name").value_or(""), std::move(*type), found.value(i, "shown").value_or("")});
  }
  return out;
}

// Drops the staging tables a killed run left in the target's schema (dead_staging_tables): a
// table of a live writer, of another machine's or of no writer's stays. Never fails: what cannot
// be listed or dropped is left for the next write.
void drop_dead_staging_tables(PgConnection& pg, const std::string& schema, std::chrono::milliseconds limit) {
  auto listed = pg.query(staging_tables_listing_sql(UpsertDialect::Postgres, schema), limit);
  if (!listed) return;
  std::vector<std::string> names;
  for (const auto& row : listed->rows)
    if (!row.empty() && row.front()) names.push_back(*row.front());
  for (const std::string& name : dead_staging_tables(names))
    (void)pg.query(fmt::format("DROP TABLE IF EXISTS {}.{}", quote_ident(schema), quote_ident(name)), limit);
}

}  // namespace

Result<std::string> run_postgres_layer_source(const NativeCall& call) {
  const DatabaseLayerSource s = database_layer_source(call.settings.get());
  const std::string& family = s.family;
  TRY_ASSIGN(PgConnection pg, open_session(call, family, s.conninfo, s.connect_timeout_s, s.statement_timeout_s));
  const auto limit = std::chrono::seconds(s.statement_timeout_s);
  TRY_ASSIGN(PgRows described, pg.query(fmt::format("SELECT * FROM ({}) AS sorbel_q LIMIT 0", s.query), limit));
  const std::string query = query_past_mark(call, s, described);
  TRY_ASSIGN(std::vector<PgReadColumn> columns, read_plan(pg, family, described, s.table_query));
  if (columns.empty()) return query_error(fmt::format("{}: the query returns no columns", family));

  std::string sent;
  std::vector<LayerTypedColumn> typed;
  std::vector<std::size_t> waiting;  // numerics whose DECIMAL their values decide
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const PgReadColumn& c = columns[i];
    if (i > 0) sent += ", ";
    sent += format_with(c.server_text, "sorbel_q." + quote_ident(c.name));
    typed.push_back(LayerTypedColumn{c.name, c.duckdb_value});
    if (c.decimal_when_empty) waiting.push_back(i);
  }

  TRY_ASSIGN(RowFolder folder, RowFolder::create(call, s.node_id));
  const std::string copy = fmt::format("COPY (SELECT {} FROM ({}) AS sorbel_q) TO STDOUT (FORMAT csv)", sent, query);
  const std::string summary_head = fmt::format("{}: read ", family);
  // The rows copied into a file, which DuckDB reads once it is complete.
  auto read_from_file = [&](PgConnection& conn) -> Result<std::string> {
    const fs::path file = folder.path() / "rows.csv";
    TRY_ASSIGN(RowFileWriter writer, RowFileWriter::create(file));
    std::vector<DecimalWidth> widths(waiting.size());
    std::vector<std::string> fields;
    std::vector<bool> nulls;
    std::uint64_t row_number = 0;
    TRY_ASSIGN(const std::uint64_t rows, conn.copy_out(
                                             copy,
                                             [&](std::string_view row) {
                                               if (!waiting.empty()) {
                                                 ++row_number;
                                                 layer_csv_fields(row, fields, nulls);
                                                 for (std::size_t k = 0; k < waiting.size(); ++k) {
                                                   const std::size_t at = waiting[k];
                                                   if (at >= fields.size() || nulls[at]) continue;
                                                   if (columns[at].list_depth > 0) widths[k].take_json_strings(fields[at], row_number);
                                                   else widths[k].take(fields[at], row_number);
                                                 }
                                               }
                                               return writer.write(row);
                                             },
                                             limit));
    TRY(writer.close());
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      PgReadColumn& c = columns[waiting[k]];
      TRY_ASSIGN(const std::string decimal, widths[k].type(family, c.name, *c.decimal_when_empty));
      pg_settle_decimal(c, decimal);
      typed[waiting[k]].duckdb_value = c.duckdb_value;
    }
    TRY_ASSIGN(const LayerSourceRead read,
               run_layer_source_sql(call, call.ctx, s.sql, LayerRows{file, writer.longest_write()}, typed));
    // A view reads its rows whenever it is read: they stay in the file for the run.
    if (read.reads_later) folder.keep();
    return layer_source_summary(read, summary_head + rows_word(rows));
  };
  // A numeric whose values decide its DECIMAL is read whole first.
  if (!layer_rows_can_stream(s.sql) || !waiting.empty()) return read_from_file(pg);

  // DuckDB reads the rows through a pipe as the server sends them.
  TRY_ASSIGN(RowPipe pipe, RowPipe::create(folder.path() / "rows.pipe"));
  const LayerRows piped{pipe.path(), 0, true};
  LayerSourceRead piped_read;
  DuckdbBeside duckdb = DuckdbBeside::start(call.ctx, call.database, [&](const EngineContext& ctx) -> Result<std::vector<JsonValue>> {
    TRY_ASSIGN(piped_read, run_layer_source_sql(call, ctx, s.sql, piped, typed));
    return std::vector<JsonValue>{};
  });
  const std::function<bool()> duckdb_done = [&] { return duckdb.done(); };
  LayerPipeFeed feed(pipe, duckdb_done);
  std::uint64_t rows = 0;
  auto copied = pg.copy_out(
      copy,
      [&](std::string_view row) -> Result<void> {
        LayerPipeFeed::Taken taken = LayerPipeFeed::Taken::kYes;
        TRY_ASSIGN(taken, feed.write(row));
        if (taken == LayerPipeFeed::Taken::kTooLong)
          return query_error(fmt::format("{}: a row is too long to pass through a pipe", family));
        if (taken == LayerPipeFeed::Taken::kDuckdbEnded)
          return query_error(fmt::format("{}: DuckDB stopped reading the rows", family));
        ++rows;
        return {};
      },
      limit);
  if (feed.too_long() || (copied && pipe.bytes_written() == 0)) {
    // The rows go into a file instead (the copy again, on a new connection: the cancelled one may
    // still be in the copy), or there are none, which a pipe cannot show a DuckDB that has not
    // opened it yet.
    duckdb.stop();
    (void)duckdb.wait();
    pipe.close();
    if (feed.too_long()) {
      TRY_ASSIGN(PgConnection again, open_session(call, family, s.conninfo, s.connect_timeout_s, s.statement_timeout_s));
      return read_from_file(again);
    }
    const fs::path file = folder.path() / "rows.csv";
    TRY_ASSIGN(RowFileWriter empty, RowFileWriter::create(file));
    TRY(empty.close());
    TRY_ASSIGN(const LayerSourceRead read, run_layer_source_sql(call, call.ctx, s.sql, LayerRows{file, 0}, typed));
    return layer_source_summary(read, summary_head + rows_word(0));
  }
  // The server's failure or the run's stop ends DuckDB's read with it (dropping it kills DuckDB).
  if (!copied && !feed.duckdb_ended()) return std::unexpected(copied.error());
  bool all_read = false;
  if (!feed.duckdb_ended()) {
    TRY_ASSIGN(all_read, pipe.finish(duckdb_done));
  }
  // DuckDB's read ended, with the rows or before them (a value its column cannot hold fails it
  // first): its failure is the stage's, and so is an end before it read every row.
  TRY(duckdb.wait());
  if (!all_read) return query_error(fmt::format("{}: DuckDB stopped reading the rows", family));
  return layer_source_summary(piped_read, summary_head + rows_word(rows));
}

// The table, in the sink's schema, that holds the last batch each pipeline's node wrote there.
constexpr std::string_view kPgBatchTable = "sorbel_batches";

// A text as a PostgreSQL literal whatever standard_conforming_strings says (E'...').
std::string pg_batch_literal(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '\0') clean.push_back(c);
  return fmt::format("E'{}'", escape_backslash_sql_literal(clean));
}

std::string pg_batch_table(const DatabaseLayerSink& s) {
  return fmt::format("{}.{}", quote_ident(s.schema), quote_ident(kPgBatchTable));
}

// Keeps `batch` as the last one of its pipeline's node, in the write's transaction.
Result<void> pg_keep_batch(PgConnection& pg, const DatabaseLayerSink& s, const SinkBatch& batch,
                           std::chrono::milliseconds limit) {
  const std::string table = pg_batch_table(s);
  TRY(pg.query(fmt::format("CREATE TABLE IF NOT EXISTS {} (pipeline text NOT NULL, node text NOT NULL, batch text NOT "
                           "NULL, mark text, at timestamptz NOT NULL, PRIMARY KEY (pipeline, node))",
                           table),
               limit));
  TRY(pg.query(fmt::format("INSERT INTO {} VALUES ({}, {}, {}, {}, now()) ON CONFLICT (pipeline, node) DO UPDATE SET "
                           "batch = EXCLUDED.batch, mark = EXCLUDED.mark, at = EXCLUDED.at",
                           table, pg_batch_literal(batch.pipeline), pg_batch_literal(batch.node),
                           pg_batch_literal(batch.id), pg_batch_literal(batch.mark)),
               limit));
  return {};
}

Result<bool> postgres_batch_landed(const NativeCall& call, const SinkBatch& batch) {
  const DatabaseLayerSink s = database_layer_sink(call.settings.get());
  TRY_ASSIGN(PgConnection pg, open_session(call, s.family, s.conninfo, s.connect_timeout_s, s.statement_timeout_s));
  const auto limit = std::chrono::seconds(s.statement_timeout_s);
  TRY_ASSIGN(const PgRows there, pg.query(fmt::format("SELECT to_regclass({}) IS NOT NULL AS there",
                                                      pg_batch_literal(pg_batch_table(s))),
                                          limit));
  if (there.value(0, "there") != "t") return false;
  TRY_ASSIGN(const PgRows found,
             pg.query(fmt::format("SELECT count(*) AS n FROM {} WHERE pipeline = {} AND node = {} AND batch = {}",
                                  pg_batch_table(s), pg_batch_literal(batch.pipeline), pg_batch_literal(batch.node),
                                  pg_batch_literal(batch.id)),
                      limit));
  return found.value(0, "n").value_or("0") != "0";
}

Result<std::string> run_postgres_layer_sink(const NativeCall& call) {
  const DatabaseLayerSink s = database_layer_sink(call.settings.get());
  const std::string& family = s.family;
  const std::string shown = fmt::format("{}.{}", s.schema, s.table);
  SinkStopNote stop_note(call, shown);
  TRY_ASSIGN(std::vector<JsonValue> described,
             layer_input_columns(call, s.relation));
  std::vector<PgWriteColumn> columns;
  std::vector<std::pair<std::string, std::string>> types;
  for (const JsonValue& row : described) {
    const std::string name = json_get_string(row.get(), "column_name").value_or("");
    const std::string type = json_get_string(row.get(), "column_type").value_or("");
    types.emplace_back(name, type);
    auto plan = pg_write_column(name, type);
    if (!plan)
      return query_error(fmt::format("{}: column {} has type {}, which the layer cannot write to PostgreSQL", family,
                                     name, type));
    columns.push_back(std::move(*plan));
  }
  if (columns.empty()) return query_error(fmt::format("{}: the rows to write have no columns", family));
  if (s.mode == "upsert") TRY(check_upsert_keys(call, UpsertKeyCheck{s.relation, s.conflict_columns, shown}));

  // A table that exists takes the values through the server's assignment cast, which rounds into
  // a narrower numeric column: each is checked before a row goes. The session is opened for it
  // first; reading the catalog takes no lock on the table.
  std::optional<PgConnection> opened;
  if (s.mode != "overwrite") {
    TRY_ASSIGN(PgConnection early, open_session(call, family, s.conninfo, s.connect_timeout_s, s.statement_timeout_s));
    TRY_ASSIGN(const std::vector<ServerNumericColumn> numeric,
               pg_numeric_columns(early, s.schema, s.table, std::chrono::seconds(s.statement_timeout_s)));
    TRY(check_server_column_writes(call, family, s.relation, shown, numeric, false));
    opened.emplace(std::move(early));
  }

  // The rows as COPY reads them, written by DuckDB into a pipe while they are sent on to the
  // server, whose copy DuckDB's failure ends with it.
  std::string select;
  std::string quoted;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string key = quote_ident(fmt::format("c{}", i));
    if (i > 0) select += ", ";
    select += fmt::format("{} AS {}", format_with(columns[i].duckdb_text, quote_ident(columns[i].name)), key);
    if (columns[i].quoted) quoted += (quoted.empty() ? "" : ", ") + key;
  }
  TRY_ASSIGN(const std::unique_ptr<LayerSinkRows> copied,
             LayerSinkRows::start(call, family, s.node_id, s.relation, select,
                                  fmt::format("FORMAT csv, HEADER false{}",
                                              quoted.empty() ? "" : fmt::format(", FORCE_QUOTE ({})", quoted))));
  auto pieces = [&]() -> Result<std::string_view> { return copied->next(); };

  auto defs = [&](bool skip_delete) {
    std::string out;
    for (const PgWriteColumn& c : columns) {
      if (skip_delete && s.delete_column && c.name == *s.delete_column) continue;
      if (!out.empty()) out += ", ";
      out += fmt::format("{} {}", quote_ident(c.name), c.server_type);
    }
    return out;
  };
  std::string names;
  for (const PgWriteColumn& c : columns) names += (names.empty() ? "" : ", ") + quote_ident(c.name);
  const std::string target = fmt::format("{}.{}", quote_ident(s.schema), quote_ident(s.table));

  if (!opened) {
    TRY_ASSIGN(PgConnection late, open_session(call, family, s.conninfo, s.connect_timeout_s, s.statement_timeout_s));
    opened.emplace(std::move(late));
  }
  PgConnection& pg = *opened;
  const auto limit = std::chrono::seconds(s.statement_timeout_s);
  drop_dead_staging_tables(pg, s.schema, std::chrono::seconds(std::min<std::uint64_t>(s.connect_timeout_s, 30)));
  TRY(pg.query("BEGIN", limit));
  std::string copy_into = target;
  UpsertSinkSettings upsert;
  if (s.mode == "overwrite") {
    TRY(pg.query(fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} ({1})", target, defs(false)), limit));
  } else if (s.mode == "append") {
    TRY(pg.query(fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", target, defs(false)), limit));
  } else if (s.mode == "truncate") {
    // The table must exist (the copy below says so); its rows go only when there are rows to take
    // their place.
    if (!copied->empty()) TRY(pg.query(fmt::format("DELETE FROM {}", target), limit));
  } else {
    upsert.target = target;
    upsert.schema = s.schema;
    upsert.relation = s.relation;
    upsert.node_id = s.node_id;
    upsert.conflict_columns = s.conflict_columns;
    upsert.delete_column = s.delete_column;
    upsert.delete_value = s.delete_value;
    upsert.dialect = UpsertDialect::Postgres;
    TRY_ASSIGN(upsert.staging, staging_table_name(s.table));
    copy_into = upsert_remote_staging(upsert);
    // A table the sink makes has the key ON CONFLICT needs; one of the database's own must have
    // a unique index over the conflict columns.
    std::string key;
    for (const std::string& k : s.conflict_columns) key += (key.empty() ? "" : ", ") + quote_ident(k);
    TRY(pg.query(fmt::format("CREATE TABLE IF NOT EXISTS {} ({}, UNIQUE ({})); CREATE TABLE {} ({})", target,
                             defs(true), key, copy_into, defs(false)),
                 limit));
    TRY_ASSIGN(const bool keyed, has_conflict_key(pg, target, s.conflict_columns, limit));
    if (!keyed) {
      (void)pg.query("ROLLBACK", limit);
      return std::unexpected(missing_conflict_key_error(family, shown, s.conflict_columns));
    }
  }
  TRY_ASSIGN(const std::uint64_t taken,
             pg.copy_in(fmt::format("COPY {} ({}) FROM STDIN (FORMAT csv)", copy_into, names), pieces, limit));
  const std::uint64_t rows = copied->rows().value_or(0);
  if (auto counted_in = check_rows_taken(family, shown, rows, taken); !counted_in) {
    (void)pg.query("ROLLBACK", limit);
    return std::unexpected(counted_in.error());
  }
  if (s.mode == "upsert") {
    if (auto compared = check_folded_keys(pg, family, shown, target, copy_into, s.conflict_columns, limit); !compared) {
      (void)pg.query("ROLLBACK", limit);
      return std::unexpected(compared.error());
    }
    std::vector<std::string> names_only;
    for (const PgWriteColumn& c : columns) names_only.push_back(c.name);
    for (const std::string& statement : upsert_server_statements(upsert, names_only)) TRY(pg.query(statement, limit));
  }
  // The rows DuckDB read from the input are the rows sent: the run counts the input by them.
  const std::string summary =
      with_rows_read_marker(rows, fmt::format("{}: wrote {} to {}{}", family, rows_word(rows), shown,
                                               nanoseconds_note(types, "PostgreSQL", "rounds")));
  if (s.mode == "truncate" && rows == 0) {
    TRY(pg.query("ROLLBACK", limit));
    return summary;
  }
  if (call.batch != nullptr) TRY(pg_keep_batch(pg, s, *call.batch, limit));
  stop_note.committing();
  TRY(pg.query("COMMIT", limit));
  return summary;
}

}  // namespace sorbel
