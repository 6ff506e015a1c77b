#pragma once
// The `sequence` block of a pipeline document: where the feed's objects are published, the
// pattern that reads a key from an object's name, how keys are ordered, and where the chain
// starts.

#include <expected>
#include <optional>
#include <string>

#include "engine/base/json/value.h"
#include "engine/incremental/sequences.h"

namespace sorbel {

struct SequenceDef {
  std::optional<std::string> uri;  // the collection: s3://bucket/prefix, file://dir or a folder
  std::string pattern;             // the deltas' names
  SequenceOrder order;
  bool requireContinuity = false;
  std::optional<std::string> baseline;  // canonical key (see canonical_sequence_key)
  std::optional<std::string> epoch;
  std::optional<std::string> snapshotPattern;  // the full snapshots' names
};

// Reads the block; the baseline is made canonical. Errors are single texts naming the member:
// "invalid type: expected struct SequenceDef", "missing field `pattern`", "missing field
// `order`", "missing field `type`", "invalid type for `{member}`, expected a string", "unknown
// variant `{type}`, expected `date` or `integer`", "unknown variant `{cadence}`, expected one of
// `hour`, `day`, `week`, `month`, `year`", "invalid type for `requireContinuity`, expected a
// boolean".
std::expected<SequenceDef, std::string> read_sequence_def(const Json& block);

// The key in the order's canonical form ("007" -> "7"; a date -> the key of its period); the
// text as it is when it does not read as a key.
std::string canonical_sequence_key(const SequenceOrder& order, const std::string& key);

}  // namespace sorbel
