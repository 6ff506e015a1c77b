#include "engine/readers/setup_sql.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/sql_text.h"
#include "engine/readers/readers_internal.h"

namespace sorbel {

using readers_detail::extension_load_sql;

namespace {

bool one_of(std::string_view id, std::initializer_list<std::string_view> ids) {
  for (std::string_view s : ids)
    if (id == s) return true;
  return false;
}

std::string attach_file_sql(const Json& props, std::string_view tail) {
  auto db = json_get_string(props, "database");
  if (!db || db->empty()) return {};
  return fmt::format("ATTACH '{}' AS {}; ", escape_sql_literal(*db), tail);
}

}  // namespace

std::string build_setup_sql(std::string_view id, const Json& props) {
  // Files read or written by COPY and the read_* functions need nothing; they fall through.
  if (id == "snk.excel" || id == "src.excel") return "LOAD excel; ";
  if (id == "src.avro") return "LOAD avro; ";
  if (id == "src.delta") return "LOAD delta; ";
  if (id == "xf.ai.vector_search") return "LOAD vss; ";
  if (id == "xf.ai.text_search") return "LOAD fts; ";
  if (one_of(id, {"xf.geo.distance", "xf.geo.length", "xf.geo.perimeter", "xf.geo.area", "xf.geo.create"}))
    return extension_load_sql("spatial", false) + "SET geometry_always_xy = true; ";
  if (one_of(id, {"src.spatial", "src.gdb", "snk.spatial", "xf.geo.buffer", "xf.geo.flip",
                  "xf.geo.intersects", "xf.geo.setcrs", "xf.geo.reproject", "xf.join.spatial",
                  "xf.geo.clip", "xf.geo.erase", "qa.geomvalidate", "qa.geomrepair", "qa.geomempty"}))
    return extension_load_sql("spatial", false);
  if (id == "xf.ip.parse") return extension_load_sql("inet", false);
  if (id == "src.huggingface") {
    std::string out = extension_load_sql("httpfs", false);
    if (auto token = json_get_string(props, "token"); token && !trim_view(*token).empty())
      out += fmt::format("CREATE OR REPLACE SECRET sorbel_hf (TYPE HUGGINGFACE, TOKEN '{}'); ",
                         escape_sql_literal(*token));
    return out;
  }
  if (id == "src.duckdb" || id == "src.sqlite") return attach_file_sql(props, "sorbel_src (READ_ONLY)");
  if (id == "snk.sqlite") return attach_file_sql(props, "sorbel_dst (TYPE SQLITE)");
  if (id == "snk.duckdb") return attach_file_sql(props, "sorbel_dst");
  // Not built yet: user-SQL extensions (code.sql, code.sqltemplate), the SQL Server bulk target,
  // the Postgres/MySQL, MotherDuck, Quack, DuckLake, BigQuery and Iceberg attachments. Their nodes compile without setup and fail in DuckDB when they run.
  return {};
}

}  // namespace sorbel
