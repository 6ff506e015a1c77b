/*
 * Reads one shard of a Kinesis stream into rows through signed JSON calls: it lists the shards,
 * gets an iterator for the chosen one, then polls with the iterator that each answer hands back.
 * The required settings are checked before the first request. Rows gather in memory and land
 * together after the loop, so an error or a cancellation while polling lands nothing. The loop
 * ends on enough rows, a closed shard or the poll cap, and the cap is an error only when the last
 * poll still brought records and rows are still wanted.
 */
#include "engine/connectors/messaging/kinesis_source.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "engine/base/base64_text.h"
#include "engine/base/json/member_readers.h"
#include "engine/base/json/text.h"
#include "engine/base/utf8.h"
#include "engine/connectors/messaging/stream_frame.h"
#include "engine/context/aws/json_request.h"
#include "engine/context/service_endpoint.h"

namespace sorbel {

namespace {

constexpr std::uint64_t kKinesisDefaultMaxRecords = 1000;

// A number, a null or an empty text gives the same error as a missing member, for example
// "src.kinesis: region required".
Result<std::string> kinesis_text_setting(const Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::unexpected(EngineError::config(fmt::format("src.kinesis: {} required", key)));
  return it->get<std::string>();
}

// Missing, non-integer and negative values give the fallback, but 0 passes, because shard index 0
// is a real choice. With a fallback of 1000, both -3 and 2.5 give 1000.
std::uint64_t kinesis_count_setting(const Json& settings, const char* key, std::uint64_t fallback) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t n = it->get<std::int64_t>();
  return n < 0 ? fallback : static_cast<std::uint64_t>(n);
}

Result<AwsJsonEndpoint> kinesis_endpoint(const EngineContext& ctx, const std::string& region) {
  return aws_json_endpoint("src.kinesis", region, ctx.settings.kinesis_endpoint, kKinesisDefaultEndpoint,
                           "SORBEL_KINESIS_ENDPOINT");
}

// One record as a row: a payload that is a JSON object is the row itself; anything else is
// kept as text beside the record's partition key and sequence number.
Json kinesis_record_row(const Json& record) {
  // Data that does not decode becomes empty text instead of an error, so the record still gives a
  // row with its partition key and sequence number.
  const auto decoded = decode_base64(json_member_text(record, "Data"));
  const std::string payload = decoded ? utf8_lossy(*decoded) : std::string();
  // A payload {"id":7} lands as a row with the single member id, without partition key or sequence
  // number. Valid JSON that is not an object, such as [1,2] or 7, stays text under data.
  if (auto parsed = parse_json_text_exact(payload); parsed && parsed->is_object()) return std::move(*parsed);
  Json row = Json::object();
  row["partition_key"] = json_member_text(record, "PartitionKey");
  row["sequence_number"] = json_member_text(record, "SequenceNumber");
  row["data"] = payload;
  return row;
}

// Sleeps `pause` unless the run is cancelled first; true when it was.
bool kinesis_pause_cancelled(const EngineContext& ctx, std::chrono::milliseconds pause) {
  // The deadline is on the steady clock, so a change of the system time does not stretch it. The
  // sleeps last about 20 ms, so a pause of 200 ms looks at the cancel flag roughly ten times.
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) {
    if (ctx.cancelled()) return true;
    // The time left can turn negative between the loop test and this call; sleep_for then returns
    // at once.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
  }
  // Catches a cancellation that came during the last sleep.
  return ctx.cancelled();
}

}  // namespace

Result<std::string> run_kinesis_source(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  const Json& settings = call.settings.get();
  std::string relation = settings.value("node_id", std::string());
  if (relation.empty()) relation = std::string(call.relation);

  AwsJsonCredentials credentials;
  TRY_ASSIGN(credentials.region, kinesis_text_setting(settings, "region"));
  TRY_ASSIGN(credentials.access_key_id, kinesis_text_setting(settings, "access_key_id"));
  TRY_ASSIGN(credentials.secret_access_key, kinesis_text_setting(settings, "secret_access_key"));
  if (auto token = settings.find("session_token"); token != settings.end() && token->is_string() &&
                                                   !token->get_ref<const std::string&>().empty())
    credentials.session_token = token->get<std::string>();
  TRY_ASSIGN(const std::string stream, kinesis_text_setting(settings, "stream_name"));
  // Only the exact text LATEST skips the records already in the shard; any other value, lower case
  // included, reads from the oldest one.
  const std::string iterator_type =
      json_member_text(settings, "iterator_type") == "LATEST" ? "LATEST" : "TRIM_HORIZON";
  const std::uint64_t shard_index = kinesis_count_setting(settings, "shard_index", 0);
  std::uint64_t max_records = kinesis_count_setting(settings, "max_records", kKinesisDefaultMaxRecords);
  // A limit of 0 would end the poll loop before its first request.
  if (max_records == 0) max_records = kKinesisDefaultMaxRecords;

  if (ctx.cancelled()) return cancelled_error();
  TRY_ASSIGN(const AwsJsonEndpoint endpoint, kinesis_endpoint(ctx, credentials.region));
  const std::atomic<bool>* stop = ctx.cancel.get();

  Json list = Json::object();
  list["StreamName"] = stream;
  TRY_ASSIGN(const JsonValue shards_answer,
             kinesis_sign_request(endpoint, credentials, "Kinesis_20131202.ListShards", list, stop));
  // An answer without a Shards array leaves the list empty and ends in the error below with "got 0
  // shards".
  std::vector<Json> shards;
  if (shards_answer->is_object()) {
    auto it = shards_answer->find("Shards");
    if (it != shards_answer->end() && it->is_array()) shards.assign(it->begin(), it->end());
  }
  // The index is checked before the element is touched: index 2 with two shards gives null and the
  // error "no shard at index 2 (got 2 shards)". An entry without a text ShardId ends in the same
  // error.
  const Json* shard = shard_index < shards.size() ? &shards[shard_index] : nullptr;
  if (shard == nullptr || !shard->is_object() || !shard->contains("ShardId") || !(*shard)["ShardId"].is_string())
    return query_error(fmt::format("kinesis: no shard at index {} (got {} shards)", shard_index, shards.size()));

  Json iterator_request = Json::object();
  iterator_request["StreamName"] = stream;
  iterator_request["ShardId"] = (*shard)["ShardId"];
  iterator_request["ShardIteratorType"] = iterator_type;
  TRY_ASSIGN(const JsonValue iterator_answer,
             kinesis_sign_request(endpoint, credentials, "Kinesis_20131202.GetShardIterator", iterator_request, stop));
  if (!iterator_answer->is_object() || !iterator_answer->contains("ShardIterator") ||
      !(*iterator_answer)["ShardIterator"].is_string())
    return query_error("kinesis: no ShardIterator returned");
  std::string iterator = (*iterator_answer)["ShardIterator"].get<std::string>();

  std::vector<JsonValue> rows;
  std::uint64_t polls = 0;
  // Lives outside the loop because the check after it needs the size of the last answer.
  std::size_t last_count = 0;
  bool shard_closed = false;
  while (rows.size() < max_records && polls < kKinesisPollCap) {
    if (ctx.cancelled()) return cancelled_error();
    Json get = Json::object();
    get["ShardIterator"] = iterator;
    // With max_records 25000 and full answers, the three polls ask for 10000, 10000 and 5000.
    get["Limit"] = std::min<std::uint64_t>(max_records - rows.size(), kKinesisMaxLimit);
    TRY_ASSIGN(const JsonValue answer,
               kinesis_sign_request(endpoint, credentials, "Kinesis_20131202.GetRecords", get, stop));
    last_count = 0;
    if (answer->is_object()) {
      auto records = answer->find("Records");
      if (records != answer->end() && records->is_array()) {
        last_count = records->size();
        for (const Json& record : *records) {
          if (rows.size() >= max_records) break;
          rows.emplace_back(kinesis_record_row(record));
        }
      }
    }
    ++polls;
    // No next iterator: the shard is closed and read to its end.
    if (!answer->is_object() || !answer->contains("NextShardIterator") || !(*answer)["NextShardIterator"].is_string()) {
      shard_closed = true;
      break;
    }
    // The new iterator points past the records just read; polling with the old one again would
    // return them twice.
    iterator = (*answer)["NextShardIterator"].get<std::string>();
    // Pauses only after an empty answer, so a busy shard is read without delay. A hundred empty
    // polls spend about 20 seconds in pauses and then end without an error.
    if (last_count == 0 && kinesis_pause_cancelled(ctx, kKinesisIdlePause)) return cancelled_error();
  }

  // An empty last poll counts as caught up, and the rows land as usual. If poll 100 still brought
  // records and the limit is not reached, the run fails instead of landing a partial read as if it
  // were whole; reaching max_records on that very poll is a success.
  if (!shard_closed && polls == kKinesisPollCap && last_count > 0 && rows.size() < max_records)
    return query_error(fmt::format(
        "kinesis: reached the {}-poll safety cap after {} record(s) from {}/shard[{}] with data still flowing; "
        "raise maxRecords or read the shard in smaller passes",
        kKinesisPollCap, rows.size(), stream, shard_index));

  TRY(spill_rows_untyped(ctx, call.database, relation, rows));
  return fmt::format("kinesis: read {} record(s) from {}/shard[{}] -> {}", rows.size(), stream, shard_index,
                     relation);
}

}  // namespace sorbel
