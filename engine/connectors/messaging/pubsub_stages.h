#pragma once
// Google Cloud Pub/Sub over its REST API: the sink publishes every upstream row as one message
// to a topic; the source pulls one batch from a subscription, lands it, and acknowledges it only
// once the whole run has succeeded (leave_for_run_end), so that a failed run leaves the messages
// to be delivered again.
//
// The endpoint is SORBEL_PUBSUB_ENDPOINT (default https://pubsub.googleapis.com); project,
// topic and subscription go into the request path percent-encoded. The access token is used as
// the settings hold it and never appears in a message.

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The largest pull answer read; one pull carries at most 1,000 messages of at most 10 MB each,
// far beyond what one stage should hold, so a larger answer fails instead of filling memory.
inline constexpr std::size_t kPubSubMaxAnswerBytes = 64u << 20;

// snk.pubsub. Settings {"relation", "project", "topic", "access_token", "batch_size"}.
// Summary "pubsub: published {n} message(s) to {topic}", or "pubsub: 0 rows to publish to
// {topic}" without a request. Errors: "pubsub transport: {}", "pubsub HTTP {status} on publish:
// {first 300 characters of the body}"; Cancelled before a batch when the run is cancelled
// (earlier batches stay published).
Result<std::string> run_pubsub_sink(const NativeCall& call);

// src.pubsub. Settings {"node_id", "project", "subscription", "access_token", "max_messages"}.
// One pull; rows {message_id, publish_time, data}. Summary "pubsub: materialized {n}
// message(s) into {relation}". Errors: "pubsub transport: {}", "pubsub HTTP {status} on pull:
// {}", "pubsub: response not JSON: {}", and the landing's errors (no acknowledgement then). The
// acknowledge request is sent after the run, and only when the run succeeded.
Result<std::string> run_pubsub_source(const NativeCall& call);

}  // namespace sorbel
