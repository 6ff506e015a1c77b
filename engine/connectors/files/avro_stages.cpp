/*
 * Moves records between Avro container files and DuckDB tables, one function for each direction.
 * Reading gathers the whole file's records in memory through the bridge, settles each column's
 * type, then loads them into a table. Writing fetches the relation's rows, takes the given schema
 * or derives one from the column types, and appends row by row to a partial file that is published
 * only at the end. Failures come back as error results whose text starts with "avro:", except for
 * cancellation and errors passed on unchanged from helpers.
 */
#include "engine/connectors/files/avro_stages.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <nlohmann/json.hpp>

#include "engine/base/bridge_module.h"
#include "engine/base/json/text.h"
#include "engine/base/files/partial_file.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/files/avro_bridge/avro_bridge.h"
#include "engine/connectors/files/avro_types.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/file_values/exact_rows.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

// A missing key and a value that isn't a string both give the fallback. A string that is present
// but empty comes back empty, so callers that need text must test for that themselves.
std::string avro_setting(const Json& settings, const char* key, std::string fallback = {}) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Closes the writer's file and its bridge handle on every way out.
struct AvroOutput {
  const AvroBridge* bridge = nullptr;
  void* writer = nullptr;
  int fd = -1;
  // The writer goes first because it was opened on this descriptor without owning it. The sink
  // sets `fd` to -1 once it takes over closing.
  ~AvroOutput() {
    if (writer != nullptr) bridge->close_writer(writer);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Used for rows written with a caller's schema, where no derived Avro types exist. Only strings in
// Number columns change: the text "42" in an integer column becomes the JSON number 42. Text that
// yields neither an integer nor a real passes through as it is, so no digits are lost.
Json avro_exact_value(const Json& value, const ExactColumn& column) {
  if (column.kind != ExactKind::Number || !value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  const ExactNumber n = exact_number(text, column.type);
  if (n.integer) return Json(*n.integer);
  if (!n.real) return value;
  // JSON numbers can't hold NaN or the infinities, so these go on as the words the bridge also
  // uses when reading.
  switch (non_finite_of(text)) {
    case NonFinite::NaN: return "NaN";
    case NonFinite::PlusInfinity: return "Infinity";
    case NonFinite::MinusInfinity: return "-Infinity";
    case NonFinite::None: break;
  }
  return Json(*n.real);
}

Result<std::string> run_avro_source(const NativeCall& call) {
  const Json& settings = call.settings.get();
  const std::string relation = avro_setting(settings, "node_id", std::string(call.relation));
  const std::string path = avro_setting(settings, "path");
  TRY_ASSIGN(const AvroBridge* bridge, bridge_table<AvroBridge>("avro"));

  std::vector<JsonValue> rows;
  std::vector<AvroColumn> columns;
  std::string bad_row;
  AvroOutcome outcome = bridge->read_typed(
      path, kAvroMaxBlockBytes, [&] { return call.ctx.cancelled(); },
      [&](std::vector<AvroColumn>&& found) { columns = std::move(found); },
      [&](std::string&& text) {
        // The callback can't stop the read, so only the first parse error is kept and it is
        // reported once the read has ended. A read that fails by itself is reported first.
        auto parsed = parse_json_text_exact(text);
        if (parsed) rows.emplace_back(std::move(*parsed));
        else if (bad_row.empty()) bad_row = parsed.error();
      });
  switch (outcome.step) {
    case AvroStep::Done:
      break;
    case AvroStep::Cancelled:
      return cancelled_error();
    case AvroStep::Open:
      return query_error(fmt::format("avro: open {}: {}", path, outcome.message));
    case AvroStep::OpenContainer:
      return query_error(fmt::format("avro: open container {}: {}", path, outcome.message));
    case AvroStep::ValueToJson:
      // `rows.size()` counts the records parsed before the stop, which tells the user roughly
      // where in the file the trouble lies.
      return query_error(fmt::format("avro: {}: value -> json after {} record(s): {}", path, rows.size(),
                                     outcome.message));
    default:
      return query_error(fmt::format("avro: {}: read record after {} record(s): {}", path, rows.size(),
                                     outcome.message));
  }
  if (!bad_row.empty()) return query_error(fmt::format("avro: {}: value -> json: {}", path, bad_row));
  // Without record fields there are no column types to apply, and without rows there are no values
  // to cast, so the table is made from the rows alone.
  if (columns.empty() || rows.empty()) {
    TRY(spill_rows_to_table(call.ctx.duckdb_bin, call.database, relation, rows, std::nullopt,
                            call.ctx.cancel.get()));
    return fmt::format("avro: materialized {} records into {}", rows.size(), relation);
  }
  // Each field lands as the DuckDB type of its Avro type; a union of numbers as BIGINT when every
  // value is a long, else as DOUBLE.
  std::vector<std::string> column_list;
  std::vector<std::string> select_list;
  for (AvroColumn& c : columns) {
    // Nulls and absent fields don't count against BIGINT: 1, null, 3 gives BIGINT, while 1, 2.5
    // gives DOUBLE. A column with nothing but nulls ends as BIGINT.
    if (c.type.empty()) {
      bool longs = true;
      for (const JsonValue& row : rows)
        if (auto it = row.get().find(c.name); it != row.get().end() && !it->is_null() && !it->is_number_integer())
          longs = false;
      c.type = c.staged = longs ? "BIGINT" : "DOUBLE";
    }
    // The two lists must stay in the same order and cover the same fields. A BLOB field `b` is
    // read as 'b': 'VARCHAR' and then selected as CAST("b" AS BLOB) AS "b"; the alias keeps the
    // column's name after the cast.
    column_list.push_back(fmt::format("{}: {}", sql_string_literal(c.name), sql_string_literal(c.staged)));
    select_list.push_back(c.type == c.staged ? quote_ident(c.name)
                                             : fmt::format("CAST({0} AS {1}) AS {0}", quote_ident(c.name), c.type));
  }
  std::filesystem::path folder = std::filesystem::path(call.database).parent_path();
  // A bare database file name such as "x.db" has an empty parent path, which means the current
  // folder.
  if (folder.empty()) folder = ".";
  TRY_ASSIGN(Spill spill, spill_create(relation, std::nullopt, folder));
  for (const JsonValue& row : rows) TRY(spill_push_row(spill, row.get()));
  TRY(spill_finish_with_columns(std::move(spill), call.ctx.duckdb_bin, call.database, relation,
                                fmt::format("{}", fmt::join(column_list, ", ")),
                                fmt::format("{}", fmt::join(select_list, ", ")), nullptr, call.ctx.cancel.get()));
  return fmt::format("avro: materialized {} records into {}", rows.size(), relation);
}

Result<std::string> run_avro_sink(const NativeCall& call) {
  const Json& settings = call.settings.get();
  const std::string input = avro_setting(settings, "relation", std::string(call.relation));
  const std::string path = avro_setting(settings, "path");
  const std::string schema_json = avro_setting(settings, "schema_json");
  std::string record_name = avro_setting(settings, "record_name", "Row");
  // The fallback above covers only an absent setting; an empty one would give the derived schema a
  // record without a name.
  if (record_name.empty()) record_name = "Row";

  TRY_ASSIGN(ExactRows exact, query_exact_rows(call.ctx, call.database, input));
  const std::vector<JsonValue>& rows = exact.rows;
  // Returns before the output is created, so a file already at `path` stays untouched and a given
  // schema isn't checked.
  if (rows.empty()) return fmt::format("avro: 0 rows to write to {}", path);
  TRY_ASSIGN(const AvroBridge* bridge, bridge_table<AvroBridge>("avro"));

  std::string schema_text = schema_json;
  // The DuckDB types of a derived schema's columns, whose values go in their Avro types.
  std::vector<AvroDuckType> types;
  if (!schema_text.empty()) {
    if (std::string why = bridge->check_schema(schema_text); !why.empty())
      return query_error(fmt::format("avro: parse schemaJson: {}", why));
  } else {
    // Only the derived schema needs this test up front; the write loop tests every row again.
    if (!rows.front().get().is_object()) return query_error("avro: upstream rows aren't JSON objects");
    Json fields = Json::array();
    int records = 0;
    for (const ExactColumn& column : exact.columns) {
      TRY_ASSIGN(AvroDuckType type, avro_duck_type(column.name, column.type));
      TRY_ASSIGN(Json field, avro_typed_field(column.name, type, record_name, records));
      fields.push_back(std::move(field));
      // `types` grows in step with `exact.columns`, and the write loop relies on both having the
      // same index. It stays empty for a caller's schema, which is how later code tells the two
      // modes apart.
      types.push_back(std::move(type));
    }
    Json schema = Json::object();
    schema["type"] = "record";
    schema["name"] = record_name;
    schema["fields"] = std::move(fields);
    schema_text = json_to_compact(schema);
    if (std::string why = bridge->check_schema(schema_text); !why.empty())
      return query_error(fmt::format("avro: parse inferred schema: {}", why));
  }

  auto partial = PartialFile::create(path);
  if (!partial) return query_error(fmt::format("avro: create {}: {}", path, partial.error().message()));
  AvroOutput out;
  out.bridge = bridge;
  // O_NOFOLLOW makes the open fail if the partial path has become a symbolic link, and O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile.
  out.fd = ::open(partial->path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (out.fd < 0) return query_error(fmt::format("avro: create {}: {}", path, std::strerror(errno)));
  std::string why;
  // The nested writer expects bytes as hex text and records, arrays and maps as JSON, so it goes
  // with values converted by `avro_typed_value`; a caller's schema takes the plain writer.
  out.writer = types.empty() ? bridge->open_writer(schema_text, out.fd, kAvroBlockBytes, why)
                             : bridge->open_nested_writer(schema_text, out.fd, kAvroBlockBytes, {}, why);
  if (out.writer == nullptr) return query_error(fmt::format("avro: open writer: {}", why));

  std::uint64_t written = 0;
  for (const JsonValue& row : rows) {
    if (call.ctx.cancelled()) return cancelled_error();
    if (!row.get().is_object()) return query_error("avro: upstream rows aren't JSON objects");
    Json record = Json::object();
    for (std::size_t c = 0; c < exact.columns.size(); ++c) {
      const std::string& name = exact.columns[c].name;
      auto it = row.get().find(name);
      // A column absent from the row is left out, and the bridge then keeps that field null.
      if (it == row.get().end()) continue;
      if (types.empty()) {
        record[name] = avro_exact_value(*it, exact.columns[c]);
        continue;
      }
      auto value = avro_typed_value(*it, types[c]);
      // `written` counts rows already appended, so adding one gives the failing row's number
      // counted from 1.
      if (!value) return query_error(fmt::format("avro: column {}, row {}: {}", name, written + 1, value.error()));
      record[name] = std::move(*value);
    }
    AvroOutcome appended = bridge->append_row(out.writer, json_to_compact(record));
    switch (appended.step) {
      case AvroStep::Done:
        break;
      case AvroStep::NotRecord:
        return query_error("avro: failed to build Record (schema is not a record type)");
      case AvroStep::EncodeRow:
        return query_error(fmt::format("avro: encode row {}: {}", written + 1, appended.message));
      default:
        return query_error(fmt::format("avro: append: {}", appended.message));
    }
    ++written;
  }
  // Rows are gathered into blocks, so the last ones may reach the file only here.
  if (AvroOutcome flushed = bridge->finish(out.writer); flushed.step != AvroStep::Done)
    return query_error(fmt::format("avro: flush: {}", flushed.message));
  int fd = out.fd;
  // Cleared before closing so the destructor can't close the same number twice, which could hit an
  // unrelated file that has since been given it.
  out.fd = -1;
  // The system may report a delayed write error only at close, so the result is checked before
  // publishing.
  if (::close(fd) != 0) return query_error(fmt::format("avro: flush: {}", std::strerror(errno)));
  // Every failure above returns before this point, so an incomplete container is never published.
  TRY(partial->publish());
  return fmt::format("avro: wrote {} records to {}", written, path);
}

}  // namespace sorbel
