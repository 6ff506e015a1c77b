#include "engine/connectors/services/dhis2/sink.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/url/userinfo.h"
#include "engine/connectors/services/service_http.h"
#include "engine/base/url/percent_encoding.h"
#include "engine/doc/node_props.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace {

// How many problems the stage's report lists before it counts the rest.
constexpr std::size_t kDhis2ShownProblems = 10;

struct Dhis2Settings {
  std::string relation;
  std::string url;
  bool tracker = false;
  std::string tracker_resource;
  std::string import_strategy;
  std::string atomic_mode;
  std::optional<std::pair<std::string, std::string>> auth_header;
  std::uint64_t chunk_size = 1000;
  bool dry_run = false;
  bool fail_on_conflict = true;
};

std::string dhis2_text(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* dhis2_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool dhis2_flag(const Json& settings, std::string_view key, bool fallback) {
  const Json* member = dhis2_member(settings, key);
  return member != nullptr && member->is_boolean() ? member->get<bool>() : fallback;
}

Dhis2Settings dhis2_settings(const Json& settings) {
  Dhis2Settings s;
  s.relation = dhis2_text(settings, "relation");
  s.url = dhis2_text(settings, "url");
  s.tracker = dhis2_text(settings, "import_type") == "tracker";
  s.tracker_resource = dhis2_text(settings, "tracker_resource");
  if (s.tracker_resource.empty()) s.tracker_resource = "events";
  s.import_strategy = dhis2_text(settings, "import_strategy");
  if (s.import_strategy.empty()) s.import_strategy = "CREATE_AND_UPDATE";
  s.atomic_mode = dhis2_text(settings, "atomic_mode");
  if (s.atomic_mode.empty()) s.atomic_mode = "ALL";
  if (const Json* auth = dhis2_member(settings, "auth_header");
      auth != nullptr && auth->is_array() && auth->size() == 2 && (*auth)[0].is_string() && (*auth)[1].is_string())
    s.auth_header.emplace((*auth)[0].get<std::string>(), (*auth)[1].get<std::string>());
  if (std::optional<std::uint64_t> chunk = value_as_u64(find_prop(settings, "chunk_size")))
    s.chunk_size = std::max<std::uint64_t>(1, *chunk);
  s.dry_run = dhis2_flag(settings, "dry_run", false);
  s.fail_on_conflict = dhis2_flag(settings, "fail_on_conflict", true);
  return s;
}

// A count of an import summary: a JSON integer, else 0.
std::int64_t dhis2_count(const Json* counts, std::string_view key) {
  const Json* value = counts == nullptr ? nullptr : dhis2_member(*counts, key);
  if (value == nullptr || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(), INT64_MAX));
  return value->get<std::int64_t>();
}

bool dhis2_status_is_error(const Json* status) {
  return status != nullptr && status->is_string() && iequals_ascii(status->get_ref<const std::string&>(), "ERROR");
}

// The endpoint with the import parameters. The values are percent-encoded, so that a value
// holding "&" or "#" cannot add a parameter or cut the URL.
std::string dhis2_request_url(const Dhis2Settings& s) {
  std::vector<std::pair<std::string_view, std::string_view>> params{{"importStrategy", s.import_strategy},
                                                                    {"async", "false"}};
  if (s.tracker) {
    params.emplace_back("atomicMode", s.atomic_mode);
    if (s.dry_run) params.emplace_back("importMode", "VALIDATE");
  } else if (s.dry_run) {
    params.emplace_back("dryRun", "true");
  }
  std::string url = s.url;
  url += s.url.find('?') == std::string::npos ? '?' : '&';
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) url += '&';
    url += params[i].first;
    url += '=';
    url += percent_encode(params[i].second);
  }
  return url;
}

}  // namespace

Dhis2ChunkOutcome dhis2_read_aggregate_reply(const Json& reply) {
  Dhis2ChunkOutcome out;
  const Json* response = dhis2_member(reply, "response");
  const Json& summary = response != nullptr && response->is_object() ? *response : reply;
  const Json* counts = dhis2_member(summary, "importCount");
  out.imported = dhis2_count(counts, "imported");
  out.updated = dhis2_count(counts, "updated");
  out.deleted = dhis2_count(counts, "deleted");
  out.ignored = dhis2_count(counts, "ignored");
  if (const Json* conflicts = dhis2_member(summary, "conflicts"); conflicts != nullptr && conflicts->is_array()) {
    for (const Json& conflict : *conflicts) {
      const Json* value = dhis2_member(conflict, "value");
      const std::string text = value != nullptr && value->is_string() ? value->get<std::string>() : "(no conflict text)";
      const std::string object = dhis2_text(conflict, "object");
      out.problems.push_back(object.empty() ? text : fmt::format("{}: {}", object, text));
    }
  }
  const Json* status = dhis2_member(summary, "status");
  if (status == nullptr) status = dhis2_member(reply, "status");
  if (dhis2_status_is_error(status) && out.problems.empty()) {
    const Json* description = dhis2_member(summary, "description");
    const Json* message = dhis2_member(reply, "message");
    if (description != nullptr && description->is_string()) out.problems.push_back(description->get<std::string>());
    else if (message != nullptr && message->is_string()) out.problems.push_back(message->get<std::string>());
    else out.problems.emplace_back("import reported status ERROR");
  }
  return out;
}

Dhis2ChunkOutcome dhis2_read_tracker_reply(const Json& reply) {
  Dhis2ChunkOutcome out;
  const Json* response = dhis2_member(reply, "response");
  const Json* stats = dhis2_member(reply, "stats");
  if (stats == nullptr && response != nullptr) stats = dhis2_member(*response, "stats");
  out.imported = dhis2_count(stats, "created");
  out.updated = dhis2_count(stats, "updated");
  out.deleted = dhis2_count(stats, "deleted");
  out.ignored = dhis2_count(stats, "ignored");
  const Json* report = dhis2_member(reply, "validationReport");
  if (report == nullptr && response != nullptr) report = dhis2_member(*response, "validationReport");
  if (const Json* errors = report == nullptr ? nullptr : dhis2_member(*report, "errorReports");
      errors != nullptr && errors->is_array()) {
    for (const Json& error : *errors) {
      const Json* message = dhis2_member(error, "message");
      const std::string text = message != nullptr && message->is_string() ? message->get<std::string>() : "(no error text)";
      const std::string code = dhis2_text(error, "errorCode");
      out.problems.push_back(code.empty() ? text : fmt::format("{} {}", code, text));
    }
  }
  if (dhis2_status_is_error(dhis2_member(reply, "status")) && out.problems.empty()) {
    const Json* message = dhis2_member(reply, "message");
    out.problems.push_back(message != nullptr && message->is_string() ? message->get<std::string>()
                                                                       : "tracker import reported status ERROR");
  }
  return out;
}

std::string dhis2_problem_report(std::string_view summary, const std::vector<std::string>& problems) {
  std::string report(summary);
  if (problems.empty()) return report;
  report += "; ";
  const std::size_t shown = std::min(problems.size(), kDhis2ShownProblems);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) report += "; ";
    report += problems[i];
  }
  if (problems.size() > shown) report += fmt::format(" (+{} more)", problems.size() - shown);
  return report;
}

Result<std::string> run_dhis2_sink(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  const Dhis2Settings s = dhis2_settings(call.settings.get());
  const std::string shown_endpoint = url_for_display(s.url);

  TRY_ASSIGN(const std::vector<JsonValue> rows,
             duckdb_query_json_rows(ctx, call.database,
                                    fmt::format("{}SELECT * FROM {}", call.secrets_sql, quote_ident(s.relation))));
  if (rows.empty()) return fmt::format("dhis2: 0 rows to {}", shown_endpoint);

  const std::string url = dhis2_request_url(s);
  const std::string& collection = s.tracker ? s.tracker_resource : std::string("dataValues");
  std::int64_t imported = 0, updated = 0, deleted = 0, ignored = 0;
  std::vector<std::string> problems;
  std::size_t chunk = 0;
  for (std::size_t start = 0; start < rows.size(); start += s.chunk_size) {
    ++chunk;
    if (ctx.cancelled()) return cancelled_error();
    const std::size_t end = std::min<std::size_t>(rows.size(), start + s.chunk_size);
    Json body = Json::object();
    Json& items = body[collection] = Json::array();
    for (std::size_t i = start; i < end; ++i) items.push_back(rows[i].get());
    const std::string text = json_to_compact(body);

    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    if (s.auth_header) request.headers.push_back(*s.auth_header);
    request.body = text;
    request.stop = ctx.cancel.get();
    const CappedAnswer answer = send_with_body_cap(http_agent(), std::move(request), kServiceAnswerCap);
    if (answer.stopped()) return cancelled_error();
    if (!answer.outcome)
      return query_error(fmt::format("dhis2: HTTP transport to {} failed on chunk {}: {}", shown_endpoint, chunk,
                                     answer.transport_text(kServiceAnswerCap)));
    // Whatever the status, a JSON answer is an import summary: its content decides.
    auto reply = parse_json_text(answer.outcome->body);
    if (!reply || reply->is_null())
      return query_error(fmt::format("dhis2: chunk {} returned HTTP {} with an unparseable body: {}", chunk,
                                     answer.outcome->status, service_body_prefix(answer.outcome->body, 300)));
    Dhis2ChunkOutcome outcome = s.tracker ? dhis2_read_tracker_reply(*reply) : dhis2_read_aggregate_reply(*reply);
    imported += outcome.imported;
    updated += outcome.updated;
    deleted += outcome.deleted;
    ignored += outcome.ignored;
    for (const std::string& problem : outcome.problems) problems.push_back(fmt::format("chunk {}: {}", chunk, problem));
  }

  const std::string summary = fmt::format("dhis2: imported {} updated {} deleted {} ignored {} across {} rows{}",
                                          imported, updated, deleted, ignored, rows.size(),
                                          s.dry_run ? " (dry run)" : "");
  if (problems.empty() && ignored == 0) return summary;
  const std::string report = dhis2_problem_report(summary, problems);
  if (s.fail_on_conflict) return query_error(fmt::format("dhis2 import reported problems: {}", report));
  return report;
}

}  // namespace sorbel
