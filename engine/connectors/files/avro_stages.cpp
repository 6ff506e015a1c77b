#include "engine/connectors/files/avro_stages.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "engine/base/bridge_module.h"
#include "engine/base/json/text.h"
#include "engine/base/files/partial_file.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/files/avro_bridge/avro_bridge.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/file_values/exact_rows.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

std::string avro_setting(const Json& settings, const char* key, std::string fallback = {}) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Closes the writer's file and its bridge handle on every way out.
struct AvroOutput {
  const AvroBridge* bridge = nullptr;
  void* writer = nullptr;
  int fd = -1;
  ~AvroOutput() {
    if (writer != nullptr) bridge->close_writer(writer);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Json avro_field_schema(const std::string& column, const std::vector<JsonValue>& rows) {
  Json type = Json::array({"null"});
  bool found = false;
  for (const JsonValue& row : rows) {
    const Json& object = row.get();
    if (!object.is_object()) continue;
    auto it = object.find(column);
    if (it == object.end() || it->is_null()) continue;
    if (it->is_boolean()) {
      type.push_back("boolean");
    } else if (it->is_number()) {
      type.push_back("long");
      type.push_back("double");
    } else {
      type.push_back("string");
    }
    found = true;
    break;
  }
  if (!found) type.push_back("string");
  Json field = Json::object();
  field["name"] = column;
  field["type"] = std::move(type);
  return field;
}

namespace {

// Whether every value of a number column is a long or a double exactly.
bool avro_numbers_exact(const ExactColumn& column, const std::vector<JsonValue>& rows) {
  for (const JsonValue& row : rows) {
    auto it = row.get().find(column.name);
    if (it == row.get().end() || !it->is_string()) continue;
    const ExactNumber n = exact_number(it->get_ref<const std::string&>(), column.type);
    if (!n.integer && !n.real) return false;
  }
  return true;
}

}  // namespace

Json avro_exact_field_schema(const ExactColumn& column, const std::vector<JsonValue>& rows) {
  Json field = avro_field_schema(column.name, rows);
  if (column.kind == ExactKind::Number) {
    bool any = false;
    for (const JsonValue& row : rows)
      if (auto it = row.get().find(column.name); it != row.get().end() && !it->is_null()) any = true;
    field["type"] = !any                                  ? Json::array({"null", "string"})
                    : avro_numbers_exact(column, rows) ? Json::array({"null", "long", "double"})
                                                       : Json::array({"null", "string"});
  }
  return field;
}

Json avro_exact_value(const Json& value, const ExactColumn& column) {
  if (column.kind != ExactKind::Number || !value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  const ExactNumber n = exact_number(text, column.type);
  if (n.integer) return Json(*n.integer);
  if (!n.real) return value;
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
  std::string bad_row;
  AvroOutcome outcome = bridge->read_file(
      path, kAvroMaxBlockBytes, [&] { return call.ctx.cancelled(); },
      [&](std::string&& text) {
        auto parsed = parse_json_text(text);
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
      return query_error(fmt::format("avro: {}: value -> json after {} record(s): {}", path, rows.size(),
                                     outcome.message));
    default:
      return query_error(fmt::format("avro: {}: read record after {} record(s): {}", path, rows.size(),
                                     outcome.message));
  }
  if (!bad_row.empty()) return query_error(fmt::format("avro: {}: value -> json: {}", path, bad_row));
  TRY(spill_rows_to_table(call.ctx.duckdb_bin, call.database, relation, rows, std::nullopt,
                          call.ctx.cancel.get()));
  return fmt::format("avro: materialized {} records into {}", rows.size(), relation);
}

Result<std::string> run_avro_sink(const NativeCall& call) {
  const Json& settings = call.settings.get();
  const std::string input = avro_setting(settings, "relation", std::string(call.relation));
  const std::string path = avro_setting(settings, "path");
  const std::string schema_json = avro_setting(settings, "schema_json");
  std::string record_name = avro_setting(settings, "record_name", "Row");
  if (record_name.empty()) record_name = "Row";

  TRY_ASSIGN(ExactRows exact, query_exact_rows(call.ctx, call.database, input));
  const std::vector<JsonValue>& rows = exact.rows;
  if (rows.empty()) return fmt::format("avro: 0 rows to write to {}", path);
  TRY_ASSIGN(const AvroBridge* bridge, bridge_table<AvroBridge>("avro"));

  std::string schema_text = schema_json;
  if (!schema_text.empty()) {
    if (std::string why = bridge->check_schema(schema_text); !why.empty())
      return query_error(fmt::format("avro: parse schemaJson: {}", why));
  } else {
    if (!rows.front().get().is_object()) return query_error("avro: upstream rows aren't JSON objects");
    Json fields = Json::array();
    for (const ExactColumn& column : exact.columns) fields.push_back(avro_exact_field_schema(column, rows));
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
  out.fd = ::open(partial->path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (out.fd < 0) return query_error(fmt::format("avro: create {}: {}", path, std::strerror(errno)));
  std::string why;
  out.writer = bridge->open_writer(schema_text, out.fd, kAvroBlockBytes, why);
  if (out.writer == nullptr) return query_error(fmt::format("avro: open writer: {}", why));

  // A number column whose every value is a long or a double goes as numbers; one whose values
  // only their digits hold, as its texts (its inferred field is a string).
  std::vector<bool> as_digits;
  for (const ExactColumn& column : exact.columns)
    as_digits.push_back(schema_json.empty() && column.kind == ExactKind::Number && !avro_numbers_exact(column, rows));
  std::uint64_t written = 0;
  for (const JsonValue& row : rows) {
    if (call.ctx.cancelled()) return cancelled_error();
    if (!row.get().is_object()) return query_error("avro: upstream rows aren't JSON objects");
    Json record = Json::object();
    for (std::size_t c = 0; c < exact.columns.size(); ++c) {
      auto it = row.get().find(exact.columns[c].name);
      if (it == row.get().end()) continue;
      record[exact.columns[c].name] = as_digits[c] ? *it : avro_exact_value(*it, exact.columns[c]);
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
  if (AvroOutcome flushed = bridge->finish(out.writer); flushed.step != AvroStep::Done)
    return query_error(fmt::format("avro: flush: {}", flushed.message));
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return query_error(fmt::format("avro: flush: {}", std::strerror(errno)));
  TRY(partial->publish());
  return fmt::format("avro: wrote {} records to {}", written, path);
}

}  // namespace sorbel
