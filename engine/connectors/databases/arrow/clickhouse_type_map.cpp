#include "engine/connectors/databases/arrow/clickhouse_type_map.h"

#include <cstring>

namespace sorbel {

namespace {

std::string_view trim_ws(std::string_view t) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && ws(t.back())) t.remove_suffix(1);
  return t;
}

std::string_view unwrap_type(std::string_view t) {
  t = trim_ws(t);
  for (;;) {
    std::string_view inner;
    if (t.starts_with("Nullable(") && t.ends_with(")")) {
      inner = t.substr(9, t.size() - 10);
    } else if (t.starts_with("LowCardinality(") && t.ends_with(")")) {
      inner = t.substr(15, t.size() - 16);
    } else {
      return t;
    }
    t = trim_ws(inner);
  }
}

}  // namespace

std::string clickhouse_ident(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '\\') out += "\\\\";
    else if (c == '`') out += "\\`";
    else out.push_back(c);
  }
  out.push_back('`');
  return out;
}

std::vector<std::string> clickhouse_type_to_duckdb(const std::vector<std::pair<std::string, std::string>>& columns) {
  std::vector<std::string> entries;
  for (const auto& [name, type] : columns) {
    const std::string c = clickhouse_ident(name);
    const std::string_view t = unwrap_type(type);
    std::string expr;
    if (t == "DateTime") {
      expr = "toDateTime64(" + c + ", 3)";
    } else if (t.starts_with("DateTime(") && t.ends_with(")")) {
      expr = "toDateTime64(" + c + ", 3, " + std::string(trim_ws(t.substr(9, t.size() - 10))) + ")";
    } else if (t == "UUID" || t == "IPv4" || t == "IPv6" || t == "Int128" || t == "UInt128" || t == "Int256" ||
               t == "UInt256" || t.starts_with("Enum8(") || t.starts_with("Enum16(") || t.starts_with("Enum(") ||
               t.starts_with("FixedString(")) {
      expr = "toString(" + c + ")";
    } else {
      continue;
    }
    entries.push_back(expr + " AS " + c);
  }
  return entries;
}

std::string clickhouse_trimmed_query(std::string_view query) {
  std::string_view q = trim_ws(query);
  while (q.ends_with(';')) q.remove_suffix(1);
  return std::string(trim_ws(q));
}

std::string clickhouse_rewritten_query(std::string_view query, const std::vector<std::string>& entries) {
  if (entries.empty()) return std::string(query);
  std::string joined;
  for (const std::string& e : entries) joined += (joined.empty() ? "" : ", ") + e;
  return "SELECT * REPLACE (" + joined + ") FROM (" + clickhouse_trimmed_query(query) + ")";
}

std::optional<std::string> arrow_string_at(const ArrowSchema& schema, const ArrowArray& column, std::int64_t row) {
  if (schema.format == nullptr || row < 0 || row >= column.length || column.n_buffers != 3) return std::nullopt;
  const std::string_view f = schema.format;
  if (f != "u" && f != "U") return std::nullopt;
  const std::int64_t at = column.offset + row;
  if (const auto* validity = static_cast<const std::uint8_t*>(column.buffers[0]);
      validity != nullptr && ((validity[at / 8] >> (at % 8)) & 1) == 0)
    return std::nullopt;
  const char* data = static_cast<const char*>(column.buffers[2]);
  if (column.buffers[1] == nullptr) return std::nullopt;
  std::int64_t begin = 0, end = 0;
  if (f == "u") {
    std::int32_t b, e;
    std::memcpy(&b, static_cast<const char*>(column.buffers[1]) + 4 * at, 4);
    std::memcpy(&e, static_cast<const char*>(column.buffers[1]) + 4 * (at + 1), 4);
    begin = b, end = e;
  } else {
    std::memcpy(&begin, static_cast<const char*>(column.buffers[1]) + 8 * at, 8);
    std::memcpy(&end, static_cast<const char*>(column.buffers[1]) + 8 * (at + 1), 8);
  }
  if (end < begin || (end > begin && data == nullptr)) return std::nullopt;
  return std::string(data + begin, static_cast<std::size_t>(end - begin));
}

}  // namespace sorbel
