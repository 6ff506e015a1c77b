// snk.redis: one string key per upstream row, written in pipelined batches.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/url/userinfo.h"
#include "engine/connectors/messaging/stream_frame.h"
#include "engine/connectors/services/redis/stages.h"
#include "engine/doc/node_props.h"
#include "engine/exec/duckdb/row_texts.h"
#include "engine/exec/duckdb/stage_probes.h"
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

RedisRowWriter::RedisRowWriter(const RedisSinkSettings& settings, RedisLink& link, const std::atomic<bool>* cancel)
    : settings_(settings), link_(link), cancel_(cancel) {
  const auto ttl_end = std::to_chars(ttl_digits_, ttl_digits_ + sizeof ttl_digits_, settings.ttl_seconds).ptr;
  ttl_ = std::string_view(ttl_digits_, static_cast<std::size_t>(ttl_end - ttl_digits_));
}

Result<void> RedisRowWriter::build(const DuckdbRowTexts& rows, std::size_t first, std::size_t last) {
  batch_.clear();
  const bool whole_row = settings_.value_column.empty();
  for (std::size_t i = first; i < last; ++i) {
    const std::string_view text = rows.row(i);
    if (!text.starts_with('{')) return query_error("redis: upstream rows aren't JSON objects");
    // Only a row that needs more than its key's text is read as JSON: with the whole row as the
    // value, most rows never are.
    std::optional<Json> parsed;
    auto row_json = [&]() -> const Json& {
      if (!parsed) parsed = parse_row_text(text).value_or(Json());
      return *parsed;
    };
    std::string key_holder;
    std::string_view key;
    if (std::optional<std::string_view> column = rows.column(i)) {
      key = *column;
    } else {
      // No message text: the column holds null (the key "null") or is not in the row.
      std::optional<std::string> member = redis_member_text(row_json(), settings_.key_column);
      if (!member) return query_error(fmt::format("redis: keyColumn '{}' not in row", settings_.key_column));
      key_holder = std::move(*member);
      key = key_holder;
    }
    std::string value_holder;
    std::string_view value = text;
    if (!whole_row) {
      value_holder = redis_member_text(row_json(), settings_.value_column).value_or("");
      value = value_holder;
    }
    if (settings_.ttl_seconds > 0) batch_.add({"SETEX", key, ttl_, value});
    else batch_.add({"SET", key, value});
  }
  return {};
}

Result<void> RedisRowWriter::confirm() {
  const std::size_t count = std::exchange(in_flight_, 0);
  if (count == 0) return {};
  auto replies = link_.receive(count, false);
  if (!replies) return query_error(fmt::format("redis: SET batch: {}", url_for_display(replies.error())));
  if (replies->error_replies > 0 && !refusal_)
    refusal_ = Refusal{replies->error_replies, count, std::move(replies->first_error)};
  else
    written_ += count - replies->error_replies;
  return {};
}

EngineError RedisRowWriter::stopped(EngineError error) const {
  if (error.kind() == ErrorKind::Cancelled || written_ == 0) return error;
  return EngineError::query(with_delivered_rows(error.message(), written_));
}

Result<void> RedisRowWriter::write(const DuckdbRowTexts& rows) {
  const std::size_t batch_size = static_cast<std::size_t>(std::max<std::uint64_t>(settings_.batch_size, 1));
  // One batch stays in flight: the next is built and sent before the replies of the one before
  // are read, so that the server always has commands to work on.
  for (std::size_t first = 0; first < rows.size() && !refusal_; first += batch_size) {
    if (cancel_ != nullptr && cancel_->load()) {
      if (auto confirmed = confirm(); !confirmed) return std::unexpected(stopped(std::move(confirmed.error())));
      if (!refusal_) return cancelled_error();
      break;
    }
    if (auto built = build(rows, first, std::min(rows.size(), first + batch_size)); !built) {
      if (auto confirmed = confirm(); !confirmed) return std::unexpected(stopped(std::move(confirmed.error())));
      return std::unexpected(stopped(std::move(built.error())));
    }
    if (auto sent = link_.send(batch_); !sent)
      return std::unexpected(stopped(
          EngineError::query(fmt::format("redis: SET batch: {}", url_for_display(sent.error())))));
    if (auto confirmed = confirm(); !confirmed)  // the batch before, while the server works on this one
      return std::unexpected(stopped(std::move(confirmed.error())));
    in_flight_ = batch_.count;
  }
  if (refusal_) {
    auto finished = finish();
    if (!finished) return std::unexpected(std::move(finished.error()));
  }
  return {};
}

Result<std::uint64_t> RedisRowWriter::finish() {
  if (auto confirmed = confirm(); !confirmed) return std::unexpected(stopped(std::move(confirmed.error())));
  if (refusal_)
    return query_error(fmt::format(
        "redis: SET batch: the server refused {} of the batch's {} command(s), the first with: {} (its other "
        "commands were applied; {} key(s) of the other batches sent are written)",
        refusal_->refused, refusal_->of, refusal_->first, written_));
  return written_;
}

Result<std::uint64_t> redis_set_rows(const RedisSinkSettings& settings, const DuckdbRowTexts& rows, RedisLink& link,
                                     const std::atomic<bool>* cancel) {
  RedisRowWriter writer(settings, link, cancel);
  TRY(writer.write(rows));
  return writer.finish();
}

namespace {

Result<std::string> redis_sink_body(const NativeCall& call, std::optional<RedisRowWriter>& writer) {
  const RedisSinkSettings settings = redis_sink_settings_from_json(call.settings.get());
  std::unique_ptr<RedisLink> link;
  bool writer_failed = false;  // the error is the writer's own, with its count
  // The rows come from DuckDB a batch at a time, so that no more than a batch is held; the
  // connection opens with the first.
  auto streamed = duckdb_stream_row_texts(
      call.ctx, call.database, fmt::format("{}SELECT * FROM {}", call.input_views, quote_ident(settings.relation)),
      settings.key_column,
      static_cast<std::size_t>(std::min<std::uint64_t>(settings.batch_size, 1u << 20)),
      [&](const DuckdbRowTexts& rows) -> Result<void> {
        if (!writer) {
          auto opened = open_redis_link(settings.url, settings.timeouts);
          if (!opened)
            return query_error(fmt::format("redis: {}: {}", opened.error().at_connect ? "connect" : "client open",
                                           url_for_display(opened.error().text)));
          link = std::move(*opened);
          writer.emplace(settings, *link, call.ctx.cancel.get());
        }
        auto written = writer->write(rows);
        writer_failed = !written;
        return written;
      });
  if (!streamed) {
    if (!writer || writer_failed) return std::unexpected(std::move(streamed.error()));
    // DuckDB failed part-way: what was sent is confirmed first, so that the count is true.
    auto confirmed = writer->finish();
    if (!confirmed) return std::unexpected(std::move(confirmed.error()));
    return std::unexpected(writer->stopped(std::move(streamed.error())));
  }
  if (!writer) return with_rows_read_marker(0, fmt::format("redis: 0 rows to SET (from {})", settings.relation));
  TRY_ASSIGN(const std::uint64_t written, writer->finish());
  return with_rows_read_marker(*streamed, fmt::format("redis: SET {} key(s)", written));
}

}  // namespace

Result<std::string> run_redis_sink(const NativeCall& call) {
  // Outlives the call's settings and connection; only its count is read once the call is over.
  std::optional<RedisRowWriter> writer;
  Result<std::string> outcome = redis_sink_body(call, writer);
  if (!outcome && outcome.error().kind() == ErrorKind::Cancelled && writer) note_stopped_delivery(call, writer->written());
  return outcome;
}

}  // namespace sorbel
