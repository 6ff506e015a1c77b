#pragma once
// The Kafka client bridge (librdkafka): a producer that sends a batch to one partition and waits
// for its delivery reports, and a consumer that reads one partition from an offset we choose.
// No consumer group and no offset commits: the position of a source is ours, kept in its state
// file. Errors come back as texts; the library's own log lines never reach standard error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbel {

// Client properties as librdkafka names them ("bootstrap.servers", "security.protocol", ...).
using KafkaConfigPairs = std::vector<std::pair<std::string, std::string>>;

// One record to send: no key when `key` is empty-optional. The bytes are the caller's, read
// during the produce call.
struct KafkaOutRecord {
  std::optional<std::string_view> key;
  std::string_view value;
};

// One record read.
struct KafkaInRecord {
  std::int64_t offset = 0;
  std::int64_t timestamp_ms = 0;  // as the client reports it (create or log-append time)
  std::optional<std::string> key;
  std::optional<std::string> value;
};

struct KafkaBridge {
  // A client of `kind` (true: producer, false: consumer) from `config`, connected: it waits up
  // to `timeout_ms` for the cluster's metadata. Null with `error` set when the configuration is
  // refused or no broker answered in time (with the last error the client reported).
  void* (*connect)(bool producer, const KafkaConfigPairs& config, int timeout_ms, std::string& error);
  // The two halves of connect, for a caller with other work to do while the client reaches the
  // brokers: `open` builds the client and returns at once (its own threads connect), null with
  // `error` set when the configuration is refused; `await_metadata` then waits up to
  // `timeout_ms` for the cluster's metadata: empty on success, else connect's error text (the
  // client stays open for close).
  void* (*open)(bool producer, const KafkaConfigPairs& config, std::string& error);
  std::string (*await_metadata)(void* client, int timeout_ms);
  // Waits up to `timeout_ms` until the cluster knows `topic` and its `partition`, asking again
  // while it does not. Empty on success, else why not.
  std::string (*await_partition)(void* client, const std::string& topic, std::int32_t partition,
                                 int timeout_ms);
  // Hands `records` to the client for the partition, each with `timestamp_ms`, waiting while
  // its queue is full (up to `timeout_ms` in all), so that the queue stays full while the
  // acknowledgements come; a delivery that failed so far, of this batch or an earlier one, is
  // the result. With `last`, then waits (within the same `timeout_ms`) for the delivery report
  // of every record handed over by every call. Empty when no record failed (and, with `last`,
  // every one was acknowledged), else the first failure.
  std::string (*produce_batch)(void* client, const std::string& topic, std::int32_t partition,
                               const std::vector<KafkaOutRecord>& records, std::int64_t timestamp_ms,
                               int timeout_ms, bool last);
  // The partition's earliest (`latest` false) or latest offset, asked of the leader with a wait
  // of at most `timeout_ms`. Empty on success.
  std::string (*query_offset)(void* client, const std::string& topic, std::int32_t partition, bool latest,
                              int timeout_ms, std::int64_t& offset);
  // The records of the partition from `offset` on that arrive within `wait_ms` (the first one
  // waited for, the rest taken as they are already there), at most `max_records` and about
  // `max_bytes` of keys and values. A reader started at a new offset first waits up to
  // `setup_ms` for the broker's first answer (finding the leader and connecting to it are not
  // part of the broker's wait); an answer that shows the end of the partition starts the
  // `wait_ms` wait for new records. Empty `out` when nothing arrived. `at_end` is set when the
  // records reach the partition's end as it stands: a further fetch would only wait. Empty text
  // on success.
  std::string (*fetch)(void* client, const std::string& topic, std::int32_t partition, std::int64_t offset,
                       int wait_ms, int setup_ms, std::size_t max_records, std::size_t max_bytes,
                       std::vector<KafkaInRecord>& out, bool& at_end);
  // Stops the client's threads and frees it.
  void (*close)(void* client);
};

}  // namespace sorbel
