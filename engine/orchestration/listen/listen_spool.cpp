#include "engine/orchestration/listen/listen_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/append_line.h"
#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/context/http/agent.h"
#include "engine/base/unique_fd.h"
#include "engine/base/utf8.h"
#include "engine/context/http/server.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Real clients stay far below these; past them a request is answered instead of being
// buffered without end. A silent client is given up after the read limit, a trickling one
// after the request limit. The head may hold every line at its cap.
constexpr HttpServerLimits kListenLimits{16384 * 101, 16384, 100, 8388608, std::chrono::seconds(10),
                                         std::chrono::seconds(60), std::chrono::seconds(10)};

struct Spool {
  UniqueFd fd;
  std::string path;
  std::uint64_t written = 0;
};

std::expected<Spool, std::string> open_spool(const std::string& spool_name) {
  const fs::path spool_path(spool_name);
  if (spool_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(spool_path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("spool dir {}: {}", spool_path.parent_path().string(), ec.message()));
  }
  Spool spool;
  spool.path = spool_name;
  spool.fd = UniqueFd(::open(spool_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (spool.fd.get() < 0) return std::unexpected(fmt::format("spool {}: {}", spool_name, std::strerror(errno)));
  return spool;
}

// A header that carries a credential a reader of the spool could replay (Authorization, Cookie,
// API keys and tokens). The spool is a plain file that pipelines and people read, so such a
// value is kept out of it; the header's name stays, so a step can still see that one was sent.
// Signature headers stay whole: they prove one body, and a step may need them to verify it.
bool spooled_header_is_credential(std::string_view name) {
  if (ascii_lower(name).find("signature") != std::string::npos) return false;
  return is_credential_header(name);
}

// A request as the spool keeps it: header names lower-cased, a repeated name in the place of
// its first appearance with its last value.
struct SpooledRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

void set_spooled_header(SpooledRequest& request, std::string name, std::string value) {
  for (auto& [known, known_value] : request.headers) {
    if (known != name) continue;
    known_value = std::move(value);
    return;
  }
  request.headers.emplace_back(std::move(name), std::move(value));
}

std::string spool_record_line(const SpooledRequest& request) {
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers)
    headers[name] = spooled_header_is_credential(name) ? std::string("[redacted]") : value;
  Json record = Json::object();
  record["received_at"] = rfc3339_now();
  record["method"] = request.method;
  record["path"] = request.path;
  record["headers"] = std::move(headers);
  std::string text = utf8_lossy(request.body);
  if (auto parsed = parse_json_text_exact(text)) record["json"] = std::move(*parsed);
  else record["body"] = text;
  return json_to_compact(record);
}

// The head as the spool takes it, or why not: its lines must be UTF-8 (the spool is JSON
// text), and a chunked body is refused for want of a length.
std::expected<SpooledRequest, HttpRefusal> spooled_request_head(const HttpRequestHead& head) {
  SpooledRequest request;
  if (!is_valid_utf8(head.method) || !is_valid_utf8(head.target))
    return std::unexpected(HttpRefusal{400, "stream did not contain valid UTF-8"});
  request.method = head.method;
  request.path = head.target;
  for (const auto& [field_name, value] : head.fields) {
    if (!is_valid_utf8(field_name) || !is_valid_utf8(value))
      return std::unexpected(HttpRefusal{400, "stream did not contain valid UTF-8"});
    std::string name = ascii_lower(field_name);
    if (name == "transfer-encoding" && ascii_lower(value).find("chunked") != std::string::npos)
      return std::unexpected(HttpRefusal{411, "chunked bodies are not accepted; send Content-Length"});
    set_spooled_header(request, std::move(name), value);
  }
  return request;
}

// True when the request got as far as the spool (spooled or not): only those count towards
// the message limit.
bool handle_listen_connection(HttpConnection& connection, const ListenOptions& o, const ListenHooks& hooks,
                              Spool& spool) {
  auto refuse = [&](const HttpRefusal& refusal) {
    hooks.notice(fmt::format("request not taken ({}): {}", refusal.status, refusal.text));
    connection.write(http_plain_response(refusal.status, refusal.text));
    return false;
  };
  auto head = connection.read_head();
  if (!head) return refuse(head.error());
  auto request = spooled_request_head(*head);
  if (!request) return refuse(request.error());
  auto body = connection.read_body();
  if (!body) return refuse(body.error());
  request->body = std::move(*body);
  if (o.path_filter && !request->path.starts_with(*o.path_filter)) {
    connection.write(http_plain_response(404, "not spooled"));
    return false;
  }
  // A record cut short (a full disk, a crash) is ended before the next one, which starts on a
  // line of its own.
  if (auto appended = append_line_to_fd(spool.fd.get(), spool_record_line(*request)); !appended) {
    hooks.notice(fmt::format("could not spool: append to {}: {}", spool.path, appended.error()));
    connection.write(http_plain_response(500, "not spooled"));
    return true;
  }
  ++spool.written;
  connection.write(http_plain_response(200, "ok"));
  return true;
}

}  // namespace

std::expected<std::uint64_t, std::string> run_spool_listener(const ListenOptions& o, const ListenHooks& hooks) {
  auto opened = open_spool(o.spool);
  if (!opened) return std::unexpected(opened.error());
  Spool spool = std::move(*opened);

  auto listener = tcp_listener_bind(http_host_port(o.bind, o.port));
  if (!listener) return std::unexpected(fmt::format("bind {}:{}: {}", o.bind, o.port, listener.error()));
  hooks.listening(listener->address());

  bool reached_limit = false;
  HttpServeOptions serve;
  serve.limits = kListenLimits;
  serve.stop_requested = [&] { return reached_limit || hooks.stop_requested(); };
  auto served = serve_one_at_a_time(*listener, serve, [&](HttpConnection& connection) {
    const bool reached_spooling = handle_listen_connection(connection, o, hooks, spool);
    if (reached_spooling && o.max_messages && spool.written >= *o.max_messages) reached_limit = true;
  });
  if (!served) return std::unexpected(served.error());
  return spool.written;
}

}  // namespace sorbel
