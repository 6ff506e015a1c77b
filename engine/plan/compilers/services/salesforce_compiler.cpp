// The Salesforce stages (the Collections sink, the Bulk API 2.0 sink and query) and the DHIS2
// sink.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/doc/doc_writer.h"
#include "engine/doc/node_props.h"
#include "engine/base/reach/value_guard.h"
#include "engine/plan/compilers/services/service_connector_internal.h"
#include "engine/readers/host_reach.h"
#include "engine/readers/http_options.h"
#include "engine/doc/select_spellings.h"

namespace sorbel {

namespace {

// Seconds as the stages' milliseconds; a count that large is no real interval.
std::uint64_t sf_seconds_as_ms(std::uint64_t seconds) {
  // The cap comes before the multiplication so the product cannot wrap. 2^40 seconds gives about
  // 1.1e15 ms, well inside 64 bits, while an uncapped count near the top of the range would
  // overflow into an arbitrary, perhaps tiny, interval. Ordinary values are just scaled: 5 becomes
  // 5000.
  constexpr std::uint64_t kMaxSeconds = std::uint64_t{1} << 40;
  return std::min(seconds, kMaxSeconds) * 1000;
}

// The org's address and credentials, read alike by the three Salesforce stages. In
// client-credentials mode neither the instance URL nor the access token is required (the
// token answer may name the instance); with a bearer token both are.
struct SfConnection {
  // Held without trailing slashes. It can be empty only in client-credentials mode, since the
  // bearer path refuses an empty one.
  std::string instance_url;
  // Empty text, not null, when no token is given, which can happen only when oauth is set.
  std::string access_token;
  Json oauth;  // null, or the token request's settings
};

// Client credentials are looked at first and decide the mode. When they are present the function
// returns before the instance and token checks, so those two refusals belong to bearer mode alone.
// Both modes declare the org's host here, naming the property that holds the secret sent to it.
Result<SfConnection> sf_connection(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  // Two layers to unwrap: the outer result fails when the credentials can't be read, and the inner
  // optional is empty when the node doesn't use client credentials, which leads to the bearer
  // path.
  auto oauth = oauth_client_credentials(props, true);
  if (!oauth) return service_refusal(args, oauth.error());
  // Each trailing slash is dropped, not just one. A value made only of slashes therefore ends up
  // empty, and bearer mode refuses it as missing.
  std::string instance = json_get_string(props, "instanceUrl").value_or("");
  while (instance.ends_with('/')) instance.pop_back();
  std::optional<std::string> token = prop_non_empty_text(props, "accessToken");
  // A token given next to client credentials is still carried, so a stage can receive both
  // access_token and oauth.
  SfConnection connection{instance, token.value_or(""), nullptr};
  if (*oauth) {
    const OAuthClientSpec& spec = **oauth;
    connection.oauth = Json{{"token_url", spec.token_url},
                            {"client_id", spec.client_id},
                            {"client_secret", spec.client_secret},
                            {"scope", service_text_or_null(spec.scope)}};
    // The token bought with the client secret goes to the org; without an instance URL the
    // token's answer names the org, which no compiler can know.
    declare_url_host(instance, "instanceUrl", "clientSecret");
    return connection;
  }
  // From here on the node is in bearer mode, where no token answer can supply the address.
  if (instance.empty())
    return service_refusal(
        args, fmt::format("{}: instanceUrl required (e.g. https://yourorg.my.salesforce.com)", args.component_id));
  if (!token)
    return service_refusal(args,
                           fmt::format("{}: accessToken required (Bearer OAuth token; use ${{ENV:SF_TOKEN}}), or set "
                                       "Auth mode to OAuth Client Credentials",
                                       args.component_id));
  // Reached only once both values are known to be present, so a bearer node refused above declares
  // no host.
  declare_url_host(instance, "instanceUrl", "accessToken");
  return connection;
}

// Reads "object", with "sobject" as the other accepted name. Absent and empty are refused alike,
// so callers can use the result without checking it.
Result<std::string> sf_object(const ServiceNodeArgs& args) {
  std::optional<std::string> object = service_text_else(args.props, "object", "sobject");
  if (!object || object->empty())
    return service_refusal(args, fmt::format("{}: object required (e.g. Account)", args.component_id));
  return *object;
}

// "externalIdField" when not empty; an upsert needs it.
Result<std::optional<std::string>> sf_external_id_field(const ServiceNodeArgs& args, std::string_view operation) {
  // Read for every operation, not just upsert: an insert or update with the field set still passes
  // it on, and without it the setting becomes null.
  std::optional<std::string> field = prop_non_empty_text(args.props, "externalIdField");
  if (operation == "upsert" && !field)
    return service_refusal(args,
                           fmt::format("{}: externalIdField required when operation = upsert", args.component_id));
  return field;
}

std::string sf_api_version(const Json& props) { return prop_non_empty_text_or(props, "apiVersion", "v60.0"); }
std::string sf_id_field(const Json& props) { return prop_non_empty_text_or(props, "idField", "Id"); }

// "operation" (`fallback` when absent) as the one of `choices` the field's spelling reads it as
// (select_spelling: any letter case, so "Insert" and "harddelete" are "insert" and "hardDelete");
// anything else is refused with the choices.
Result<std::string> sf_operation(const ServiceNodeArgs& args, std::string_view fallback,
                                 std::initializer_list<std::string_view> choices) {
  // The fallback goes through the same matching as a written value, so it has to be one of the
  // caller's choices or a node without "operation" would be refused.
  const std::string written = json_get_string(args.props, "operation").value_or(std::string(fallback));
  const std::vector<std::string> words(choices.begin(), choices.end());
  // What comes back is the listed spelling, not the written one. Callers depend on that when they
  // compare with "upsert" exactly.
  if (auto choice = select_choice(args.component_id, "operation", written, words)) return *choice;
  // Used only in the refusal, which quotes the word as the field's spelling reads it.
  const std::string operation = spelled_as(select_spelling(args.component_id, "operation"), written);
  // Builds the list for the message with a bar between words, such as "query|queryAll"; the first
  // word gets no bar because the text is still empty.
  std::string listed;
  for (std::string_view choice : choices) listed += (listed.empty() ? "" : "|") + std::string(choice);
  return service_refusal(
      args, fmt::format("{}: operation must be {} (got '{}')", args.component_id, listed, operation));
}

// "resultsPath", the folder the write stages put their success and error files in (names made
// of the object, the operation and the time, sanitize_path_segment'd), declared as written
// whole; null when not given.
Json sf_results_folder(const Json& props) {
  const std::optional<std::string> folder = prop_non_empty_text(props, "resultsPath");
  // Declared at compile time, and only when a folder is set, so a node without one claims no write
  // access to a path.
  if (folder) declare_path(*folder, ReachAccess::Write, ReachShape::Folder, "resultsPath");
  return service_text_or_null(folder);
}

// The fields both write stages start with, in their order: the relation, the org, the object,
// the operation and the fields that name the records.
Json sf_write_settings(const ServiceNodeArgs& args, const std::string& relation, const SfConnection& connection,
                       const std::string& object, const std::string& operation,
                       const std::optional<std::string>& external_id) {
  // Each element is a pair headed by a string, which is what makes nlohmann build an object here
  // rather than an array. Callers add their own keys to it afterwards.
  return Json{{"relation", relation},
              {"instance_url", connection.instance_url},
              {"api_version", sf_api_version(args.props)},
              {"access_token", connection.access_token},
              {"object", object},
              {"operation", operation},
              {"id_field", sf_id_field(args.props)},
              {"external_id_field", service_text_or_null(external_id)}};
}

}  // namespace

// Each TRY_ASSIGN leaves with the refusal at once, so the first problem found is the one reported.
// The operation must be resolved before the external id, whose requirement depends on it.
Result<PlanStage> compile_salesforce_sink(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  TRY_ASSIGN(const std::string relation, required_main_input(args));
  TRY_ASSIGN(SfConnection connection, sf_connection(args));
  TRY_ASSIGN(std::string object, sf_object(args));
  // "hardDelete" is left out on purpose of this list, so it is refused here; the bulk sink accepts
  // it.
  TRY_ASSIGN(const std::string operation, sf_operation(args, "insert", {"insert", "update", "upsert", "delete"}));
  TRY_ASSIGN(std::optional<std::string> external_id, sf_external_id_field(args, operation));
  // Made for upsert alone, the operation that needs an external id field. The bulk sink makes the
  // same declaration, so keep the two in step.
  if (operation == "upsert") declare_unguarded(kPeerKeyRule);
  // Refused rather than compiled to the Collections stage, which would run a different API from
  // the one the node asks for.
  if (json_get_string(props, "api").value_or("collections") == "bulk")
    return service_refusal(args,
                           fmt::format("{}: api='bulk' is no longer a mode of this node - use the Salesforce Bulk "
                                       "sink (snk.salesforce.bulk) for Bulk API 2.0, or 'collections' (<=200 "
                                       "records/request) here. See docs/salesforce-sink/IMPLEMENTATION.md.",
                                       args.component_id));
  // Larger sizes are lowered to 200, the Collections API's limit per request, not refused: 500
  // becomes 200, while 50 stays 50.
  const std::uint64_t batch = std::min<std::uint64_t>(service_count(props, "batchSize", 200), 200);
  Json settings = sf_write_settings(args, relation, connection, object, operation, external_id);
  settings["oauth"] = connection.oauth;
  settings["results_path"] = sf_results_folder(props);
  settings["batch_size"] = batch;
  // Off by default, so good records in a request can be saved although others in it fail.
  settings["all_or_none"] = prop_bool(props, "allOrNone", false);
  settings["fail_on_error"] = prop_bool(props, "failOnError", true);
  return native_sink_stage(args.common, kSalesforceSinkKind, std::move(settings), relation);
}

// Shares the connection, object and operation steps with the Collections sink, but has no batch
// size or all-or-none setting; it takes a poll interval and a timeout instead.
Result<PlanStage> compile_salesforce_bulk_sink(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  TRY_ASSIGN(const std::string relation, required_main_input(args));
  TRY_ASSIGN(SfConnection connection, sf_connection(args));
  TRY_ASSIGN(std::string object, sf_object(args));
  TRY_ASSIGN(const std::string operation,
             sf_operation(args, "insert", {"insert", "update", "upsert", "delete", "hardDelete"}));
  TRY_ASSIGN(std::optional<std::string> external_id, sf_external_id_field(args, operation));
  if (operation == "upsert") declare_unguarded(kPeerKeyRule);
  Json settings = sf_write_settings(args, relation, connection, object, operation, external_id);
  settings["assignment_rule_id"] = service_text_or_null(prop_non_empty_text(props, "assignmentRuleId"));
  settings["oauth"] = connection.oauth;
  settings["results_path"] = sf_results_folder(props);
  // Both properties are in seconds and both settings in milliseconds: the defaults of 5 and 3600
  // become 5000 and 3600000.
  settings["poll_interval_ms"] = sf_seconds_as_ms(service_count(props, "pollIntervalSecs", 5));
  settings["timeout_ms"] = sf_seconds_as_ms(service_count(props, "timeoutSecs", 3600));
  settings["fail_on_error"] = prop_bool(props, "failOnError", true);
  return native_sink_stage(args.common, kSalesforceBulkSinkKind, std::move(settings), relation);
}

// A source, so it needs no upstream relation and ends in native_stage instead of
// native_sink_stage.
Result<PlanStage> compile_salesforce_bulk_query(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  TRY_ASSIGN(SfConnection connection, sf_connection(args));
  // Trimming serves only the blank test; the query goes to the stage as it was read.
  std::optional<std::string> query = service_text_else(props, "query", "soql");
  if (!query || trim_view(*query).empty())
    return service_refusal(
        args, fmt::format("{}: query required (a SOQL SELECT, e.g. SELECT Id, Name FROM Account)", args.component_id));
  // In Salesforce, queryAll also returns deleted and archived records, so the default leaves them
  // out.
  TRY_ASSIGN(const std::string operation, sf_operation(args, "query", {"query", "queryAll"}));
  // Zero, the default, stands for no limit and is sent as null; 500 is sent as 500.
  const std::uint64_t max_records = service_count(props, "maxRecords", 0);
  // Null means the node has no schema. A schema without columns gives an empty array, whereas the
  // REST source sends null for both.
  Json columns = nullptr;
  if (args.node.data.schema) {
    columns = Json::array();
    for (const Column& column : *args.node.data.schema)
      columns.push_back(Json{{"name", column.name}, {"type", column_type_name(column.type)}});
  }
  Json settings{{"max_records", max_records == 0 ? Json(nullptr) : Json(max_records)},
                {"node_id", args.node.id},
                {"instance_url", connection.instance_url},
                {"api_version", sf_api_version(props)},
                {"access_token", connection.access_token},
                {"query", *query},
                {"operation", operation},
                {"oauth", connection.oauth},
                {"columns", std::move(columns)},
                {"poll_interval_ms", sf_seconds_as_ms(service_count(props, "pollIntervalSecs", 5))},
                {"timeout_ms", sf_seconds_as_ms(service_count(props, "timeoutSecs", 3600))}};
  return native_stage(args.common, kSalesforceBulkQueryKind, std::move(settings));
}

// Takes the import endpoint whole from "url" and appends nothing to it. The header comes from the
// shared HTTP auth options, not from the Salesforce connection.
Result<PlanStage> compile_dhis2_sink(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> relation = main_input_relation(args.inputs);
  if (!relation) return service_refusal(args, "snk.dhis2 needs an upstream input");
  std::optional<std::string> url = prop_non_empty_text(props, "url");
  if (!url)
    return service_refusal(args,
                           "snk.dhis2: set url to the import endpoint, e.g. https://<host>/api/dataValueSets or "
                           "https://<host>/api/tracker");
  // Authentication is optional: without it the host is declared with no credential and auth_header
  // is null.
  std::optional<HttpHeaderPair> auth = http_auth_header(props);
  declare_url_host(*url, "url", auth ? "authToken" : "");
  // Compared exactly, unlike the Salesforce operations, so "Tracker" is refused.
  const std::string import_type = json_get_string(props, "importType").value_or("aggregate");
  if (import_type != "aggregate" && import_type != "tracker")
    return service_refusal(
        args, fmt::format("snk.dhis2: importType must be 'aggregate' or 'tracker', got '{}'", import_type));
  // Checked only for tracker imports. An aggregate import still carries the value, "events" by
  // default, in its settings.
  const std::string tracker_resource = json_get_string(props, "trackerResource").value_or("events");
  if (import_type == "tracker" &&
      !one_of(tracker_resource, {"trackedEntities", "events", "enrollments", "relationships"}))
    return service_refusal(args, fmt::format("snk.dhis2: trackerResource must be one of trackedEntities / events / "
                                             "enrollments / relationships, got '{}'",
                                             tracker_resource));
  // importStrategy and atomicMode are passed on as written, without a check against a list, unlike
  // the two fields above.
  Json settings{{"relation", *relation},
                {"url", *url},
                {"import_type", import_type},
                {"tracker_resource", tracker_resource},
                {"import_strategy", prop_non_empty_text_or(props, "importStrategy", "CREATE_AND_UPDATE")},
                {"atomic_mode", prop_non_empty_text_or(props, "atomicMode", "ALL")},
                {"auth_header", auth ? Json::array({auth->first, auth->second}) : Json(nullptr)},
                {"chunk_size", service_count(props, "chunkSize", 1000)},
                {"dry_run", prop_bool(props, "dryRun", false)},
                {"fail_on_conflict", prop_bool(props, "failOnConflict", true)}};
  return native_sink_stage(args.common, kDhis2SinkKind, std::move(settings), *relation);
}

}  // namespace sorbel
