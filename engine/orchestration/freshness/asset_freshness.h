#pragma once
// When each asset was last written, read back from the run histories and the materialization
// event log, and whether a freshness limit ("maximumAge" of an owner rule) is met.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/lineage/catalog_forms.h"

namespace sorbel {

// The newest successful write of one asset.
struct AssetWrite {
  std::optional<std::uint64_t> rows;
  std::string lastWrittenAt;  // RFC 3339 text as recorded
  std::string pipelineId;
  bool operator==(const AssetWrite&) const = default;
};

// Asset id to its newest write: the write touches of every complete "ok" record of every
// history file directly in <workspace>/runs (the file stem names the pipeline), then the
// assets of every materialization event (no rows). An entry is replaced only by a write whose
// time text sorts after it. Unreadable files are passed over, and the events are read even
// when the runs folder cannot be listed; never fails.
std::map<std::string, AssetWrite> asset_last_writes(const std::filesystem::path& workspace);

// Seconds of a duration text: digits, optionally followed by "s", "m", "h" or "d". Nothing for
// any other text or a value past 64 bits.
std::optional<std::uint64_t> parse_max_age_seconds(std::string_view text);

// Seconds since the Unix epoch of an RFC 3339 time ("2026-03-01T07:15:02.250+00:00", "Z" or
// any offset, any fraction, which is dropped); nothing when the text is not one.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

// Unknown when `maximum_age` is not a duration; fresh when a write is known and the limit is
// at least its age; stale otherwise (no write known, or older than the limit).
FreshnessState freshness_state(std::string_view maximum_age, bool written, std::int64_t age_seconds);

}  // namespace sorbel
