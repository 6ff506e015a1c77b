#include "engine/connectors/databases/libsql_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/context/http_agent.h"

namespace sorbel {

std::string libsql_http_url(std::string_view url) {
  std::string_view u = trim_view(url);
  while (u.ends_with('/')) u.remove_suffix(1);
  constexpr std::string_view kScheme = "libsql://";
  if (u.starts_with(kScheme)) return fmt::format("https://{}", u.substr(kScheme.size()));
  return std::string(u);
}

Result<Json> turso_pipeline_request(const std::optional<std::string>& token, const std::string& endpoint,
                                    const Json& body) {
  const std::string text = json_to_compact(body);
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Content-Type", "application/json"}};
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.body = text;
  auto answer = http_agent().send(request);
  if (!answer) return query_error(fmt::format("turso: HTTP transport: {}", answer.error().message));
  if (answer->status >= 400)
    return query_error(fmt::format("turso: HTTP {}: {}", answer->status, utf8_prefix(utf8_lossy(answer->body), 300)));
  auto parsed = parse_json_text(answer->body);
  if (!parsed) return query_error(fmt::format("turso: response not JSON: {}", parsed.error()));
  if (parsed->is_object()) {
    auto results = parsed->find("results");
    if (results != parsed->end() && results->is_array()) {
      for (const Json& entry : *results) {
        if (!entry.is_object()) continue;
        auto type = entry.find("type");
        if (type == entry.end() || *type != "error") continue;
        std::string message = "unknown error";
        if (auto error = entry.find("error"); error != entry.end() && error->is_object()) {
          auto m = error->find("message");
          if (m != error->end() && m->is_string()) message = m->get<std::string>();
        }
        return query_error(fmt::format("turso: {}", message));
      }
    }
  }
  return std::move(*parsed);
}

}  // namespace sorbel
