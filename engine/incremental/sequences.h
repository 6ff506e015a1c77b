#pragma once
// Sequences: a feed of objects applied in order (deltas D20260901.zip, D20260902.zip, ...). An
// object's name yields its key through a pattern with one placeholder; keys are ordered and
// stepped by date cadence or as integers; the chain from the baseline to the newest key is made
// of links, a key that was never published being a hole; each published link becomes a slice
// that, with continuity required, waits for its predecessor to succeed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/incremental/partition_plan.h"
#include "engine/records/forms/operational_forms.h"

namespace sorbel {

struct DateOrder {
  Cadence cadence = Cadence::Day;
};
struct IntegerOrder {};
using SequenceOrder = std::variant<DateOrder, IntegerOrder>;

struct SequencePattern {
  std::string prefix;
  std::string suffix;
  std::optional<std::string> dateFormat;  // absent for {seq}
};

struct SequenceLink {
  std::string key;
  std::optional<std::string> previous;
  std::optional<std::string> object;  // absent: a hole
};

// The chain context of the slices of one sequence backfill.
struct SequenceContext {
  std::string pipeline;
  bool requireContinuity = false;
  std::optional<std::string> baseline;  // the effective baseline
  std::optional<std::string> epoch;     // the effective epoch
  std::optional<std::string> release;
};

std::expected<SequencePattern, std::string> parse_sequence_pattern(std::string_view pattern);
// The text between prefix and suffix of the name after the last "/"; none when it does not match.
std::optional<std::string> match_sequence_pattern(const SequencePattern& pattern,
                                                  std::string_view object);
// The canonical key of a captured text ("00042" -> "42"; a date -> the key of its period).
std::expected<std::string, std::string> extract_sequence_key(
    const std::optional<std::string>& date_format, const SequenceOrder& order,
    std::string_view captured);
// The key after `key`; none at the end of the range or for an unreadable key.
std::optional<std::string> next_partition_key(const SequenceOrder& order, std::string_view key);
// The key as its comparable value: text (date keys), a number (integer keys), or none.
std::optional<std::variant<std::string, std::int64_t>> sequence_key_value(const SequenceOrder& order,
                                                                          std::string_view key);
// Whether key `a` comes before `b`: by value when both read as keys of the order, else by
// their text.
bool sequence_key_less(const SequenceOrder& order, std::string_view a, std::string_view b);

// Walks the chain from the baseline's successor (or the smallest observed key) to the largest
// observed key; keys between that nobody published are holes. At most 200,000 links.
std::expected<std::vector<SequenceLink>, std::string> walk_sequence_chain(
    const SequenceOrder& order, const std::optional<std::string>& baseline,
    const std::map<std::string, std::string>& observed);

// Key -> state over the sequence backfills of the pipeline and epoch (absent matches absent);
// a succeeded state wins over any other.
std::map<std::string, PartitionState> collect_claimed_sequence_keys(
    const std::filesystem::path& workspace, std::string_view pipeline,
    const std::optional<std::string>& epoch);

// The requested slice of a published link; none for a hole.
std::optional<PartitionRun> build_sequence_slice(const SequenceLink& link, const SequenceContext& ctx);

// The key the slice still waits for: its `requires` when no slice of `slices` with that key has
// succeeded.
std::optional<std::string> unmet_requirement(const std::vector<PartitionRun>& slices,
                                             const PartitionRun& slice);

}  // namespace sorbel
