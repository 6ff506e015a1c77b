// snk.redis: one string key per upstream row, written in pipelined batches.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "engine/base/json_text.h"
#include "engine/base/sql_text.h"
#include "engine/base/url_userinfo.h"
#include "engine/connectors/messaging/stream_frame.h"
#include "engine/connectors/services/redis_stages.h"
#include "engine/doc/node_props.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

namespace {

std::uint64_t redis_positive_setting(const Json& settings, std::string_view key, std::uint64_t fallback) {
  const std::optional<std::uint64_t> n = value_as_u64(find_prop(settings, key));
  return n && *n > 0 ? *n : fallback;
}

// A row's value of `column`: absent when the row has no such member; otherwise a string's own
// text and any other value's compact JSON ("null" for null).
std::optional<std::string> redis_member_text(const Json& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end()) return std::nullopt;
  return value_message_text(*it);
}

}  // namespace

RedisTimeouts redis_timeouts_from_json(const Json& settings) {
  RedisTimeouts timeouts;
  timeouts.connect_ms = static_cast<std::int64_t>(
      std::min<std::uint64_t>(redis_positive_setting(settings, "connect_timeout_ms", 10000), 3600000));
  timeouts.command_ms = static_cast<std::int64_t>(
      std::min<std::uint64_t>(redis_positive_setting(settings, "command_timeout_ms", 60000), 3600000));
  return timeouts;
}

RedisSinkSettings redis_sink_settings_from_json(const Json& settings) {
  RedisSinkSettings out;
  out.relation = json_get_string(settings, "relation").value_or("");
  out.url = json_get_string(settings, "url").value_or("");
  out.key_column = json_get_string(settings, "key_column").value_or("");
  out.value_column = json_get_string(settings, "value_column").value_or("");
  out.ttl_seconds = value_as_u64(find_prop(settings, "ttl_seconds")).value_or(0);
  out.batch_size = redis_positive_setting(settings, "batch_size", 1000);
  out.timeouts = redis_timeouts_from_json(settings);
  return out;
}

Result<std::uint64_t> redis_set_rows(const RedisSinkSettings& settings, const DuckdbRowTexts& rows, RedisLink& link,
                                     const std::atomic<bool>* cancel) {
  char ttl_digits[24];
  const auto ttl_end = std::to_chars(ttl_digits, ttl_digits + sizeof ttl_digits, settings.ttl_seconds).ptr;
  const std::string_view ttl(ttl_digits, static_cast<std::size_t>(ttl_end - ttl_digits));
  const std::size_t batch_size = static_cast<std::size_t>(std::max<std::uint64_t>(settings.batch_size, 1));
  const bool whole_row = settings.value_column.empty();
  RedisBatch batch;

  // The commands of rows [first, last), or the row's error.
  auto build = [&](std::size_t first, std::size_t last) -> Result<void> {
    batch.clear();
    for (std::size_t i = first; i < last; ++i) {
      const std::string_view text = rows.row(i);
      if (!text.starts_with('{')) return query_error("redis: upstream rows aren't JSON objects");
      // Only a row that needs more than its key's text is read as JSON: with the whole row as the
      // value, most rows never are.
      std::optional<Json> parsed;
      auto row_json = [&]() -> const Json& {
        if (!parsed) parsed = parse_json_text(text).value_or(Json());
        return *parsed;
      };
      std::string key_holder;
      std::string_view key;
      if (std::optional<std::string_view> column = rows.column(i)) {
        key = *column;
      } else {
        // No message text: the column holds null (the key "null") or is not in the row.
        std::optional<std::string> member = redis_member_text(row_json(), settings.key_column);
        if (!member) return query_error(fmt::format("redis: keyColumn '{}' not in row", settings.key_column));
        key_holder = std::move(*member);
        key = key_holder;
      }
      std::string value_holder;
      std::string_view value = text;
      if (!whole_row) {
        value_holder = redis_member_text(row_json(), settings.value_column).value_or("");
        value = value_holder;
      }
      if (settings.ttl_seconds > 0) batch.add({"SETEX", key, ttl, value});
      else batch.add({"SET", key, value});
    }
    return {};
  };

  // One batch stays in flight: the next is built and sent before the replies of the one before
  // are read, so that the server always has commands to work on. Every batch sent is confirmed
  // before the stage returns, whatever it returns, so that what it reports as written is what
  // the server applied.
  std::uint64_t written = 0;  // keys of the batches confirmed, the refused one aside
  std::size_t in_flight = 0;  // commands sent whose replies are not read yet
  struct Refusal {
    std::size_t refused = 0;
    std::size_t of = 0;
    std::string first;
  };
  std::optional<Refusal> refusal;  // the first batch the server refused commands of
  auto confirm = [&]() -> Result<void> {
    const std::size_t count = std::exchange(in_flight, 0);
    if (count == 0) return {};
    auto replies = link.receive(count, false);
    if (!replies) return query_error(fmt::format("redis: SET batch: {}", url_for_display(replies.error())));
    if (replies->error_replies > 0 && !refusal)
      refusal = Refusal{replies->error_replies, count, std::move(replies->first_error)};
    else
      written += count - replies->error_replies;
    return {};
  };

  for (std::size_t first = 0; first < rows.size() && !refusal; first += batch_size) {
    if (cancel != nullptr && cancel->load()) {
      TRY(confirm());
      if (!refusal) return cancelled_error();
      break;
    }
    if (auto built = build(first, std::min(rows.size(), first + batch_size)); !built) {
      TRY(confirm());
      return std::unexpected(std::move(built.error()));
    }
    if (auto sent = link.send(batch); !sent)
      return query_error(fmt::format("redis: SET batch: {}", url_for_display(sent.error())));
    TRY(confirm());  // the batch before, while the server works on this one
    in_flight = batch.count;
  }
  TRY(confirm());
  if (refusal)
    return query_error(fmt::format(
        "redis: SET batch: the server refused {} of the batch's {} command(s), the first with: {} (its other "
        "commands were applied; {} key(s) of the other batches sent are written)",
        refusal->refused, refusal->of, refusal->first, written));
  return written;
}

Result<std::string> run_redis_sink(const NativeCall& call) {
  const RedisSinkSettings settings = redis_sink_settings_from_json(call.settings.get());
  TRY_ASSIGN(DuckdbRowTexts rows,
             read_upstream_row_texts(call.ctx, call.database, settings.relation, settings.key_column));
  if (rows.empty()) return fmt::format("redis: 0 rows to SET (from {})", settings.relation);
  auto link = open_redis_link(settings.url, settings.timeouts);
  if (!link)
    return query_error(fmt::format("redis: {}: {}", link.error().at_connect ? "connect" : "client open",
                                   url_for_display(link.error().text)));
  TRY_ASSIGN(const std::uint64_t written, redis_set_rows(settings, rows, **link, call.ctx.cancel.get()));
  return fmt::format("redis: SET {} key(s)", written);
}

}  // namespace sorbel
