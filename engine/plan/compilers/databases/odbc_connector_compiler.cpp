/*
 * Turns the properties of the Teradata, DB2 and Access nodes into settings records and wraps each
 * record in a native plan stage. compile_odbc_stage finds the component's row in a table, and
 * whether that row has a mode key sends the node down the source or the sink path. The settings
 * functions check required properties, fill in defaults and, before they return a record, declare
 * what the connection will reach. Teradata and DB2 share one route to a connection string, while
 * Access keeps its pieces as separate keys. Failures come back as error results, so a stage exists
 * only once its settings were accepted.
 */
#include "engine/plan/compilers/databases/odbc_connector_compiler.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/reach/value_guard.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/readers/connection_reach.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

namespace {

// A missing setting is stored as JSON null, so its key is present in the record either way.
Json odbc_text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A batchSize of 0 counts as unset: 0 gives 5000, while 200 stays 200.
std::uint64_t odbc_batch_size(const Json& props) {
  auto n = value_as_u64(find_prop(props, "batchSize"));
  return n && *n != 0 ? *n : 5000;
}

// The first key when it is present as text, else the second.
std::optional<std::string> odbc_first_text_of(const Json& props, std::string_view first, std::string_view second) {
  if (auto v = json_get_string(props, first)) return v;
  return json_get_string(props, second);
}

// The property a connection piece comes from: `first` when the node has it, else `second`.
std::string_view odbc_key_of(const Json& props, std::string_view first, std::string_view second) {
  return find_prop(props, first) != nullptr ? first : second;
}

// What the connection text makes the driver reach, declared under the properties that gave it:
// the node's connection string read as the driver manager reads it, else the pieces the text is
// built from (the data source, or the driver and server). DB2 listens on 50000 and Teradata on
// 1025 unless told otherwise.
void declare_odbc_connection(std::string_view component_id, const Json& props, std::string_view connection) {
  // Matches both the source and the sink id; whatever does not end this way is handled as DB2.
  const bool teradata = component_id.ends_with("teradata");
  const std::uint64_t default_port = teradata ? 1025 : 50000;
  // Holds the name of the property that carries the secret, not the secret itself; it is empty
  // when the node has no password.
  const std::string_view credential = prop_non_empty_text(props, "password") ? "password" : "";
  if (prop_non_empty_text(props, "connectionString")) {
    const std::vector<ConnectionKeyword> pairs = odbc_keywords(connection, "connectionString").keywords;
    // A non-empty password inside the string means the credential came from connectionString, and
    // that takes precedence over a separate password property. An empty "PWD=" does not count.
    const bool own_password = std::any_of(pairs.begin(), pairs.end(), [](const ConnectionKeyword& k) {
      return (k.key == "pwd" || k.key == "password") && !k.value.empty();
    });
    declare_odbc_reach(pairs, default_port, own_password ? "connectionString" : credential, false, true);
    // A full connection string replaces the pieces, so dsn, driver, host and port are not declared
    // beside it.
    return;
  }
  // Each entry is a keyword, its value and the property it came from. A dsn stands alone here:
  // driver, host and port are looked at only without one.
  std::vector<ConnectionKeyword> pairs;
  if (auto dsn = prop_non_empty_text(props, "dsn")) {
    pairs.push_back({"dsn", *dsn, "dsn"});
  } else {
    if (auto driver = prop_non_empty_text(props, "driver")) pairs.push_back({"driver", *driver, "driver"});
    const std::string_view host_key = teradata ? odbc_key_of(props, "host", "dbcName") : odbc_key_of(props, "host", "hostname");
    if (auto host = prop_non_empty_text(props, host_key)) pairs.push_back({"hostname", *host, std::string(host_key)});
    // Teradata adds no port entry, which leaves its default of 1025 in force. For DB2 a text port
    // is taken as it is, because dump() would put quotes around it; the number 50001 becomes
    // "50001".
    if (!teradata)
      if (const Json* port = find_prop(props, "port"))
        pairs.push_back({"port", port->is_string() ? port->get<std::string>() : port->dump(), "port"});
  }
  declare_odbc_reach(pairs, default_port, credential, false);
}

// Builds the text, tests it, then declares its reach, so a refused connection declares nothing.
// The readability test applies only to a connectionString given by the node, and is skipped while
// the built text still contains "${".
Result<std::string> odbc_connection_text(std::string_view component_id, const Json& props) {
  auto built = component_id.ends_with("teradata") ? teradata_connection_string(props) : db2_connection_string(props);
  if (!built) return config_error(built.error());
  // A text the driver manager cannot read is no connection the node meant; what it would make of
  // it (the DEFAULT data source) is not what the node says.
  if (prop_non_empty_text(props, "connectionString") && built->find("${") == std::string::npos &&
      !odbc_keywords(*built, "connectionString").readable)
    return config_error(fmt::format("{}: connectionString is not an ODBC connection string (KEY=value pairs separated "
                                    "by ';')",
                                    component_id));
  declare_odbc_connection(component_id, props, *built);
  return *built;
}

// What the Access driver opens: the database file (read, or written by a sink, which makes it
// when it is missing), a driver named by its library file, and a data source of odbc.ini.
void declare_access_connection(const Json& props, std::optional<std::string> path, bool write) {
  // Unlike the DB2 and Teradata pieces, a dsn does not exclude the others: dsn, driver and path
  // are all declared when set.
  std::vector<ConnectionKeyword> pairs;
  if (auto dsn = prop_non_blank_text(props, "dsn")) pairs.push_back({"dsn", *dsn, "dsn"});
  if (auto driver = prop_non_blank_text(props, "driver")) pairs.push_back({"driver", *driver, "driver"});
  if (path) pairs.push_back({"dbq", *path, "path"});
  declare_odbc_reach(pairs, 0, prop_non_empty_text(props, "password") ? "password" : "", write);
}

// The name goes into the SQL text unquoted, so it must pass is_plain_table_name first:
// "sales.orders" gives "SELECT * FROM sales.orders", while "my table" is refused.
Result<std::string> odbc_table_query(const PipelineNode& node, std::string_view component_id, std::string name) {
  if (!is_plain_table_name(name))
    return config_error(compile_error_text(
        node, component_id,
        fmt::format("the table name {} is not a plain name (letters, digits, _, $, # and dotted parts); "
                    "write a query to read it",
                    debug_quoted(name))));
  return "SELECT * FROM " + name;
}

}  // namespace

bool is_plain_table_name(std::string_view name) {
  if (name.empty()) return false;
  // True while the current dotted part has no character yet. It makes ".a" fail at its first dot
  // and "a..b" at its second.
  bool part_empty = true;
  for (char c : name) {
    if (c == '.') {
      if (part_empty) return false;
      part_empty = true;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '$' || c == '#';
    if (!ok) return false;
    part_empty = false;
  }
  // Catches a trailing dot: "a." ends with an empty part and is refused.
  return !part_empty;
}

// Access returns early with its own keys, leaving table and query side by side in the record. The
// other sources always end up with a single query, either the node's own or one made from the
// table name.
Result<Json> odbc_source_settings(const PipelineNode& node, std::string_view component_id, const Json& props) {
  Json s = Json::object();
  s["node_id"] = node.id;
  if (component_id == "src.access") {
    auto query = prop_non_blank_text(props, "query");
    auto table = prop_non_blank_text(props, "tableName");
    if (!query && !table) return config_error(fmt::format("{}: tableName or query required", component_id));
    // A data source of odbc.ini may name the file itself.
    auto dsn = prop_non_blank_text(props, "dsn");
    auto path = prop_non_blank_text(props, "path");
    if (!path && !dsn) return config_error(fmt::format("{}: path required", component_id));
    declare_access_connection(props, path, false);
    // With only a dsn the path is stored as an empty string, not as null like the other optional
    // keys.
    s["path"] = path.value_or("");
    s["table_name"] = odbc_text_or_null(table);
    s["query"] = odbc_text_or_null(query);
    s["password"] = odbc_text_or_null(prop_non_empty_text(props, "password"));
    s["dsn"] = odbc_text_or_null(dsn);
    s["driver"] = odbc_text_or_null(prop_non_blank_text(props, "driver"));
    s["batch_size"] = odbc_batch_size(props);
    return s;
  }
  std::string query;
  // A non-blank query wins, and the table and schema properties are then not read.
  if (auto q = prop_non_blank_text(props, "query")) {
    query = *q;
  } else {
    auto table = odbc_first_text_of(props, "tableName", "table");
    if (!table || table->empty()) return config_error(fmt::format("{}: query or tableName required", component_id));
    std::string name = *table;
    // The schema is joined on before the name check, so it must be plain too: schema "HR" and
    // table "EMP" give "HR.EMP".
    if (component_id == "src.db2")
      if (auto schema = prop_non_empty_text(props, "schema")) name = *schema + "." + name;
    TRY_ASSIGN(query, odbc_table_query(node, component_id, name));
    // A query of our own making, which a watermark predicate may extend.
    s["table_query"] = true;
  }
  // Comes after the table check, so a refused name ends the compile before any connection is
  // declared.
  TRY_ASSIGN(std::string connection, odbc_connection_text(component_id, props));
  s["connection_string"] = connection;
  s["query"] = query;
  s["batch_size"] = odbc_batch_size(props);
  return s;
}

// `relation` is the node's main input, recorded for the sink to read from. Access again has its
// own branch, then Teradata, and what remains is DB2.
Result<Json> odbc_sink_settings(std::string_view component_id, const Json& props, const std::string& relation) {
  Json s = Json::object();
  s["relation"] = relation;
  if (component_id == "snk.access") {
    // The sink needs a path even when a dsn is set, whereas the Access source accepts either.
    auto path = prop_non_blank_text(props, "path");
    if (!path) return config_error(fmt::format("{}: path required", component_id));
    auto table = prop_non_blank_text(props, "tableName");
    if (!table) return config_error(fmt::format("{}: tableName required", component_id));
    declare_access_connection(props, path, true);
    s["path"] = *path;
    s["table"] = *table;
    s["mode"] = prop_non_empty_text_or(props, "mode", "append");
    s["password"] = odbc_text_or_null(prop_non_empty_text(props, "password"));
    s["dsn"] = odbc_text_or_null(prop_non_blank_text(props, "dsn"));
    s["driver"] = odbc_text_or_null(prop_non_blank_text(props, "driver"));
    return s;
  }
  auto table = odbc_first_text_of(props, "tableName", "table");
  if (!table || table->empty()) return config_error(fmt::format("{}: tableName required", component_id));
  s["table"] = *table;
  if (component_id == "snk.teradata") {
    // writeMode is preferred over mode. Upsert is refused before the connection is built or
    // declared.
    std::string mode = odbc_first_text_of(props, "writeMode", "mode").value_or("");
    if (mode == "upsert")
      return config_error(fmt::format("{}: upsert is not supported; use writeMode append or overwrite", component_id));
    TRY_ASSIGN(std::string connection, odbc_connection_text(component_id, props));
    s["connection_string"] = connection;
    // Only two values reach the record: "replace" is folded into "overwrite", and anything else, a
    // missing mode included, becomes "append".
    s["write_mode"] = mode == "overwrite" || mode == "replace" ? "overwrite" : "append";
    auto database = odbc_first_text_of(props, "database", "schema");
    // An empty name is stored as null, the same as a missing one.
    s["database"] = database && !database->empty() ? Json(*database) : Json(nullptr);
    return s;
  }
  TRY_ASSIGN(std::string connection, odbc_connection_text(component_id, props));
  s["connection_string"] = connection;
  s["schema"] = odbc_text_or_null(prop_non_empty_text(props, "schema"));
  // DB2's mode is passed on as written, without Teradata's folding; only an absent or empty one
  // becomes "append".
  s["mode"] = prop_non_empty_text_or(props, "mode", "append");
  return s;
}

// ---- The stages ----

namespace {

// One row per component id. An empty mode_key is also what marks the row as a source in
// compile_odbc_stage.
struct OdbcStage {
  std::string_view id, kind;
  // The settings key that holds a sink's write mode; empty for the sources.
  std::string_view mode_key;
};

// Each sink's mode key must match the one odbc_sink_settings writes, "write_mode" for Teradata and
// "mode" for the other two; otherwise the mode would not be found when it is read back.
constexpr OdbcStage kOdbcStages[] = {
    {"src.teradata", kTeradataSourceKind, ""}, {"src.db2", kDb2SourceKind, ""},
    {"src.access", kAccessSourceKind, ""},     {"snk.teradata", kTeradataSinkKind, "write_mode"},
    {"snk.db2", kDb2SinkKind, "mode"},         {"snk.access", kAccessSinkKind, "mode"},
};

}  // namespace

// An id without a row yields the not-in-build error before any property is read.
Result<PlanStage> compile_odbc_stage(const NodeCompileArgs& args) {
  const OdbcStage* row = component_row(kOdbcStages, args.component_id);
  if (row == nullptr) return std::unexpected(not_in_build_error(args.component_id));
  if (row->mode_key.empty()) {
    TRY_ASSIGN(Json settings, odbc_source_settings(args.node, args.component_id, args.props));
    return native_stage(args.common, row->kind, std::move(settings));
  }
  TRY_ASSIGN(const std::string main, required_main_input(args));
  TRY_ASSIGN(Json settings, odbc_sink_settings(args.component_id, args.props, main));
  // Read from the finished settings rather than the node, so defaults and folding are included: a
  // Teradata "replace" arrives here as "overwrite". It has to happen before the settings are moved
  // into the stage.
  std::optional<std::string> mode = json_get_string(settings, row->mode_key);
  // The ODBC sinks read no column type of their target.
  declare_table_write_guards(mode.value_or(""), false, false);
  PlanStage stage = native_sink_stage(args.common, row->kind, std::move(settings), main);
  // The stage carries the mode outside its settings record as well. The move comes last because
  // the write guards above still need the value.
  stage.sink->mode = std::move(mode);
  return stage;
}

}  // namespace sorbel
