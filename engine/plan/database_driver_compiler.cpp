/*
 * Turns a Snowflake, Databricks, ADBC or GizmoSQL node into a plan stage made of a native kind and
 * a JSON settings object. The dispatch at the end finds the component id in one table and calls
 * the compile function stored there. That function checks the node's properties, returns at the
 * first one that fails, and builds the settings only once the checks have passed. Sinks need a
 * main input relation and record it both in the settings and on the stage, while sources carry a
 * query and clear the stage's input relation. Each stage starts as a copy of the caller's common
 * fields with its SQL emptied, and nothing is kept between calls.
 */
#include "engine/plan/database_driver_compiler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/file_text.h"
#include "engine/base/sql_text.h"
#include "engine/base/text.h"
#include "engine/base/url_text.h"
#include "engine/base/url_userinfo.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/readers/sink_sql.h"

namespace sorbel {

namespace {

using DriverCompileFn = Result<PlanStage> (*)(const NativeNodeArgs& args);

// ---- SQL Server and Synapse ----

// ---- Oracle ----

// ---- Snowflake and Databricks ----

std::unexpected<EngineError> warehouse_refusal(const NativeNodeArgs& args, std::string_view message) {
  // Puts the component id in front of the message, so callers pass only the bare reason. The
  // std::unexpected result converts to whichever Result type the calling function returns.
  return config_error(
      compile_error_text(args.node, args.component_id, fmt::format("{}: {}", args.component_id, message)));
}

// Absent text becomes JSON null, so the key is still present in the settings. Text that is present
// but empty stays an empty string here; callers filter that out beforehand.
Json warehouse_optional(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// "primary" when it is a JSON string; "fallback" only when "primary" is absent (or not a string),
// so a present but empty "tableName" is not replaced.
std::optional<std::string> warehouse_first_text(const Json& props, std::string_view primary, std::string_view fallback) {
  // With "tableName" set to "" and "table" set to "t" the answer is "", not "t". The sinks then
  // pass it through warehouse_non_empty and refuse the node, so a blanked name never silently
  // selects the other key.
  if (auto value = json_get_string(props, primary)) return value;
  return json_get_string(props, fallback);
}

// Must run after the choice between two keys, not before it: dropping the empty text earlier would
// let the fallback key take over.
std::optional<std::string> warehouse_non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// A count setting: a non-negative JSON integer, with 0 and anything else giving the fallback.
std::uint64_t warehouse_count_or(const Json& props, std::string_view key, std::uint64_t fallback) {
  // A batchSize of 500 is kept, while 0 gives the fallback, so a stage is never handed a batch of
  // zero rows.
  auto value = value_as_u64(find_prop(props, key));
  return value && *value > 0 ? *value : fallback;
}

// Values outside 1 to 50 are replaced by 30, not clamped to the nearest limit: 50 stays 50, but
// both 0 and 51 become 30.
std::uint64_t databricks_wait_seconds(const Json& props) {
  auto value = value_as_u64(find_prop(props, "waitTimeoutSeconds"));
  return value && *value >= 1 && *value <= 50 ? *value : 30;
}

// The account identifier becomes the host of the default statements URL (and enters the
// key-pair token), so it may hold only what a host name label holds.
Result<std::string> snowflake_account(const NativeNodeArgs& args, std::string_view missing) {
  // An absent or empty account is refused with the caller's own wording in `missing`, since the
  // sink and the source phrase it differently. An account such as "a/b" gets past that check and
  // is refused by the next one because of the slash.
  std::optional<std::string> account = prop_non_empty_text(args.props, "account");
  if (!account) return warehouse_refusal(args, missing);
  if (!is_plain_host_text(*account))
    return warehouse_refusal(args, fmt::format("account {} may hold only letters, digits, '.', '_' and '-'",
                                               debug_quoted(*account)));
  return *account;
}

// A statements URL of the node's own: the HTTP client behind the agent also reads file:// and
// other schemes, which a web endpoint setting must never reach.
Result<std::optional<std::string>> warehouse_endpoint(const NativeNodeArgs& args) {
  // An absent endpoint is a success holding an empty optional, which is later stored as null; only
  // an endpoint with another scheme is an error. The refusal strips the user info from the URL
  // first, so credentials written into it do not show up in the error text.
  std::optional<std::string> endpoint = prop_non_empty_text(args.props, "endpoint");
  if (endpoint && !has_http_scheme(*endpoint))
    return warehouse_refusal(args, fmt::format("endpoint {} must begin with http:// or https://",
                                               debug_quoted(strip_url_userinfo(*endpoint))));
  return endpoint;
}

// The record snowflake_auth_of reads (engine/connectors/databases/warehouse/snowflake_jwt.h).
// `pat_message` is the refusal of a missing token, which the sink and the source word apart.
Result<Json> snowflake_auth(const NativeNodeArgs& args, std::string_view pat_message) {
  // Only the exact text "jwt" selects key-pair authentication. An absent authType, or any other
  // text, takes the token branch and needs "pat". The returned object's "kind" tells the two
  // shapes apart.
  const Json& props = args.props;
  if (json_get_string(props, "authType").value_or("pat") == "jwt") {
    std::optional<std::string> user = prop_non_empty_text(props, "user");
    if (!user) return warehouse_refusal(args, "user required for JWT auth");
    std::optional<std::string> key = prop_non_empty_text(props, "privateKeyPem");
    // An inline privateKeyPem wins, and the file is opened only when there is none. The read
    // happens while the node is compiled and the key text itself goes into the settings, so a
    // later change to the file has no effect on a stage already built.
    if (!key) {
      // A file that cannot be read counts as no key: the message says where a key may come from.
      if (std::optional<std::string> path = prop_non_empty_text(props, "privateKeyPath"))
        if (auto text = read_utf8_text_file(*path, kSnowflakeKeyFileCap)) key = std::move(*text);
    }
    // The emptiness test is needed for the file branch: an inline key is already known to be
    // non-empty, but a readable file may hold nothing.
    if (!key || key->empty()) return warehouse_refusal(args, "privateKeyPem or privateKeyPath required for JWT auth");
    return Json{{"kind", "jwt"}, {"user", *user}, {"private_key", *key}};
  }
  std::optional<std::string> token = prop_non_empty_text(props, "pat");
  if (!token) return warehouse_refusal(args, pat_message);
  return Json{{"kind", "pat"}, {"token", *token}};
}

// Overwrite empties the table before the inserts; it cannot go with upsert keys, which merge into
// what the table already holds.
Result<bool> snowflake_overwrite(const NativeNodeArgs& args) {
  // "mode" is consulted only when "writeMode" is absent. A writeMode of "" together with a mode of
  // "overwrite" therefore answers false, because the empty writeMode is the one that counts.
  std::optional<std::string> mode = json_get_string(args.props, "writeMode");
  if (!mode) mode = json_get_string(args.props, "mode");
  // "upsert" also answers false: this flag only says whether the table is emptied first, and the
  // upsert keys travel separately as "conflict_columns".
  if (!mode || mode->empty() || *mode == "append" || *mode == "insert" || *mode == "upsert") return false;
  if (*mode == "overwrite" || *mode == "replace") {
    // The keys are looked up only on this path, so the clash between overwriting and merging is
    // reported only when an overwrite was really asked for.
    TRY_ASSIGN(std::vector<std::string> keys, upsert_conflict_columns(args.props, args.component_id));
    if (!keys.empty())
      return warehouse_refusal(args, "writeMode overwrite empties the table, and upsert keys merge into what is "
                                     "already there. Choose one.");
    return true;
  }
  // An unknown mode is an error, not an append, so a misspelt "overwrite" cannot quietly add rows
  // to a table that was meant to be replaced.
  return warehouse_refusal(args,
                           fmt::format("unknown writeMode {} - expected \"append\" or \"overwrite\"", debug_quoted(*mode)));
}

// Shared last step of the Snowflake and Databricks sinks. `relation` must be the same name the
// caller stored under "relation" in the settings, because the stage repeats it as both its input
// relation and its main input.
PlanStage warehouse_sink_stage(const NativeNodeArgs& args, std::string_view kind, Json settings,
                               const std::string& relation) {
  PlanStage stage = args.common;
  // The work is described by the native settings, so any SQL copied from the common fields is
  // dropped.
  stage.sql.clear();
  stage.native = NativeStage{std::string(kind), JsonValue(std::move(settings))};
  stage.input_relation = relation;
  stage.main_input = relation;
  stage.sink.emplace().mode = prop_non_empty_text(args.props, "mode");
  return stage;
}

// Counterpart of warehouse_sink_stage for sources: it clears any input relation copied from the
// common fields and leaves the main input and sink fields as the caller set them.
PlanStage warehouse_source_stage(const NativeNodeArgs& args, std::string_view kind, Json settings) {
  PlanStage stage = args.common;
  stage.sql.clear();
  stage.native = NativeStage{std::string(kind), JsonValue(std::move(settings))};
  stage.input_relation.reset();
  return stage;
}

// Starting from an explicit array makes an empty list come out as [] and not as null, so a sink
// without upsert keys still stores an array.
Json warehouse_string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

// The order of the checks decides which error a node with several gaps reports: input relation,
// account, authentication, database, table, endpoint, upsert keys, then write mode. Moving a check
// changes the message users see first.
Result<PlanStage> compile_snowflake_sink(const NativeNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> relation = main_input_relation(args.inputs);
  if (!relation) return config_error(missing_main_input_error(args.node));
  TRY_ASSIGN(std::string account, snowflake_account(args, "account required (e.g. 'xy12345.us-east-1')"));
  TRY_ASSIGN(Json auth, snowflake_auth(args, "pat (Personal Access Token) required for PAT auth"));
  std::optional<std::string> database = prop_non_empty_text(props, "database");
  if (!database) return warehouse_refusal(args, "database required");
  std::optional<std::string> table = warehouse_non_empty(warehouse_first_text(props, "tableName", "table"));
  if (!table) return warehouse_refusal(args, "tableName required");
  TRY_ASSIGN(std::optional<std::string> endpoint, warehouse_endpoint(args));
  TRY_ASSIGN(std::vector<std::string> conflict_columns, upsert_conflict_columns(props, args.component_id));
  // Runs after the keys have been read for the settings and reads them again itself, so it can be
  // called without passing them in.
  TRY_ASSIGN(bool overwrite, snowflake_overwrite(args));
  Json s = Json::object();
  s["relation"] = *relation;
  s["account"] = account;
  s["database"] = *database;
  s["table"] = *table;
  s["conflict_columns"] = warehouse_string_array(conflict_columns);
  s["delete_value"] = upsert_delete_value(props);
  s["endpoint"] = warehouse_optional(endpoint);
  s["auth"] = std::move(auth);
  // Schema, warehouse and role are optional: an empty or absent one is stored as null and does not
  // stop the compile.
  s["schema"] = warehouse_optional(prop_non_empty_text(props, "schema"));
  s["warehouse"] = warehouse_optional(prop_non_empty_text(props, "warehouse"));
  s["role"] = warehouse_optional(prop_non_empty_text(props, "role"));
  s["delete_column"] = warehouse_optional(upsert_delete_column(props));
  s["batch_size"] = warehouse_count_or(props, "batchSize", 1000);
  s["overwrite"] = overwrite;
  return warehouse_sink_stage(args, kSnowflakeSinkKind, std::move(s), *relation);
}

// The query comes either from the node or from a table name. Account and authentication are
// checked before that choice, so their errors come first.
Result<PlanStage> compile_snowflake_source(const NativeNodeArgs& args) {
  const Json& props = args.props;
  TRY_ASSIGN(std::string account, snowflake_account(args, "account required"));
  TRY_ASSIGN(Json auth, snowflake_auth(args, "pat required for PAT auth"));
  std::optional<std::string> database = prop_non_empty_text(props, "database");
  std::optional<std::string> schema = prop_non_empty_text(props, "schema");
  // A query of the node's own wins over the table settings, and a blank one counts as absent. With
  // database DB, table T and no schema, the generated text is SELECT * FROM "DB"."PUBLIC"."T". The
  // table form needs a database, while a written query does not.
  std::string query;
  if (std::optional<std::string> q = prop_non_blank_text(props, "query")) {
    query = *q;
  } else if (std::optional<std::string> table = prop_non_empty_text(props, "tableName"); table && database) {
    // Names are quoted with inner quotes doubled: a name holding a quote stays one name.
    query = fmt::format("SELECT * FROM {}.{}.{}", quote_ident(*database), quote_ident(schema.value_or("PUBLIC")),
                        quote_ident(*table));
  } else {
    return warehouse_refusal(args, "query or (database+schema+tableName) required");
  }
  TRY_ASSIGN(std::optional<std::string> endpoint, warehouse_endpoint(args));
  Json s = Json::object();
  // Sources are identified by their node id in the settings, where the sinks carry the name of the
  // relation they read.
  s["node_id"] = args.node.id;
  s["account"] = account;
  s["query"] = query;
  s["endpoint"] = warehouse_optional(endpoint);
  s["auth"] = std::move(auth);
  s["database"] = warehouse_optional(database);
  // The PUBLIC default goes only into the generated query; when the node names no schema, this
  // setting stays null.
  s["schema"] = warehouse_optional(schema);
  s["warehouse"] = warehouse_optional(prop_non_empty_text(props, "warehouse"));
  s["role"] = warehouse_optional(prop_non_empty_text(props, "role"));
  return warehouse_source_stage(args, kSnowflakeSourceKind, std::move(s));
}

// Works like the Snowflake sink, with a workspace, token and warehouse id in place of the account
// and authentication record. Each of the three is required, and each is refused separately so that
// the message names the missing one.
Result<PlanStage> compile_databricks_sink(const NativeNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> relation = main_input_relation(args.inputs);
  if (!relation) return config_error(missing_main_input_error(args.node));
  std::optional<std::string> workspace = prop_non_empty_text(props, "workspace");
  if (!workspace) return warehouse_refusal(args, "workspace required (e.g. dbc-a1b2c3d4-e5f6.cloud.databricks.com)");
  std::optional<std::string> pat = prop_non_empty_text(props, "pat");
  if (!pat) return warehouse_refusal(args, "pat (Personal Access Token) required");
  std::optional<std::string> warehouse_id = prop_non_empty_text(props, "warehouseId");
  if (!warehouse_id) return warehouse_refusal(args, "warehouseId required");
  std::optional<std::string> table = warehouse_non_empty(warehouse_first_text(props, "tableName", "table"));
  if (!table) return warehouse_refusal(args, "tableName required");
  TRY_ASSIGN(std::optional<std::string> endpoint, warehouse_endpoint(args));
  TRY_ASSIGN(std::vector<std::string> conflict_columns, upsert_conflict_columns(props, args.component_id));
  // Overwrite and truncate empty the table before the rows go in; every other mode appends.
  const std::optional<std::string> mode = json_get_string(props, "mode");
  // An absent mode compares unequal to both words, so it gives false without a separate check. The
  // comparison is exact and respects case.
  const bool truncate = mode == "overwrite" || mode == "truncate";
  Json s = Json::object();
  s["relation"] = *relation;
  s["workspace"] = *workspace;
  s["pat"] = *pat;
  s["warehouse_id"] = *warehouse_id;
  s["table"] = *table;
  s["conflict_columns"] = warehouse_string_array(conflict_columns);
  s["delete_value"] = upsert_delete_value(props);
  s["endpoint"] = warehouse_optional(endpoint);
  s["catalog"] = warehouse_optional(prop_non_empty_text(props, "catalog"));
  s["schema"] = warehouse_optional(prop_non_empty_text(props, "schema"));
  s["delete_column"] = warehouse_optional(upsert_delete_column(props));
  s["batch_size"] = warehouse_count_or(props, "batchSize", 1000);
  s["wait_timeout_seconds"] = databricks_wait_seconds(props);
  s["truncate"] = truncate;
  return warehouse_sink_stage(args, kDatabricksSinkKind, std::move(s), *relation);
}

// Builds its query the same way as the Snowflake source, but a table name alone is enough here:
// schema and catalog are optional parts of the name.
Result<PlanStage> compile_databricks_source(const NativeNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> workspace = prop_non_empty_text(props, "workspace");
  if (!workspace) return warehouse_refusal(args, "workspace required");
  std::optional<std::string> pat = prop_non_empty_text(props, "pat");
  if (!pat) return warehouse_refusal(args, "pat required");
  std::optional<std::string> warehouse_id = prop_non_empty_text(props, "warehouseId");
  if (!warehouse_id) return warehouse_refusal(args, "warehouseId required");
  std::optional<std::string> catalog = prop_non_empty_text(props, "catalog");
  std::optional<std::string> schema = prop_non_empty_text(props, "schema");
  std::string query;
  if (std::optional<std::string> q = prop_non_blank_text(props, "query")) {
    query = *q;
  } else if (std::optional<std::string> table = prop_non_empty_text(props, "tableName")) {
    // A catalog without a schema is not part of the name; it still travels as "catalog".
    std::string name = quote_ident_backtick(*table);
    // Each part is put in front of what is already there, so the schema has to be added before the
    // catalog. Table t, schema s and catalog c give c.s.t with each part quoted on its own; table
    // t with only catalog c gives just t.
    if (schema) name = quote_ident_backtick(*schema) + "." + name;
    if (schema && catalog) name = quote_ident_backtick(*catalog) + "." + name;
    query = "SELECT * FROM " + name;
  } else {
    return warehouse_refusal(args, "query or (catalog+schema+tableName) required");
  }
  TRY_ASSIGN(std::optional<std::string> endpoint, warehouse_endpoint(args));
  Json s = Json::object();
  s["node_id"] = args.node.id;
  s["workspace"] = *workspace;
  s["pat"] = *pat;
  s["warehouse_id"] = *warehouse_id;
  s["query"] = query;
  s["endpoint"] = warehouse_optional(endpoint);
  // Stored even when the node wrote its own query, so the stage still receives the catalog and
  // schema as separate settings.
  s["catalog"] = warehouse_optional(catalog);
  s["schema"] = warehouse_optional(schema);
  s["wait_timeout_seconds"] = databricks_wait_seconds(props);
  return warehouse_source_stage(args, kDatabricksSourceKind, std::move(s));
}

// ---- Delta ----

// ---- ADBC and GizmoSQL ----

std::unexpected<EngineError> adbc_refusal(const NativeNodeArgs& args, std::string_view message) {
  // Unlike warehouse_refusal, this adds no component id to the message, so callers format it in
  // themselves. The GizmoSQL functions use it too.
  return config_error(compile_error_text(args.node, args.component_id, message));
}

// The first key, or the second only when the first is absent (a first key present but empty
// is not replaced).
std::optional<std::string> adbc_first_text(const Json& props, std::string_view first, std::string_view second) {
  // Same rule as warehouse_first_text: a driver of "" hides a filled driverPath, and adbc_driver
  // then refuses the node.
  if (auto v = json_get_string(props, first)) return v;
  return json_get_string(props, second);
}

// "options" (a list of {key, value}: keys trimmed, elements without a key skipped, values as
// written), then ("uri", uri) when "uri" is set: the database options in the order the driver
// gets them.
Json adbc_options(const Json& props) {
  // The result is an array of two-element arrays, not an object, which keeps the order and allows
  // a key to appear twice. It is [] when nothing is set.
  Json out = Json::array();
  if (auto it = props.find("options"); it != props.end() && it->is_array()) {
    for (const Json& element : *it) {
      if (!element.is_object()) continue;
      auto k = element.find("key");
      // Only the key is trimmed: key " k " with value " v " becomes ["k", " v "]. The trimmed view
      // is copied into a string of its own, and a key that is missing, not text or only blanks
      // ends up empty and is skipped below.
      std::string key = k != element.end() && k->is_string() ? std::string(trim_view(k->get_ref<const std::string&>())) : "";
      if (key.empty()) continue;
      auto v = element.find("value");
      // An option without a value is kept and passed on with empty text; only a missing key drops
      // it.
      std::string value = v != element.end() && v->is_string() ? v->get<std::string>() : "";
      out.push_back(Json::array({std::move(key), std::move(value)}));
    }
  }
  // Added last and without looking for an earlier "uri" among the options, so both entries are
  // present when both were given.
  if (auto uri = json_get_string(props, "uri"); uri && !uri->empty()) out.push_back(Json::array({"uri", *uri}));
  return out;
}

// Unlike warehouse_optional, empty text also becomes null, so callers may pass the raw property
// without filtering it first.
Json adbc_text_or_null(const std::optional<std::string>& t) { return t && !t->empty() ? Json(*t) : Json(nullptr); }

Result<std::string> adbc_driver(const NativeNodeArgs& args) {
  std::optional<std::string> driver = adbc_first_text(args.props, "driver", "driverPath");
  if (!driver || driver->empty())
    return adbc_refusal(args, fmt::format("{}: driver (path or name) required", args.component_id));
  return *driver;
}

// Needs a driver and a written query; there is no table form that would generate one.
Result<PlanStage> compile_adbc_source(const NativeNodeArgs& args) {
  const Json& props = args.props;
  TRY_ASSIGN(std::string driver, adbc_driver(args));
  std::optional<std::string> query = prop_non_blank_text(props, "query");
  if (!query) return adbc_refusal(args, fmt::format("{}: query required", args.component_id));
  auto reads = args.consumer_counts.find(args.node.id);
  // A node missing from the counts is treated like one with 0 or 1 consumers and gives true. From
  // 2 consumers on, the flag is false.
  const bool single_reader = reads == args.consumer_counts.end() || reads->second < 2;
  Json settings{{"node_id", args.node.id},
                {"driver", driver},
                {"options", adbc_options(props)},
                {"query", *query},
                {"entrypoint", adbc_text_or_null(json_get_string(props, "entrypoint"))},
                {"single_reader", single_reader}};
  PlanStage stage = args.common;
  stage.sql.clear();
  stage.input_relation.reset();
  stage.native = NativeStage{std::string(kAdbcSourceKind), JsonValue(std::move(settings))};
  return stage;
}

Result<PlanStage> compile_adbc_sink(const NativeNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> upstream = main_input_relation(args.inputs);
  if (!upstream) return config_error(missing_main_input_error(args.node));
  TRY_ASSIGN(std::string driver, adbc_driver(args));
  std::optional<std::string> table = adbc_first_text(props, "tableName", "table");
  if (!table || table->empty()) return adbc_refusal(args, fmt::format("{}: tableName required", args.component_id));
  // "writeMode" wins over "mode" whenever it is present, even when empty. Both "overwrite" and
  // "replace" are stored as "overwrite", and an absent mode is stored as "append".
  const std::string mode = adbc_first_text(props, "writeMode", "mode").value_or("");
  // Refused before any settings are built; otherwise the mapping below would turn an upsert into a
  // plain append.
  if (mode == "upsert")
    return adbc_refusal(args, fmt::format("{}: upsert is not supported for ADBC ingest; use writeMode append or overwrite",
                                          args.component_id));
  Json settings{{"relation", *upstream},
                {"driver", driver},
                {"options", adbc_options(props)},
                {"table", *table},
                {"write_mode", mode == "overwrite" || mode == "replace" ? "overwrite" : "append"},
                {"entrypoint", adbc_text_or_null(json_get_string(props, "entrypoint"))},
                {"schema", adbc_text_or_null(json_get_string(props, "schema"))},
                {"catalog", adbc_text_or_null(json_get_string(props, "catalog"))}};
  PlanStage stage = args.common;
  stage.sql.clear();
  stage.native = NativeStage{std::string(kAdbcSinkKind), JsonValue(std::move(settings))};
  stage.input_relation = *upstream;
  stage.main_input = *upstream;
  // Creates the sink record with its default fields, which marks the stage as having one. The
  // write mode travels in the settings instead.
  stage.sink.emplace();
  return stage;
}

// The connection settings both GizmoSQL branches store: host (required), port (31337 unless a
// valid one is given), user name and password (empty when absent), and the two TLS flags.
Result<Json> gizmosql_connection(const NativeNodeArgs& args) {
  // Returns only the shared connection keys, which the source and the sink then copy into their
  // own settings. Only the host can cause a refusal here.
  const Json& props = args.props;
  std::optional<std::string> host = prop_non_empty_text(props, "host");
  if (!host) return adbc_refusal(args, fmt::format("{}: host required", args.component_id));
  return Json{{"host", *host},
              {"port", prop_port(props, "port").value_or(31337)},
              {"username", json_get_string(props, "username").value_or("")},
              {"password", json_get_string(props, "password").value_or("")},
              {"tls", prop_bool(props, "tls", false)},
              {"tls_skip_verify", prop_bool(props, "tlsSkipVerify", false)}};
}

Result<PlanStage> compile_gizmosql_source(const NativeNodeArgs& args) {
  TRY_ASSIGN(Json conn, gizmosql_connection(args));
  std::optional<std::string> query = prop_non_blank_text(args.props, "query");
  if (!query) return adbc_refusal(args, fmt::format("{}: query required", args.component_id));
  auto reads = args.consumer_counts.find(args.node.id);
  Json settings{{"node_id", args.node.id}};
  // `conn` has to be a named object that outlives the loop, because items() only refers to it. Its
  // keys do not include "node_id", so the entry set above is kept.
  for (auto& [key, value] : conn.items()) settings[key] = value;
  settings["query"] = *query;
  settings["single_reader"] = reads == args.consumer_counts.end() || reads->second < 2;
  PlanStage stage = args.common;
  stage.sql.clear();
  stage.input_relation.reset();
  stage.native = NativeStage{std::string(kGizmoSqlSourceKind), JsonValue(std::move(settings))};
  return stage;
}

Result<PlanStage> compile_gizmosql_sink(const NativeNodeArgs& args) {
  // The missing input is reported before any connection problem, as in the other sinks of this
  // group.
  std::optional<std::string> upstream = main_input_relation(args.inputs);
  if (!upstream) return config_error(missing_main_input_error(args.node));
  TRY_ASSIGN(Json conn, gizmosql_connection(args));
  std::optional<std::string> table = prop_non_empty_text(args.props, "table");
  if (!table) return adbc_refusal(args, fmt::format("{}: table required", args.component_id));
  Json settings{{"relation", *upstream}};
  // Copies the connection keys between "relation" and the table settings; none of them has the
  // same name as a key set here, so the order does not change any value.
  for (auto& [key, value] : conn.items()) settings[key] = value;
  settings["table"] = *table;
  // As written, without trimming or case folding: only "overwrite" and "create" replace.
  settings["mode"] = prop_non_empty_text(args.props, "mode").value_or("append");
  PlanStage stage = args.common;
  stage.sql.clear();
  stage.native = NativeStage{std::string(kGizmoSqlSinkKind), JsonValue(std::move(settings))};
  stage.input_relation = *upstream;
  stage.main_input = *upstream;
  stage.sink.emplace();
  return stage;
}

// ---- Cassandra and ScyllaDB ----

// ---- Dispatch ----

struct DriverCompileEntry {
  // A view without its own storage: the table below fills it from string literals, which live as
  // long as the program.
  std::string_view id;
  DriverCompileFn compile;  // null: owned, not compiled in this build yet
};

// The one list behind both predicates and the dispatch, so a connector is added or enabled by
// editing its row here. A compile function has to be declared above this point to be named in it.
constexpr DriverCompileEntry kDriverConnectors[] = {
    // SQL Server and Synapse
    {"snk.sqlserver", nullptr},
    {"snk.synapse", nullptr},
    {"src.sqlserver", nullptr},
    {"src.synapse", nullptr},

    // Oracle
    {"snk.oracle", nullptr},
    {"src.oracle", nullptr},

    // Snowflake and Databricks
    {"snk.snowflake", compile_snowflake_sink},
    {"src.snowflake", compile_snowflake_source},
    {"snk.databricks", compile_databricks_sink},
    {"src.databricks", compile_databricks_source},

    // Delta
    {"snk.delta", nullptr},

    // ADBC and GizmoSQL
    {"src.adbc", compile_adbc_source},
    {"snk.adbc", compile_adbc_sink},
    {"src.gizmosql", compile_gizmosql_source},
    {"snk.gizmosql", compile_gizmosql_sink},

    // Cassandra and ScyllaDB
    {"snk.cassandra", nullptr},
    {"snk.scylla", nullptr},
    {"src.cassandra", nullptr},
    {"src.scylla", nullptr},
};

// Compares whole ids exactly, so "snk.Snowflake" is not found. The returned pointer refers to the
// constant table and stays valid for the whole run; null means the id is not listed.
const DriverCompileEntry* driver_entry(std::string_view id) {
  for (const DriverCompileEntry& entry : kDriverConnectors)
    if (entry.id == id) return &entry;
  return nullptr;
}

}  // namespace

// Tells whether the id belongs to this group, not whether it can be compiled: "snk.oracle" gives
// true here but false from database_driver_compiles.
bool is_database_driver_connector(std::string_view component_id) { return driver_entry(component_id) != nullptr; }

// The null entry is tested before its function pointer is read, so an unlisted id simply gives
// false.
bool database_driver_compiles(std::string_view component_id) {
  const DriverCompileEntry* entry = driver_entry(component_id);
  return entry != nullptr && entry->compile != nullptr;
}

// An unlisted id and a listed one without a function give the same unsupported error, which
// differs in kind from the configuration errors raised for bad properties. Both tests must come
// before the call, since calling through a null function pointer is undefined behaviour.
Result<PlanStage> compile_database_driver_connector(const NativeNodeArgs& args) {
  const DriverCompileEntry* entry = driver_entry(args.component_id);
  if (entry == nullptr || entry->compile == nullptr)
    return std::unexpected(EngineError::unsupported(
        fmt::format("{} is not available in this build yet", args.component_id)));
  return entry->compile(args);
}

}  // namespace sorbel
