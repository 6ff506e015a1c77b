#pragma once
// Subscriptions `<workspace>/subscriptions.json`: run a consumer pipeline when another pipeline
// publishes one of the assets it names. Matching publications (materialization events) to
// subscriptions, the identity of one delivery, the event templates of run parameters, and the
// static check for subscriptions whose pipelines would trigger each other forever.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lineage/asset_catalog.h"
#include "engine/orchestration/subscriptions/deliveries.h"
#include "engine/records/materialization_log.h"

namespace sorbel {

// Every key the reader takes in a subscription of subscriptions.json.
std::vector<std::string_view> subscription_record_keys();

struct Subscription {
  std::string id;
  std::string pipelineId;           // the consumer
  std::vector<std::string> assets;  // glob patterns over asset ids
  std::optional<std::string> producer;
  bool enabled = true;
  std::map<std::string, std::string> parameters;  // literal or "${event.NAME}"
  bool operator==(const Subscription&) const = default;
};

std::filesystem::path subscriptions_path(const std::filesystem::path& workspace);

// The subscriptions in file order; none when the file is missing or blank. Error: "{path}:
// {reason}" when it cannot be read (or passes 16 MiB) or is not an array of subscriptions.
std::expected<std::vector<Subscription>, std::string> load_subscriptions(
    const std::filesystem::path& workspace);

// Whether the event is a publication the subscription reacts to: enabled, not the consumer's
// own event, from the producer when one is named, and one of its asset patterns matching one
// of the event's assets (backslashes read as "/", a drive letter in either case).
bool subscription_matches(const Subscription& subscription, const Event& event);

// The consumers an event triggers: the pipelineId of every subscription that matches it, in
// subscription order (a consumer named by two matching subscriptions comes twice).
std::vector<std::string> matching_subscription_pipelines(const std::vector<Subscription>& subscriptions,
                                                         const Event& event);

// "dlv-" and the first 16 hex digits of a SHA-256 over the two length-prefixed ids.
std::string make_delivery_id(std::string_view subscription_id, std::string_view event_id);

// The subscription's parameters for this event, templates filled in; the first failure is
// the error text.
std::expected<std::map<std::string, std::string>, std::string> bind_event_parameters(
    const Subscription& subscription, const Event& event);

// Loops of pipelines that would trigger each other forever through the subscriptions, given
// what each pipeline writes: each loop a list of pipeline ids whose last repeats its first,
// sorted, without repeats.
std::vector<std::vector<std::string>> find_subscription_cycles(
    const std::vector<Touch>& touches, const std::vector<Subscription>& subscriptions);

// Inserts or replaces one delivery under the store lock "deliveries". A ledger that exists but
// cannot be read is refused ("{path}: {reason}") rather than replaced, so no entry a reader
// could still recover is dropped; the lock's and the write's errors are returned as well.
std::expected<void, std::string> record_delivery(const std::filesystem::path& workspace,
                                                 const Delivery& delivery);

}  // namespace sorbel
