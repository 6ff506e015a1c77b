#pragma once
// The time limits every Kafka step keeps: the client's own retries have no overall deadline, so
// each step is bounded here.

namespace sorbel {

// Reaching the bootstrap brokers and reading the cluster's metadata.
inline constexpr int kKafkaConnectTimeoutMs = 30'000;
// Waiting for the cluster to know the topic and partition, and asking a partition's offsets.
inline constexpr int kKafkaPartitionTimeoutMs = 30'000;
// A record's delivery, the client's retries included (message.timeout.ms), and the wait for a
// batch's delivery reports a little beyond it.
inline constexpr int kKafkaDeliveryTimeoutMs = 60'000;
inline constexpr int kKafkaBatchWaitMs = 75'000;
// How long one fetch lets the broker wait for records.
inline constexpr int kKafkaFetchWaitMs = 1'000;

}  // namespace sorbel
