#pragma once
// The Redis stages: snk.redis writes one string key per upstream row (SET, or SETEX with an
// expiry), sending the rows in pipelined batches; src.redis walks the key space with SCAN and
// lands one row {key, value} per key, the value of each read whole (GET, HGETALL, LRANGE,
// SMEMBERS, ZRANGE). Both run on one
// blocking connection on the stage's thread and read the run's cancel flag before each
// exchange with the server. Nothing is retried and nothing outlives the call but the keys
// written.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/services/redis/client.h"
#include "engine/error.h"
#include "engine/exec/duckdb/row_texts.h"

namespace sorbel {

struct NativeCall;

struct RedisSinkSettings {
  std::string relation;         // the upstream relation
  std::string url;              // redis://[user:password@]host[:port][/database]
  std::string key_column;
  std::string value_column;     // empty: the whole row, as compact JSON, is the value
  std::uint64_t ttl_seconds = 0;  // 0: no expiry (SET); else SETEX
  std::uint64_t batch_size = 1000;  // at least 1
  RedisTimeouts timeouts;
};

struct RedisSourceSettings {
  std::string relation;  // the relation the rows land in
  std::string url;
  std::string key_pattern = "*";
  std::uint64_t limit = 10000;  // at least 1
  RedisTimeouts timeouts;
};

// SCAN asks for this many keys per step; TYPE and the reads go in pipelines of this many keys.
inline constexpr std::uint64_t kRedisScanCount = 500;

// The most the source collects (key names and values together) before landing them.
inline constexpr std::size_t kRedisSourceMaxBytes = std::size_t{1} << 30;

// The records the node compiler writes ({"relation", "url", "key_column", "value_column",
// "ttl_seconds", "batch_size"} and {"node_id", "url", "key_pattern", "limit"}), with the
// optional "connect_timeout_ms" and "command_timeout_ms"; a missing or out-of-range value takes
// its default.
RedisSinkSettings redis_sink_settings_from_json(const Json& settings);
RedisTimeouts redis_timeouts_from_json(const Json& settings);
RedisSourceSettings redis_source_settings_from_json(const Json& settings);

// Writes one key per row in pipelined batches of `batch_size`, the next batch sent before the
// replies of the one before are read, reading `cancel` before each batch (Cancelled once the
// batch in flight is confirmed; earlier batches stay written). `rows` carry the key column's
// message text. The number of keys written, or Query: "redis: upstream rows aren't JSON
// objects", "redis: keyColumn '{}' not in row", "redis: SET batch: {}" (a write or read failed,
// or the server refused commands of a batch: the stage fails after the batch in flight is
// confirmed; the refused batch's other commands stay applied, and nothing more is sent).
Result<std::uint64_t> redis_set_rows(const RedisSinkSettings& settings, const DuckdbRowTexts& rows, RedisLink& link,
                                     const std::atomic<bool>* cancel);

// redis_set_rows for rows that come in parts: `write` each part in order, then `finish`, which
// confirms the batch still in flight and gives the number of keys written. An error of either
// after some keys were written says how many ("... (n row(s) were delivered before the
// failure)"); after an error the writer is spent.
class RedisRowWriter {
 public:
  RedisRowWriter(const RedisSinkSettings& settings, RedisLink& link, const std::atomic<bool>* cancel);
  Result<void> write(const DuckdbRowTexts& rows);
  Result<std::uint64_t> finish();
  // `error` with the number of keys written so far (unchanged for Cancelled or none written).
  EngineError stopped(EngineError error) const;
  // Keys of the batches confirmed so far: after a stop, those the server has.
  std::uint64_t written() const { return written_; }

 private:
  struct Refusal {
    std::size_t refused = 0;
    std::size_t of = 0;
    std::string first;
  };
  Result<void> build(const DuckdbRowTexts& rows, std::size_t first, std::size_t last);
  Result<void> confirm();

  const RedisSinkSettings& settings_;
  RedisLink& link_;
  const std::atomic<bool>* cancel_;
  char ttl_digits_[24] = {};
  std::string_view ttl_;
  RedisBatch batch_;
  std::uint64_t written_ = 0;   // keys of the batches confirmed, the refused one aside
  std::size_t in_flight_ = 0;  // commands sent whose replies are not read yet
  std::optional<Refusal> refusal_;  // the first batch the server refused commands of
};

// Collects the keys matching the pattern (duplicates of the walk dropped) and reads their
// values: one row {key, value} per key, the value a string's text, or the JSON text of a
// hash (object), list (array), set (sorted array) or sorted set (array of [member, score]);
// null for a key gone since the walk. Cancelled when `cancel` is set before a SCAN step or a
// read batch; Query "redis: SCAN: {}", "redis: TYPE batch: {}", "redis: GET batch: {}", and
// Query when more than `limit` keys match, when a key holds a type it cannot read (a stream, a
// module's type), or when the keys and values exceed kRedisSourceMaxBytes.
Result<std::vector<JsonValue>> redis_collect_rows(const RedisSourceSettings& settings, RedisLink& link,
                                                  const std::atomic<bool>* cancel);

// The executors of snk.redis and src.redis.
Result<std::string> run_redis_sink(const NativeCall& call);
Result<std::string> run_redis_source(const NativeCall& call);

}  // namespace sorbel
