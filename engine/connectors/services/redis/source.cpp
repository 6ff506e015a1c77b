// src.redis: the keys matching a pattern, walked with SCAN, and the value of each.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/url/userinfo.h"
#include "engine/base/utf8.h"
#include "engine/connectors/messaging/stream_frame.h"
#include "engine/connectors/services/redis/stages.h"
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

EngineError redis_limit_error(const RedisSourceSettings& settings) {
  return EngineError::query(fmt::format(
      "redis: more than limit={} keys match '{}'; the rest would be left out. Raise the 'limit' property to read "
      "them all, or narrow 'keyPattern' (limit is a runaway safety cap, not a sample size).",
      settings.limit, settings.key_pattern));
}

// Walks the key space from cursor 0 until the server's cursor comes back to 0. SCAN may return
// a key more than once (while the server resizes its table between steps): each name is kept
// once, in the order first seen. A distinct name beyond `limit` fails the walk
// (redis_limit_error): the walk goes on past the limit only until it finds one or ends.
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
      // A key beyond the limit: the walk would land part of what matches.
      if (keys.size() >= settings.limit) return std::unexpected(redis_limit_error(settings));
      keys.push_back(name.text);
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

namespace {

// How a key of each type is read: the command that reads its whole value, and how its reply
// becomes the row's value (a JSON text for the collection types).
enum class RedisValueKind { String, Hash, List, Set, SortedSet, Unreadable };

RedisValueKind redis_value_kind(std::string_view type) {
  if (type == "string") return RedisValueKind::String;
  if (type == "hash") return RedisValueKind::Hash;
  if (type == "list") return RedisValueKind::List;
  if (type == "set") return RedisValueKind::Set;
  if (type == "zset") return RedisValueKind::SortedSet;
  return RedisValueKind::Unreadable;
}

void redis_add_read(RedisBatch& batch, RedisValueKind kind, const std::string& key) {
  switch (kind) {
    case RedisValueKind::String: batch.add({"GET", key}); break;
    case RedisValueKind::Hash: batch.add({"HGETALL", key}); break;
    case RedisValueKind::List: batch.add({"LRANGE", key, "0", "-1"}); break;
    case RedisValueKind::Set: batch.add({"SMEMBERS", key}); break;
    case RedisValueKind::SortedSet: batch.add({"ZRANGE", key, "0", "-1", "WITHSCORES"}); break;
    case RedisValueKind::Unreadable: break;
  }
}

// The row's value of a read's reply: a string's text; a hash as a JSON object of its fields, a
// list as a JSON array in list order, a set as a JSON array sorted by member, a sorted set as
// a JSON array of [member, score] pairs in score order (each score as Redis writes it). Null
// for nil and for WRONGTYPE (the key changed type since TYPE) and any other unexpected reply.
Json redis_row_value(RedisValueKind kind, const RedisReply& reply) {
  if (kind == RedisValueKind::String)
    return reply.kind == RedisReplyKind::String ? Json(utf8_lossy(reply.text)) : Json(nullptr);
  if (reply.kind != RedisReplyKind::Array) return nullptr;
  const auto& items = reply.elements;
  Json out = kind == RedisValueKind::Hash ? Json::object() : Json::array();
  switch (kind) {
    case RedisValueKind::Hash:
      for (std::size_t i = 0; i + 1 < items.size(); i += 2) out[utf8_lossy(items[i].text)] = utf8_lossy(items[i + 1].text);
      break;
    case RedisValueKind::SortedSet:
      for (std::size_t i = 0; i + 1 < items.size(); i += 2)
        out.push_back(Json::array({utf8_lossy(items[i].text), items[i + 1].text}));
      break;
    case RedisValueKind::Set: {
      std::vector<std::string> members;
      for (const RedisReply& item : items) members.push_back(utf8_lossy(item.text));
      std::sort(members.begin(), members.end());
      for (std::string& member : members) out.push_back(std::move(member));
      break;
    }
    default:
      for (const RedisReply& item : items) out.push_back(utf8_lossy(item.text));
      break;
  }
  return Json(json_to_compact(out));
}

// The bytes a reply holds, for the source's cap on what it collects.
std::size_t redis_reply_bytes(const RedisReply& reply) {
  std::size_t bytes = reply.text.size();
  for (const RedisReply& element : reply.elements) bytes += redis_reply_bytes(element);
  return bytes;
}

}  // namespace

Result<std::vector<JsonValue>> redis_collect_rows(const RedisSourceSettings& settings, RedisLink& link,
                                                  const std::atomic<bool>* cancel) {
  TRY_ASSIGN(const std::vector<std::string> keys, redis_scan_keys(settings, link, cancel));
  std::vector<JsonValue> rows;
  rows.reserve(keys.size());
  std::size_t collected_bytes = 0;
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
    std::vector<std::optional<RedisValueKind>> kinds(typed);
    for (std::size_t i = 0; i < typed; ++i) {
      const RedisReply& type = types->replies[i];
      if (!redis_is_text_reply(type) || type.text == "none") continue;  // gone since the walk
      const RedisValueKind kind = redis_value_kind(type.text);
      if (kind == RedisValueKind::Unreadable)
        return query_error(fmt::format(
            "redis: key '{}' holds a {}, which src.redis cannot read (it reads strings, hashes, lists, sets and "
            "sorted sets); narrow 'keyPattern' to leave it out",
            utf8_lossy(keys[first + i]), utf8_lossy(type.text)));
      kinds[i] = kind;
      redis_add_read(batch, kind, keys[first + i]);
    }
    RedisExchangeResult values;
    if (batch.count > 0) {
      auto got = link.exchange(batch, true);
      if (!got) return redis_step_error("GET batch", got.error());
      // A key that changed type between TYPE and its read answers WRONGTYPE: it reads as null,
      // as one deleted in between reads as nil.
      if (const RedisReply* refused = redis_first_error(got->replies, true))
        return redis_step_error("GET batch", refused->text);
      values = std::move(*got);
    }
    std::size_t next_value = 0;
    for (std::size_t i = 0; i < typed; ++i) {
      Json row = Json::object();
      row["key"] = utf8_lossy(keys[first + i]);
      row["value"] = nullptr;
      collected_bytes += keys[first + i].size();
      if (kinds[i] && next_value < values.replies.size()) {
        const RedisReply& value = values.replies[next_value++];
        collected_bytes += redis_reply_bytes(value);
        row["value"] = redis_row_value(*kinds[i], value);
      }
      if (collected_bytes > kRedisSourceMaxBytes)
        return query_error(fmt::format(
            "redis: the keys and values read exceed {} bytes after {} key(s); narrow 'keyPattern' or lower "
            "'limit'",
            kRedisSourceMaxBytes, rows.size()));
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
