#pragma once
// The NATS stages: snk.nats publishes every upstream row as one message on a subject (or on a
// per-row suffixed subject), reading the rows from DuckDB a batch at a time on one thread while
// another publishes the batches read before, and counting rows as delivered once the server has
// proved it has them (a flush after them); src.nats collects what arrives on a subject during
// one bounded window and lands it as rows {subject, payload}. Plain subject messaging only: nothing is
// acknowledged or remembered between runs. The client (libnats) is reached through the "nats"
// bridge.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

struct NativeCall;

// Per server URL the connect waits at most this long, so that the whole connect stays near
// 30 seconds whatever the number of servers.
inline constexpr std::int64_t kNatsConnectBudgetMs = 30000;

struct NatsSinkSettings {
  std::string relation;  // the upstream relation
  std::string urls;      // one or more server URLs, comma-separated
  std::string subject;
  std::string subject_suffix_column;  // empty: every row goes to `subject`
  std::uint64_t batch_size = 500;
};

struct NatsSourceSettings {
  std::string relation;  // the relation the rows land in
  std::string urls;
  std::string subject;
  std::uint64_t max_records = 1000;
  std::uint64_t timeout_ms = 5000;
};

// The records the node compiler writes ({"relation", "urls", "subject", "subject_suffix_column",
// "batch_size"} and {"node_id", "urls", "subject", "max_records", "timeout_ms"}); a count that
// is missing or out of range takes its default.
NatsSinkSettings nats_sink_settings_from_json(const Json& settings);
NatsSourceSettings nats_source_settings_from_json(const Json& settings);

// The server list: `urls` cut at every comma, each piece trimmed, empty pieces left out.
std::vector<std::string> nats_server_list(const std::string& urls);

// The subject one row goes to: `subject`, or `subject` "." suffix, where the suffix is the
// message text of the row's suffix column (a text as it is, anything else as compact JSON, a
// null as "null"). No suffix (no column named, or the rows have no such column) or an empty
// one: the bare subject.
std::string nats_row_subject(const std::string& subject, const std::optional<std::string_view>& suffix);

// What a collection gave: the rows {subject, payload} in arrival order, and, when the
// connection to the server was lost before the window ended, how far into the window.
struct NatsCollected {
  std::vector<JsonValue> rows;
  std::optional<std::uint64_t> lost_after_ms;
};

// Subscribes and collects {subject, payload} rows until `max_records` arrived, the window of
// `timeout_ms` (from the subscription) ended or the connection was lost. The cancel flag is
// read at least every 100 ms while waiting. Error texts: "connect: ...", "subscribe: ...",
// "cancelled".
std::expected<NatsCollected, std::string> nats_collect_messages(const NatsSourceSettings& settings,
                                                                std::shared_ptr<std::atomic<bool>> cancel);

// The executors of snk.nats and src.nats.
Result<std::string> run_nats_sink(const NativeCall& call);
// snk.nats's work ahead of its stage (engine/exec/loop/stage_prewarm.h): loads the client.
void nats_sink_prewarm(const std::atomic<bool>* stop, const std::string& database, const JsonValue& settings);
Result<std::string> run_nats_source(const NativeCall& call);

}  // namespace sorbel
