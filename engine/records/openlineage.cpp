/*
 * Turns a run receipt into one OpenLineage event, appends it to a local log and, where
 * configuration and policy allow, posts the same text to an endpoint. emit_openlineage_event
 * drives the work: it reads the configuration, loads the saved catalog, has openlineage_event_text
 * build the line, writes it locally and only then looks at the endpoint. The datasets come from
 * matching the catalog's touches with the receipt's nodes, so the job name must equal the pipeline
 * id used in the catalog. No step reports failure to the caller; problems become warnings on
 * standard error or are passed over.
 */
#include "engine/records/openlineage.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/append_line.h"
#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/sha256.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/context/http/agent.h"
#include "engine/context/policy.h"
#include "engine/doc/text_record_reader.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Serves as the event's schemaURL and also as the _schemaURL of the "sorbel" facets on the run and
// on datasets.
constexpr const char* kLineageRunEventSchema =
    "https://openlineage.io/spec/2-0-2/OpenLineage.json#/$defs/RunEvent";
constexpr const char* kLineageParentFacetSchema =
    "https://openlineage.io/spec/facets/1-0-0/ParentRunFacet.json#/$defs/ParentRunFacet";
constexpr const char* kLineageErrorFacetSchema =
    "https://openlineage.io/spec/facets/1-0-0/ErrorMessageRunFacet.json#/$defs/"
    "ErrorMessageRunFacet";
constexpr const char* kLineageSchemaFacetSchema =
    "https://openlineage.io/spec/facets/1-1-0/SchemaDatasetFacet.json#/$defs/SchemaDatasetFacet";
constexpr const char* kLineageInputStatsSchema =
    "https://openlineage.io/spec/facets/1-0-0/InputStatisticsInputDatasetFacet.json#/$defs/"
    "InputStatisticsInputDatasetFacet";
constexpr const char* kLineageOutputStatsSchema =
    "https://openlineage.io/spec/facets/1-0-0/OutputStatisticsOutputDatasetFacet.json#/$defs/"
    "OutputStatisticsOutputDatasetFacet";
// Goes into the "sorbel" facet of a dataset whose asset id still holds a "${" placeholder.
constexpr const char* kLineageUnresolvedReason =
    "the reference is decided at run time, so this name does not address a single dataset";
constexpr const char* kOpenLineageLogName = "openlineage.ndjson";
// A POST may wait at most this long, whatever timeoutSecs says: far beyond any sensible
// setting, and it keeps the deadline arithmetic from overflowing.
constexpr std::uint64_t kMaxLineageTimeoutSecs = 86'400;

// The position of a name in kFields is the index that the switch in parse_openlineage_config
// receives, so both must change together.
struct OpenLineageConfigRules {
  static constexpr const char* kName = "OpenLineageConfig";
  static constexpr std::array<json_internal::FieldDef, 4> kFields{{
      {"namespace", false},
      {"endpoint", false},
      {"timeoutSecs", false},
      {"hashDatasetNames", false},
  }};
};

// OpenLineage requires _producer and _schemaURL on each facet, so the facets built below start
// from this object and then add their own members.
Json lineage_facet_head(const char* schema) {
  Json o = Json::object();
  o["_producer"] = kOpenLineageProducer;
  o["_schemaURL"] = schema;
  return o;
}

// The dataset namespace and name of an asset id: up to the first "?" or "#"; "scheme://" and
// the authority as the namespace, the rest as the name; "file" for an id without a scheme.
std::pair<std::string, std::string> lineage_dataset_address(std::string_view asset) {
  asset = asset.substr(0, std::min(asset.find('?'), asset.find('#')));
  auto scheme_end = asset.find("://");
  if (scheme_end == std::string_view::npos) return {"file", std::string(asset)};
  std::string_view scheme = asset.substr(0, scheme_end + 3);
  std::string_view rest = asset.substr(scheme_end + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(scheme), std::string(rest)};
  return {std::string(scheme) + std::string(rest.substr(0, slash)),
          std::string(rest.substr(slash + 1))};
}

// An endpoint as a warning shows it: user information and query hidden, since either may hold
// a credential that must not reach a terminal or a log.
std::string lineage_endpoint_display(const std::string& endpoint) {
  std::string shown = endpoint;
  if (auto q = shown.find_first_of("?#"); q != std::string::npos)
    shown = shown.substr(0, q) + "?***";
  auto scheme_end = shown.find("://");
  std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  auto path = shown.find('/', authority);
  auto at = shown.rfind('@', path == std::string::npos ? std::string::npos : path);
  if (at != std::string::npos && at >= authority) shown.replace(authority, at - authority, "***");
  return shown;
}

// The text is passed as an argument and not as the format, so a percent sign in a path or an
// endpoint prints as it is.
void lineage_warn(const std::string& text) { std::fprintf(stderr, "sorbel: %s\n", text.c_str()); }

// The event's text goes to the endpoint; failures are the export-failed warning.
void post_lineage_event(const OpenLineageConfig& config, const std::string& body) {
  // The endpoint must be set; emit_openlineage_event returns before this call when it is absent or
  // blank.
  const std::string& endpoint = *config.endpoint;
  // The configuration accepts any 64-bit value, and the cap is applied here: a timeoutSecs of
  // 100000 waits at most 86400 seconds.
  const std::uint64_t secs = std::min(config.timeoutSecs, kMaxLineageTimeoutSecs);
  HttpSettings settings;
  settings.connect_timeout_secs = secs;
  settings.read_timeout_secs = secs;
  HttpAgent agent = build_http_agent(settings);
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  // The agent's own time-outs bound the connect and each silence; this bounds the whole POST,
  // so a peer that trickles its answer cannot hold the run past timeoutSecs.
  request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  // Only the status matters: the answer's body is dropped as it arrives.
  request.body_sink = [](std::string_view) { return true; };
  // There is one attempt and no retry. A failed exchange and a status of 400 or above both end in
  // the warning; a lower status returns silently.
  auto answer = agent.send(request);
  std::string failure;
  if (!answer) {
    failure = answer.error().message;
  } else if (answer->status >= 400) {
    failure = fmt::format("HTTP status {}", answer->status);
  } else {
    return;
  }
  lineage_warn(fmt::format("lineage export to {} failed, event kept in logs/openlineage.ndjson: {}",
                           lineage_endpoint_display(endpoint), failure));
}

}  // namespace

// The switch has no default label, so a compiler can warn when a new kind is left out. The return
// after it answers for a value outside the enumerators.
const char* openlineage_event_type(OpenLineageEventKind kind) {
  switch (kind) {
    case OpenLineageEventKind::Start: return "START";
    case OpenLineageEventKind::Complete: return "COMPLETE";
    case OpenLineageEventKind::Fail: return "FAIL";
    case OpenLineageEventKind::Abort: return "ABORT";
  }
  return "FAIL";
}

// A status not listed here counts as a failure, so a new successful status must be added or its
// runs are exported as FAIL.
OpenLineageEventKind openlineage_kind_for_status(std::string_view status) {
  if (status == "ok" || status == "finished") return OpenLineageEventKind::Complete;
  if (status == "cancelled" || status == "interrupted") return OpenLineageEventKind::Abort;
  return OpenLineageEventKind::Fail;
}

std::expected<OpenLineageConfig, std::string> parse_openlineage_config(std::string_view text) {
  using json_internal::JsonTextReader;
  // Members the file leaves out do not reach the switch and keep the defaults of
  // OpenLineageConfig, while the reader's failures come back as the error text. A null is accepted
  // for endpoint only, which is read as an optional string.
  return json_internal::read_whole_text<OpenLineageConfig>(text, [](JsonTextReader& r) {
    OpenLineageConfig c;
    // The file is one object; the records' array form is not a configuration anyone writes.
    if (r.parse_whitespace() == '[') r.throw_invalid_type("struct OpenLineageConfig");
    json_internal::read_record<OpenLineageConfigRules>(r, [&](std::size_t i) {
      switch (i) {
        case 0: c.namespace_name = r.deserialize_str("a string"); break;
        case 1: c.endpoint = json_internal::read_opt_str(r); break;
        case 2: c.timeoutSecs = json_internal::read_unsigned(r, UINT64_MAX, "u64"); break;
        case 3: c.hashDatasetNames = r.deserialize_bool("a boolean"); break;
      }
    });
    return c;
  });
}

// Hashes the 16 namespace bytes followed by the run id's bytes, as RFC 4122 lays down for
// name-based UUIDs. Changing either input would give known runs new ids and cut them off from
// events already exported.
std::string openlineage_run_id(std::string_view run_id) {
  // RFC 4122's URL namespace, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
  static constexpr unsigned char kUrlNamespace[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad,
                                                      0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0,
                                                      0x4f, 0xd4, 0x30, 0xc8};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The chain stops at the first failing call, so a null context is never used; freeing a null
  // context afterwards does nothing.
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(md, kUrlNamespace, sizeof kUrlNamespace) == 1 &&
            EVP_DigestUpdate(md, run_id.data(), run_id.size()) == 1 &&
            EVP_DigestFinal_ex(md, digest, &length) == 1 && length >= 16;
  EVP_MD_CTX_free(md);
  if (!ok) std::fill(std::begin(digest), std::end(digest), 0);
  // SHA-1 yields 20 bytes, of which the first 16 are kept. The high half of byte 6 becomes the
  // version 5, and the top two bits of byte 8 become the variant 10: 0x3c turns into 0x5c and 0xf1
  // into 0xb1. The 32 hex digits are then grouped 8-4-4-4-12.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  std::string hex = hex_encode(std::string_view(reinterpret_cast<const char*>(digest), 16));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

// "pipelines/daily.json" gives "daily", and only the last extension goes, so "daily.v2.json" gives
// "daily.v2". A path ending in a slash has no file name and falls back to pipelineName. The stem
// is made valid UTF-8 because it ends up in JSON text.
std::string openlineage_job_name(const RunReceipt& receipt) {
  fs::path path(receipt.pipelinePath);
  if (!path.has_filename()) return receipt.pipelineName;
  return utf8_lossy(path.stem().string());
}

Json openlineage_datasets(const std::map<std::string, ReceiptNode>& nodes, const Catalog& catalog,
                          const std::string& job_name, TouchDirection direction,
                          bool hash_dataset_names) {
  Json out = Json::array();
  std::set<std::string> seen;
  // Output follows the order of the catalog's touches. A touch counts only when its node is in the
  // receipt and was not skipped, so a catalog that knows more nodes than ran adds no datasets for
  // them.
  for (const Touch& touch : catalog.touches) {
    if (touch.pipelineId != job_name || touch.direction != direction) continue;
    auto node = nodes.find(touch.nodeId);
    if (node == nodes.end() || node->second.status == "skipped") continue;
    auto [ns, name] = lineage_dataset_address(touch.asset);
    // Keeps the first 16 hex digits, 8 bytes, of the name's SHA-256. Equal names give equal
    // digits, so a dataset can still be matched across events. The namespace is left as it is.
    if (hash_dataset_names) name = hex_encode(sha256_digest(name)).substr(0, 16);
    if (!seen.insert(ns + "|" + name).second) continue;

    Json dataset = Json::object();
    dataset["namespace"] = ns;
    dataset["name"] = name;
    Json facets = Json::object();
    // The lookup uses the touch's full asset id, not the shortened or hashed name, because that is
    // what the catalog's assets are listed under.
    auto asset = std::find_if(catalog.assets.begin(), catalog.assets.end(),
                              [&](const Asset& a) { return a.id == touch.asset; });
    if (asset != catalog.assets.end() && !asset->columns.empty()) {
      Json schema = lineage_facet_head(kLineageSchemaFacetSchema);
      Json fields = Json::array();
      for (const std::string& column : asset->columns) fields.push_back(Json{{"name", column}});
      schema["fields"] = std::move(fields);
      facets["schema"] = std::move(schema);
    }
    // Checked on the raw id, since the name may already be a hash in which the placeholder no
    // longer shows.
    if (touch.asset.find("${") != std::string::npos) {
      Json unresolved = lineage_facet_head(kLineageRunEventSchema);
      unresolved["unresolved"] = true;
      unresolved["reason"] = kLineageUnresolvedReason;
      facets["sorbel"] = std::move(unresolved);
    }
    // A node without a row count writes no statistics, whereas a count of 0 is written as rowCount
    // 0. The direction picks both the facet's key and its schema.
    if (node->second.rows) {
      const bool input = direction == TouchDirection::Read;
      Json stats = lineage_facet_head(input ? kLineageInputStatsSchema : kLineageOutputStatsSchema);
      stats["rowCount"] = *node->second.rows;
      facets[input ? "inputStatistics" : "outputStatistics"] = std::move(stats);
    }
    if (!facets.empty()) dataset["facets"] = std::move(facets);
    out.push_back(std::move(dataset));
  }
  return out;
}

std::string openlineage_event_text(const RunReceipt& receipt, OpenLineageEventKind kind,
                                   const OpenLineageConfig& config,
                                   const std::optional<Catalog>& catalog,
                                   std::string_view event_time) {
  const std::string job = openlineage_job_name(receipt);

  Json facets = Json::object();
  // Keeps the receipt's own run id, because the event's run.runId is the UUID derived from it and
  // cannot be turned back.
  Json own = lineage_facet_head(kLineageRunEventSchema);
  own["runId"] = receipt.runId;
  own["trigger"] = receipt.trigger;
  own["state"] = receipt.state;
  own["engineVersion"] = receipt.engineVersion;
  own["pipelineHash"] = receipt.pipelineHash;
  facets["sorbel"] = std::move(own);
  if (receipt.parentRunId) {
    Json parent = lineage_facet_head(kLineageParentFacetSchema);
    // Derived in the same way as the parent run's own id, so it equals the run.runId in the
    // parent's events.
    parent["run"] = Json{{"runId", openlineage_run_id(*receipt.parentRunId)}};
    Json parent_job = Json::object();
    parent_job["namespace"] = config.namespace_name;
    parent_job["name"] = job;
    parent["job"] = std::move(parent_job);
    facets["parent"] = std::move(parent);
  }
  if (kind == OpenLineageEventKind::Fail) {
    Json error = lineage_facet_head(kLineageErrorFacetSchema);
    error["message"] = receipt.status;
    error["programmingLanguage"] = "SQL";
    facets["errorMessage"] = std::move(error);
  }

  // Both branches of the conditional are const Catalog objects that outlive the calls below, so
  // known refers to one of them and the catalog is not copied.
  static const Catalog kEmptyCatalog;
  const Catalog& known = catalog ? *catalog : kEmptyCatalog;

  Json event = Json::object();
  event["eventType"] = openlineage_event_type(kind);
  event["eventTime"] = std::string(event_time);
  event["producer"] = kOpenLineageProducer;
  event["schemaURL"] = kLineageRunEventSchema;
  Json run = Json::object();
  run["runId"] = openlineage_run_id(receipt.runId);
  run["facets"] = std::move(facets);
  event["run"] = std::move(run);
  Json job_value = Json::object();
  job_value["namespace"] = config.namespace_name;
  job_value["name"] = job;
  event["job"] = std::move(job_value);
  event["inputs"] = openlineage_datasets(receipt.nodes, known, job, TouchDirection::Read,
                                         config.hashDatasetNames);
  event["outputs"] = openlineage_datasets(receipt.nodes, known, job, TouchDirection::Write,
                                          config.hashDatasetNames);
  // Tells a reader whether empty inputs and outputs mean that no dataset was touched or that there
  // was no catalog to look in.
  event["run"]["facets"]["sorbel"]["catalogAvailable"] = catalog.has_value();
  return json_to_compact(event);
}

void emit_openlineage_event(const fs::path& workspace, const RunReceipt& receipt,
                            OpenLineageEventKind kind) {
  const fs::path config_path = workspace / "openlineage.json";
  auto text = read_utf8_text_file(config_path, kMaxOpenLineageConfigBytes);
  std::expected<OpenLineageConfig, std::string> config;
  if (!text) {
    // Missing or unreadable: export is off without a word. A file that was read but is too
    // large or not UTF-8 is a configuration that cannot be used, which is worth saying.
    if (text.error().code != EFBIG && text.error().code != EILSEQ) return;
    config = std::unexpected(text.error().reason);
  } else {
    config = parse_openlineage_config(*text);
  }
  if (!config) {
    lineage_warn(fmt::format("{} is not readable, lineage export is off: {}",
                             utf8_lossy(config_path.string()), config.error()));
    return;
  }

  std::optional<Catalog> catalog;
  // Both an error and a missing catalog leave this empty; the event is still sent, with no
  // datasets.
  if (auto saved = read_asset_catalog(workspace); saved && *saved) catalog = std::move(**saved);

  const bool start = kind == OpenLineageEventKind::Start;
  const std::string event_time = start ? receipt.at : rfc3339_now();
  const std::string line = openlineage_event_text(receipt, kind, *config, catalog, event_time);

  std::error_code ec;
  const fs::path logs = workspace / "logs";
  fs::create_directories(logs, ec);
  // The local line comes before the endpoint and policy checks, so neither a missing endpoint nor
  // a refused or failed export keeps it from being attempted. Its own failure is ignored and the
  // export goes on.
  if (!ec) (void)append_line_to_file(logs / kOpenLineageLogName, line);

  if (!config->endpoint || trim_unicode(*config->endpoint).empty()) return;
  auto policy = load_policy(workspace);
  // A policy that cannot be loaded counts as a refusal, so nothing leaves the workspace unless a
  // loaded policy allows it.
  if (!policy || !policy->allowLineageExport) {
    lineage_warn("policy forbids lineage export; the event is in logs/openlineage.ndjson only");
    return;
  }
  post_lineage_event(*config, line);
}

}  // namespace sorbel
