#pragma once
// src.kinesis: reads one shard of a Kinesis data stream through the service's JSON API
// (ListShards, GetShardIterator, then GetRecords until enough records, the shard's end, or the
// poll cap), and lands the records as rows. No position is kept between runs: each run starts
// again from its iterator type.
//
// The endpoint is SORBEL_KINESIS_ENDPOINT (default https://kinesis.{region}.amazonaws.com,
// "{region}" standing for the stage's region).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// GetRecords calls per run; the run makes at most two more calls (ListShards, GetShardIterator).
inline constexpr std::uint64_t kKinesisPollCap = 100;
// The largest Limit one GetRecords call may ask for.
inline constexpr std::uint64_t kKinesisMaxLimit = 10000;
// The wait after a GetRecords answer without records, so that an idle shard is not hammered.
inline constexpr std::chrono::milliseconds kKinesisIdlePause{200};

// Settings {"node_id", "region", "access_key_id", "secret_access_key", "stream_name",
// "session_token" (text or null), "iterator_type", "shard_index", "max_records"}.
// Summary "kinesis: read {n} record(s) from {stream}/shard[{index}] -> {relation}". Errors:
// those of kinesis_sign_request unchanged, "kinesis: no shard at index {} (got {} shards)",
// "kinesis: no ShardIterator returned", the poll-cap error, the landing's errors; Cancelled
// before the first call or a poll, or during a pause, when the run is cancelled (nothing lands).
Result<std::string> run_kinesis_source(const NativeCall& call);

}  // namespace sorbel
