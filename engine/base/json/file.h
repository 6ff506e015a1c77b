#pragma once
// Reading a small workspace document that may be absent or damaged, where the caller treats
// every such case alike (baselines, delivery records, ...).

#include <cstddef>
#include <filesystem>
#include <optional>

#include "engine/base/json/value.h"

namespace sorbel {

// Workspace documents read this way are small; a larger file is not one of them.
inline constexpr std::size_t kMaxJsonFileBytes = std::size_t{32} << 20;

// The file's text parsed as one JSON value; nothing when it is missing, unreadable, not UTF-8,
// larger than kMaxJsonFileBytes or not valid JSON.
std::optional<Json> read_json_file(const std::filesystem::path& path);

}  // namespace sorbel
