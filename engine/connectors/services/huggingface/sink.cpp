#include "engine/connectors/services/huggingface/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "engine/base/base64_text.h"
#include "engine/base/json/member_readers.h"
#include "engine/base/json/text.h"
#include "engine/base/files/partial_file.h"
#include "engine/base/url/percent_encoding.h"
#include "engine/base/sha256.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/unique_fd.h"
#include "engine/base/url/userinfo.h"
#include "engine/base/utf8.h"
#include "engine/connectors/services/service_http.h"
#include "engine/connectors/services/redact_secret.h"
#include "engine/context/process_env.h"
#include "engine/context/service_endpoint.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHubLfsType = "application/vnd.git-lfs+json";

std::string hub_errno_text(int err) { return std::generic_category().message(err); }

// "owner/name" as two encoded segments; an id without "/" is one.
std::string hub_repo_path(std::string_view repo) {
  const std::size_t slash = repo.find('/');
  if (slash == std::string_view::npos) return percent_encode_path_segment(repo);
  return percent_encode_path_segment(repo.substr(0, slash)) + "/" + percent_encode_path_segment(repo.substr(slash + 1));
}

// What a request's failure says: the transport error, or the status with the start of the body.
struct HubFailure {
  bool cancelled = false;
  std::string text;
};

using HubOutcome = std::expected<HttpResponse, HubFailure>;

HubOutcome hub_send(const HttpRequest& request, std::string_view token) {
  CappedAnswer answer = send_with_body_cap(http_agent(), request, kHubMaxAnswerBytes);
  const std::string shown = url_for_display(request.url);
  if (!answer.outcome) {
    if (answer.too_big)
      return std::unexpected(HubFailure{false, fmt::format("the answer from {} is larger than {} bytes", shown,
                                                           kHubMaxAnswerBytes)});
    if (answer.outcome.error().kind == HttpTransportError::Kind::Stopped) return std::unexpected(HubFailure{true, {}});
    return std::unexpected(
        HubFailure{false, redact_secret(url_for_display(answer.outcome.error().message), token)});
  }
  if (answer.outcome->status < 200 || answer.outcome->status >= 300) {
    const std::string body = is_valid_utf8(answer.outcome->body) ? answer.outcome->body : std::string();
    return std::unexpected(HubFailure{false, fmt::format("HTTP {} from {}: {}", answer.outcome->status, shown,
                                                         redact_secret(utf8_prefix(body, 300), token))});
  }
  return std::move(*answer.outcome);
}

Result<HttpResponse> hub_step(const HttpRequest& request, std::string_view token, std::string_view step) {
  HubOutcome outcome = hub_send(request, token);
  if (!outcome) {
    if (outcome.error().cancelled) return cancelled_error();
    return query_error(fmt::format("huggingface: {}: {}", step, outcome.error().text));
  }
  return std::move(*outcome);
}

Result<Json> hub_answer_json(const HttpResponse& response, std::string_view step) {
  auto parsed = parse_json_text(response.body);
  if (!parsed) return query_error(fmt::format("huggingface: {} response: {}", step, parsed.error()));
  return std::move(*parsed);
}

HttpRequest hub_json_post(const std::string& url, std::string_view token, const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", fmt::format("Bearer {}", token)}, {"Content-Type", "application/json"}};
  request.body = body;
  return request;
}

// Exports the relation into a new staging file of the run's private folder and reads it back.
Result<std::string> hub_stage_parquet(const NativeCall& call, const std::string& relation) {
  static std::atomic<std::uint64_t> counter{0};
  TRY_ASSIGN(std::string random, random_name_suffix(12));
  const fs::path staged = fs::path(call.database).parent_path() /
                          fmt::format("sorbel-hf-{}-{}-{}.parquet", ::getpid(), counter.fetch_add(1), random);
  {
    UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
      return query_error(fmt::format("huggingface: stage parquet {}: {}", staged.string(), hub_errno_text(errno)));
  }
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_staged{staged};

  std::string literal = staged.string();
  replace_all(literal, "\\", "/");
  replace_all(literal, "'", "''");
  // Written into the staging file itself: DuckDB's default of a temporary file renamed over
  // the target would leave a file of the default mode in its place.
  TRY(run_duckdb_cli(call.ctx, call.database,
                     fmt::format("COPY (SELECT * FROM {}) TO '{}' (FORMAT parquet, USE_TMP_FILE false)",
                                 quote_ident(relation), literal),
                     false));

  UniqueFd fd(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
    return query_error(fmt::format("huggingface: read staged parquet: {}", hub_errno_text(errno)));
  if (static_cast<std::uint64_t>(st.st_size) > kHubMaxFileBytes)
    return query_error(fmt::format("huggingface: read staged parquet: the file is larger than {} bytes", kHubMaxFileBytes));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return query_error(fmt::format("huggingface: read staged parquet: {}", hub_errno_text(errno)));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kHubMaxFileBytes)
      return query_error(fmt::format("huggingface: read staged parquet: the file is larger than {} bytes", kHubMaxFileBytes));
  }
  // A Parquet file begins and ends with its magic: anything else is not what DuckDB was asked
  // to write, and must not be committed as if it were.
  if (bytes.size() < 8 || !bytes.starts_with("PAR1") || !bytes.ends_with("PAR1"))
    return query_error("huggingface: read staged parquet: the staged file is not a complete Parquet file");
  return bytes;
}

// The upload action of an LFS batch answer: none when the Hub holds the object already.
struct HubUploadAction {
  std::string href;
  std::vector<std::pair<std::string, std::string>> headers;
};

Result<std::optional<HubUploadAction>> hub_upload_action(const Json& answer, std::string_view oid) {
  const Json* objects = answer.is_object() && answer.contains("objects") ? &answer["objects"] : nullptr;
  if (objects == nullptr || !objects->is_array() || objects->empty()) {
    // The protocol answers every object asked about; with none there is no proof that the Hub
    // holds the file, and a commit would point at nothing.
    return query_error("huggingface: lfs batch response: the answer lists no object");
  }
  const Json& object = (*objects)[0];
  if (!object.is_object()) return query_error("huggingface: lfs batch response: the object it lists is not a JSON object");
  if (auto error = object.find("error"); error != object.end()) {
    const Json code = error->is_object() ? error->value("code", Json(nullptr)) : Json(nullptr);
    const Json message = error->is_object() ? error->value("message", Json(nullptr)) : *error;
    return query_error(fmt::format("huggingface: lfs batch: the Hub refused the object ({}): {}", code.dump(),
                                   message.is_string() ? message.get<std::string>() : message.dump()));
  }
  if (auto got = object.find("oid"); got != object.end() && got->is_string() && got->get<std::string>() != oid)
    return query_error(fmt::format("huggingface: lfs batch response: the answer is about object {}, not {}",
                                   got->get<std::string>(), oid));
  const Json* actions = object.contains("actions") ? &object["actions"] : nullptr;
  const Json* upload = actions != nullptr && actions->is_object() && actions->contains("upload")
                           ? &(*actions)["upload"]
                           : nullptr;
  if (upload == nullptr) return std::optional<HubUploadAction>();
  auto href = upload->is_object() ? upload->find("href") : upload->end();
  if (!upload->is_object() || href == upload->end() || !href->is_string())
    return query_error("huggingface: lfs upload href missing");
  HubUploadAction action{href->get<std::string>(), {}};
  const std::string scheme = ascii_lower(action.href.substr(0, action.href.find("://") + 1));
  if (scheme != "http:" && scheme != "https:")
    return query_error("huggingface: lfs upload: the upload address is not an http(s) URL");
  if (auto header = upload->find("header"); header != upload->end() && header->is_object())
    for (const auto& [name, value] : header->items())
      if (value.is_string()) action.headers.emplace_back(name, value.get<std::string>());
  return std::optional<HubUploadAction>(std::move(action));
}

}  // namespace

Result<std::string> run_huggingface_sink(const NativeCall& call) {
  if (call.ctx.cancelled()) return cancelled_error();
  const Json& s = call.settings.get();
  const std::string relation = json_member_text(s, "relation");
  const std::string repo = json_member_text(s, "repo");
  const std::string path = json_member_text(s, "path");
  const std::string revision = json_member_text(s, "revision");
  const std::string token = json_member_text(s, "token");
  const std::string message = json_member_text(s, "commit_message");
  const bool is_private = s.value("private", false);
  if (relation.empty() || repo.empty() || path.empty() || revision.empty() || token.empty())
    return config_error("snk.huggingface: relation, repo, path, revision and token required");
  TRY_ASSIGN(const std::string hub, hub_base_url());

  TRY_ASSIGN(const std::string bytes, hub_stage_parquet(call, relation));
  const std::uint64_t size = bytes.size();
  const std::string oid = sha256_hex(bytes);
  const std::string sample = encode_base64(std::string_view(bytes).substr(0, 512));
  const std::string repo_path = hub_repo_path(repo);
  const std::string revision_path = percent_encode_path_segment(revision);

  // Create the repository; one that exists already (409) is pushed to as it is.
  {
    const std::size_t slash = repo.find('/');
    Json body = Json::object();
    body["type"] = "dataset";
    body["name"] = slash == std::string::npos ? repo : repo.substr(slash + 1);
    body["organization"] = slash == std::string::npos ? Json(nullptr) : Json(repo.substr(0, slash));
    body["private"] = is_private;
    const std::string text = json_to_compact(body);
    const HttpRequest request = hub_json_post(hub + "/api/repos/create", token, text);
    CappedAnswer answer = send_with_body_cap(http_agent(), request, kHubMaxAnswerBytes);
    if (!answer.outcome) {
      if (!answer.too_big && answer.outcome.error().kind == HttpTransportError::Kind::Stopped) return cancelled_error();
      return query_error(fmt::format(
          "huggingface: create repo: {}",
          answer.too_big ? fmt::format("the answer is larger than {} bytes", kHubMaxAnswerBytes)
                         : redact_secret(url_for_display(answer.outcome.error().message), token)));
    }
    const long status = answer.outcome->status;
    if ((status < 200 || status >= 300) && status != 409) {
      const std::string body_text = is_valid_utf8(answer.outcome->body) ? answer.outcome->body : std::string();
      return query_error(fmt::format("huggingface: create repo failed ({}): {}", status,
                                     redact_secret(utf8_prefix(body_text, 300), token)));
    }
  }

  // Preupload: how the Hub wants the file.
  std::string mode = "lfs";
  {
    Json file = Json::object();
    file["path"] = path;
    file["sample"] = sample;
    file["size"] = size;
    Json body = Json::object();
    body["files"] = Json::array({std::move(file)});
    const std::string text = json_to_compact(body);
    TRY_ASSIGN(HttpResponse response,
               hub_step(hub_json_post(fmt::format("{}/api/datasets/{}/preupload/{}", hub, repo_path, revision_path),
                                      token, text),
                        token, "preupload"));
    TRY_ASSIGN(Json answer, hub_answer_json(response, "preupload"));
    if (answer.is_object())
      if (auto files = answer.find("files"); files != answer.end() && files->is_array() && !files->empty())
        if (const Json& first = (*files)[0]; first.is_object())
          if (auto m = first.find("uploadMode"); m != first.end() && m->is_string()) mode = m->get<std::string>();
  }
  const bool lfs = mode != "regular";

  if (lfs) {
    Json object = Json::object();
    object["oid"] = oid;
    object["size"] = size;
    Json body = Json::object();
    body["operation"] = "upload";
    body["transfers"] = Json::array({"basic"});
    body["objects"] = Json::array({std::move(object)});
    body["hash_algo"] = "sha256";
    const std::string text = json_to_compact(body);
    HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("{}/datasets/{}.git/info/lfs/objects/batch", hub, repo_path);
    request.headers = {{"Authorization", fmt::format("Bearer {}", token)},
                       {"Accept", std::string(kHubLfsType)},
                       {"Content-Type", std::string(kHubLfsType)}};
    request.body = text;
    TRY_ASSIGN(HttpResponse response, hub_step(request, token, "lfs batch"));
    TRY_ASSIGN(Json answer, hub_answer_json(response, "lfs batch"));
    TRY_ASSIGN(std::optional<HubUploadAction> action, hub_upload_action(answer, oid));
    if (action) {
      // The upload address is storage the Hub delegates to: it gets the bytes and the headers
      // the Hub listed, never the token.
      HttpRequest put;
      put.method = "PUT";
      put.url = action->href;
      put.headers = action->headers;
      put.body = bytes;
      TRY(hub_step(put, token, "lfs upload"));
    }
  }

  std::string commit = json_to_compact(Json{{"key", "header"}, {"value", {{"summary", message}, {"description", ""}}}});
  commit += '\n';
  if (lfs) {
    commit += json_to_compact(
        Json{{"key", "lfsFile"}, {"value", {{"path", path}, {"algo", "sha256"}, {"oid", oid}, {"size", size}}}});
  } else {
    commit += json_to_compact(
        Json{{"key", "file"}, {"value", {{"path", path}, {"content", encode_base64(bytes)}, {"encoding", "base64"}}}});
  }
  commit += '\n';
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/api/datasets/{}/commit/{}", hub, repo_path, revision_path);
  request.headers = {{"Authorization", fmt::format("Bearer {}", token)}, {"Content-Type", "application/x-ndjson"}};
  request.body = commit;
  TRY(hub_step(request, token, "commit"));
  return fmt::format("huggingface: pushed {} ({} bytes) to {} @ {}", path, size, repo, revision);
}

}  // namespace sorbel
