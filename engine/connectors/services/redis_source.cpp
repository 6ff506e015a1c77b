// src.redis: the keys matching a pattern, walked with SCAN, and the values of the string ones.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

#include "engine/base/sql_text.h"
#include "engine/base/url_userinfo.h"
#include "engine/base/utf8.h"
#include "engine/connectors/messaging/stream_frame.h"
#include "engine/connectors/services/redis_stages.h"
#include "engine/doc/node_props.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

namespace {

bool redis_is_text_reply(const RedisReply& reply) {
  return reply.kind == RedisReplyKind::String || reply.kind == RedisReplyKind::Status;
}

std::unexpected<EngineError> redis_step_error(std::string_view step, std::string_view why) {
  return query_error(fmt::format("redis: {}: {}", step, url_for_display(why)));
}

// The first error reply of a pipeline, when one is not acceptable there.
const RedisReply* redis_first_error(const std::vector<RedisReply>& replies, bool wrong_type_allowed) {
  for (const RedisReply& reply : replies)
    if (reply.kind == RedisReplyKind::Error && !(wrong_type_allowed && reply.text.starts_with("WRONGTYPE")))
      return &reply;
  return nullptr;
}

// Walks the key space from cursor 0 until the server's cursor comes back to 0 or `limit`
// distinct names are collected. SCAN may return a key more than once (while the server resizes
// its table between steps): each name is kept once, in the order first seen.
Result<std::vector<std::string>> redis_scan_keys(const RedisSourceSettings& settings, RedisLink& link,
                                                 const std::atomic<bool>* cancel) {
  const std::string count = std::to_string(kRedisScanCount);
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  std::string cursor = "0";
  RedisBatch batch;
  for (;;) {
    if (cancel != nullptr && cancel->load()) return cancelled_error();
    batch.clear();
    batch.add({"SCAN", cursor, "MATCH", settings.key_pattern, "COUNT", count});
    auto answered = link.exchange(batch, true);
    if (!answered) return redis_step_error("SCAN", answered.error());
    const RedisReply& reply = answered->replies.at(0);
    if (reply.kind == RedisReplyKind::Error) return redis_step_error("SCAN", reply.text);
    if (reply.kind != RedisReplyKind::Array || reply.elements.size() != 2 || !redis_is_text_reply(reply.elements[0]) ||
        reply.elements[1].kind != RedisReplyKind::Array)
      return redis_step_error("SCAN", "the server's answer is not a cursor and a list of keys");
    for (const RedisReply& name : reply.elements[1].elements) {
      if (!redis_is_text_reply(name))
        return redis_step_error("SCAN", "the server's list of keys holds a non-text entry");
      if (!seen.insert(name.text).second) continue;
      keys.push_back(name.text);
      if (keys.size() >= settings.limit) return keys;
    }
    cursor = reply.elements[0].text;
    if (cursor == "0") return keys;
  }
}

}  // namespace

RedisSourceSettings redis_source_settings_from_json(const Json& settings) {
  RedisSourceSettings out;
  out.relation = json_get_string(settings, "node_id").value_or("");
  out.url = json_get_string(settings, "url").value_or("");
  const std::string pattern = json_get_string(settings, "key_pattern").value_or("");
  out.key_pattern = pattern.empty() ? "*" : pattern;
  const std::optional<std::uint64_t> limit = value_as_u64(find_prop(settings, "limit"));
  out.limit = limit && *limit > 0 ? *limit : 10000;
  out.timeouts = redis_timeouts_from_json(settings);
  return out;
}

Result<std::vector<JsonValue>> redis_collect_rows(const RedisSourceSettings& settings, RedisLink& link,
                                                  const std::atomic<bool>* cancel) {
  TRY_ASSIGN(const std::vector<std::string> keys, redis_scan_keys(settings, link, cancel));
  std::vector<JsonValue> rows;
  rows.reserve(keys.size());
  RedisBatch batch;
  for (std::size_t first = 0; first < keys.size(); first += kRedisScanCount) {
    if (cancel != nullptr && cancel->load()) return cancelled_error();
    const std::size_t last = std::min<std::size_t>(keys.size(), first + kRedisScanCount);
    batch.clear();
    for (std::size_t i = first; i < last; ++i) batch.add({"TYPE", keys[i]});
    auto types = link.exchange(batch, true);
    if (!types) return redis_step_error("TYPE batch", types.error());
    if (const RedisReply* refused = redis_first_error(types->replies, false))
      return redis_step_error("TYPE batch", refused->text);
    const std::size_t typed = std::min(last - first, types->replies.size());

    batch.clear();
    std::vector<bool> is_string(typed, false);
    for (std::size_t i = 0; i < typed; ++i) {
      const RedisReply& type = types->replies[i];
      is_string[i] = redis_is_text_reply(type) && type.text == "string";
      if (is_string[i]) batch.add({"GET", keys[first + i]});
    }
    RedisExchangeResult values;
    if (batch.count > 0) {
      auto got = link.exchange(batch, true);
      if (!got) return redis_step_error("GET batch", got.error());
      // A key that stopped being a string between TYPE and GET answers WRONGTYPE: it reads as
      // a key of another type, null, as one deleted in between reads as nil.
      if (const RedisReply* refused = redis_first_error(got->replies, true))
        return redis_step_error("GET batch", refused->text);
      values = std::move(*got);
    }
    std::size_t next_value = 0;
    for (std::size_t i = 0; i < typed; ++i) {
      Json row = Json::object();
      row["key"] = utf8_lossy(keys[first + i]);
      row["value"] = nullptr;
      if (is_string[i] && next_value < values.replies.size()) {
        const RedisReply& value = values.replies[next_value++];
        if (value.kind == RedisReplyKind::String) row["value"] = utf8_lossy(value.text);
      }
      rows.emplace_back(std::move(row));
    }
  }
  return rows;
}

Result<std::string> run_redis_source(const NativeCall& call) {
  RedisSourceSettings settings = redis_source_settings_from_json(call.settings.get());
  if (settings.relation.empty()) settings.relation = std::string(call.relation);
  auto link = open_redis_link(settings.url, settings.timeouts);
  if (!link) return redis_step_error(link.error().at_connect ? "connect" : "client open", link.error().text);
  TRY_ASSIGN(const std::vector<JsonValue> rows, redis_collect_rows(settings, **link, call.ctx.cancel.get()));
  link->reset();  // the connection is not needed while DuckDB lands the rows
  TRY(spill_rows_untyped(call.ctx, call.database, settings.relation, rows));
  return fmt::format("redis: materialized {} rows into {}", rows.size(), settings.relation);
}

}  // namespace sorbel
