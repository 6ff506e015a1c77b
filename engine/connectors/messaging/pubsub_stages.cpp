#include "engine/connectors/messaging/pubsub_stages.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/base/base64_text.h"
#include "engine/base/json/text.h"
#include "engine/base/utf8.h"
#include "engine/connectors/messaging/stream_frame.h"
#include "engine/context/http/agent.h"
#include "engine/context/s3/signing.h"
#include "engine/context/service_endpoint.h"
#include "engine/exec/loop/run_entry.h"

namespace sorbel {

namespace {

constexpr std::uint64_t kPubSubDefaultBatch = 100;
constexpr std::uint64_t kPubSubDefaultMaxMessages = 100;

Result<std::string> pubsub_text_setting(const Json& settings, const char* key, std::string_view component) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::unexpected(EngineError::config(fmt::format("{}: {} required", component, key)));
  return it->get<std::string>();
}

std::uint64_t pubsub_count_setting(const Json& settings, const char* key, std::uint64_t fallback) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t n = it->get<std::int64_t>();
  return n < 0 ? fallback : static_cast<std::uint64_t>(n);
}

Result<ServiceEndpoint> pubsub_endpoint(const EngineContext& ctx) {
  const std::string url = ctx.settings.pubsub_endpoint.value_or(std::string(kPubSubDefaultEndpoint));
  return parse_service_endpoint(url, "SORBEL_PUBSUB_ENDPOINT");
}

std::string pubsub_path_url(const ServiceEndpoint& endpoint, std::string_view project, std::string_view kind,
                            std::string_view name, std::string_view verb) {
  // Percent-encoded segments: a name holding "/", "?" or "#" must not reach another resource.
  return fmt::format("{}/v1/projects/{}/{}/{}:{}", endpoint.base_url, aws_uri_encode(project, false), kind,
                     aws_uri_encode(name, false), verb);
}

struct PubSubPost {
  std::expected<HttpResponse, HttpTransportError> response;
  std::string body;
  bool too_big = false;
};

PubSubPost pubsub_post(const std::atomic<bool>* stop, const std::string& url, const std::string& token,
                       const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  request.body = body;
  request.stop = stop;
  PubSubPost out{std::unexpected(HttpTransportError{}), {}, false};
  request.body_sink = [&out](std::string_view piece) {
    if (out.body.size() + piece.size() > kPubSubMaxAnswerBytes) {
      out.too_big = true;
      return false;
    }
    out.body.append(piece);
    return true;
  };
  out.response = http_agent().send(request);
  return out;
}

// The transport failure of a post as the stage's error; Cancelled when the run's stop ended it.
EngineError pubsub_transport_error(const PubSubPost& post) {
  if (post.too_big)
    return EngineError::query(fmt::format("pubsub transport: the answer is larger than {} bytes", kPubSubMaxAnswerBytes));
  if (post.response.error().kind == HttpTransportError::Kind::Stopped) return EngineError::cancelled();
  return EngineError::query(fmt::format("pubsub transport: {}", post.response.error().message));
}

std::string pubsub_error_excerpt(const HttpResponse& response) {
  const std::string text = utf8_lossy(response.body);
  return std::string(utf8_prefix(text, 300));
}

Json pubsub_message_row(const Json& message) {
  auto member = [&](const char* key) -> Json {
    if (!message.is_object()) return nullptr;
    auto it = message.find(key);
    return it == message.end() ? Json(nullptr) : *it;
  };
  Json row = Json::object();
  row["message_id"] = member("messageId");
  row["publish_time"] = member("publishTime");
  const Json data = member("data");
  const std::string encoded = data.is_string() ? data.get<std::string>() : std::string();
  auto decoded = decode_base64(encoded);
  row["data"] = decoded ? Json(utf8_lossy(*decoded)) : Json(nullptr);
  return row;
}

}  // namespace

Result<std::string> run_pubsub_sink(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  const Json& settings = call.settings.get();
  TRY_ASSIGN(const std::string relation, pubsub_text_setting(settings, "relation", "snk.pubsub"));
  TRY_ASSIGN(const std::string project, pubsub_text_setting(settings, "project", "snk.pubsub"));
  TRY_ASSIGN(const std::string topic, pubsub_text_setting(settings, "topic", "snk.pubsub"));
  const std::string token = settings.value("access_token", std::string());
  const std::uint64_t batch_size = pubsub_count_setting(settings, "batch_size", kPubSubDefaultBatch);
  if (batch_size == 0) return config_error("snk.pubsub: batchSize must be at least 1");
  TRY_ASSIGN(const ServiceEndpoint endpoint, pubsub_endpoint(ctx));

  TRY_ASSIGN(const std::vector<JsonValue> rows, read_upstream_rows(ctx, call.database, relation));
  if (rows.empty()) return fmt::format("pubsub: 0 rows to publish to {}", topic);

  const std::string url = pubsub_path_url(endpoint, project, "topics", topic, "publish");
  std::uint64_t published = 0;
  for (std::size_t start = 0; start < rows.size(); start += batch_size) {
    if (ctx.cancelled()) return cancelled_error();
    const std::size_t end = std::min<std::size_t>(rows.size(), start + batch_size);
    Json messages = Json::array();
    for (std::size_t i = start; i < end; ++i) {
      Json message = Json::object();
      message["data"] = encode_base64(row_json_text(rows[i]));
      messages.push_back(std::move(message));
    }
    Json body = Json::object();
    body["messages"] = std::move(messages);
    const PubSubPost post = pubsub_post(ctx.cancel.get(), url, token, json_to_compact(body));
    if (!post.response) return std::unexpected(pubsub_transport_error(post));
    if (post.response->status >= 300)
      return query_error(fmt::format("pubsub HTTP {} on publish: {}", post.response->status,
                                     pubsub_error_excerpt(*post.response)));
    published += end - start;
  }
  return fmt::format("pubsub: published {} message(s) to {}", published, topic);
}

Result<std::string> run_pubsub_source(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  const Json& settings = call.settings.get();
  std::string relation = settings.value("node_id", std::string());
  if (relation.empty()) relation = std::string(call.relation);
  TRY_ASSIGN(const std::string project, pubsub_text_setting(settings, "project", "src.pubsub"));
  TRY_ASSIGN(const std::string subscription, pubsub_text_setting(settings, "subscription", "src.pubsub"));
  const std::string token = settings.value("access_token", std::string());
  std::uint64_t max_messages = pubsub_count_setting(settings, "max_messages", kPubSubDefaultMaxMessages);
  if (max_messages == 0) max_messages = kPubSubDefaultMaxMessages;
  TRY_ASSIGN(const ServiceEndpoint endpoint, pubsub_endpoint(ctx));

  if (ctx.cancelled()) return cancelled_error();
  Json pull = Json::object();
  pull["maxMessages"] = max_messages;
  const PubSubPost post = pubsub_post(ctx.cancel.get(), pubsub_path_url(endpoint, project, "subscriptions", subscription, "pull"),
                                      token, json_to_compact(pull));
  if (!post.response) return std::unexpected(pubsub_transport_error(post));
  if (post.response->status >= 300)
    return query_error(
        fmt::format("pubsub HTTP {} on pull: {}", post.response->status, pubsub_error_excerpt(*post.response)));
  auto answer = parse_json_text(post.body);
  if (!answer) return query_error(fmt::format("pubsub: response not JSON: {}", answer.error()));

  std::vector<JsonValue> rows;
  std::vector<std::string> ack_ids;
  if (answer->is_object()) {
    auto received = answer->find("receivedMessages");
    if (received != answer->end() && received->is_array()) {
      for (const Json& element : *received) {
        if (!element.is_object()) {
          rows.emplace_back(pubsub_message_row(Json(nullptr)));
          continue;
        }
        if (auto ack = element.find("ackId"); ack != element.end() && ack->is_string())
          ack_ids.push_back(ack->get<std::string>());
        auto message = element.find("message");
        rows.emplace_back(pubsub_message_row(message == element.end() ? Json(nullptr) : *message));
      }
    }
  }

  TRY(spill_rows_untyped(ctx, call.database, relation, rows));

  // Acknowledged only once the whole run has succeeded: after a failed or stopped run the
  // service delivers the messages again when their acknowledgement deadline passes. An
  // acknowledgement that fails means the same, so its outcome changes nothing.
  if (!ack_ids.empty()) {
    Json ack = Json::object();
    ack["ackIds"] = std::move(ack_ids);
    leave_for_run_end(ctx, [
                            url = pubsub_path_url(endpoint, project, "subscriptions", subscription, "acknowledge"),
                            token, body = json_to_compact(ack)](bool run_ok) {
      if (run_ok) (void)pubsub_post(nullptr, url, token, body);
    });
  }
  return fmt::format("pubsub: materialized {} message(s) into {}", rows.size(), relation);
}

}  // namespace sorbel
