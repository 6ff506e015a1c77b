#include "engine/incremental/checkpoint_upkeep.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/byte_size.h"
#include "engine/base/file_text.h"
#include "engine/base/json_text.h"
#include "engine/base/utf8.h"
#include "engine/orchestration/freshness/asset_freshness.h"
#include "engine/state/row_checkpoints.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

struct CheckpointFileRef {
  std::string pipeline, node;
  fs::path path;
};

std::vector<CheckpointFileRef> list_checkpoint_files(const fs::path& workspace) {
  std::vector<CheckpointFileRef> files;
  std::error_code ec;
  for (fs::directory_iterator it(workspace / "state", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code inner;
    for (fs::directory_iterator f(it->path() / "checkpoints", inner); !inner && f != end; f.increment(inner)) {
      if (f->path().extension() != ".ndjson") continue;
      files.push_back({utf8_lossy(it->path().filename().string()), utf8_lossy(f->path().stem().string()), f->path()});
    }
  }
  return files;
}

// The entries left after the age bound.
void drop_older_than(std::vector<CheckpointEntry>& entries, std::uint64_t retain_days, std::int64_t now) {
  // A span longer than the time since the epoch keeps everything: the cutoff saturates instead
  // of wrapping around to a date in the future.
  const std::uint64_t max_days = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)) / 86400;
  if (retain_days > max_days) return;
  const std::int64_t cutoff = now - static_cast<std::int64_t>(retain_days) * 86400;
  std::erase_if(entries, [&](const CheckpointEntry& e) {
    auto at = parse_rfc3339_seconds(e.at);
    return at && *at < cutoff;
  });
}

void drop_oldest_beyond(std::vector<CheckpointEntry>& entries, std::uint64_t max_bytes) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CheckpointEntry& a, const CheckpointEntry& b) { return a.at < b.at; });
  std::uint64_t sum = 0;
  for (const CheckpointEntry& e : entries) sum += serialize_checkpoint_entry(e).size() + 1;
  std::size_t drop = 0;
  while (sum > max_bytes && drop < entries.size()) sum -= serialize_checkpoint_entry(entries[drop++]).size() + 1;
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(drop));
}

}  // namespace

std::vector<CheckpointFileStatus> checkpoint_status(const fs::path& workspace) {
  std::vector<CheckpointFileStatus> rows;
  for (const CheckpointFileRef& f : list_checkpoint_files(workspace)) {
    CheckpointFileStatus row{f.pipeline, f.node, {}, {}, 0, 0};
    for (const CheckpointEntry& e : read_checkpoint_file(f.path)) {
      ++row.entries;
      if (!row.oldest || e.at < *row.oldest) row.oldest = e.at;
      if (!row.newest || e.at > *row.newest) row.newest = e.at;
    }
    std::error_code ec;
    auto size = fs::file_size(f.path, ec);
    row.bytes = ec ? 0 : size;
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const CheckpointFileStatus& a, const CheckpointFileStatus& b) {
    return std::tie(a.pipeline, a.node) < std::tie(b.pipeline, b.node);
  });
  return rows;
}

std::string checkpoint_status_json(const std::vector<CheckpointFileStatus>& files,
                                   std::string_view shown_workspace) {
  Json list = Json::array();
  for (const CheckpointFileStatus& r : files) {
    Json o = Json::object();
    o["pipeline"] = r.pipeline;
    o["node"] = r.node;
    o["entries"] = r.entries;
    o["bytes"] = r.bytes;
    o["oldest"] = r.oldest ? Json(*r.oldest) : Json(nullptr);
    o["newest"] = r.newest ? Json(*r.newest) : Json(nullptr);
    list.push_back(std::move(o));
  }
  Json doc = Json::object();
  doc["workspace"] = std::string(shown_workspace);
  doc["checkpoints"] = std::move(list);
  return json_to_pretty(doc) + "\n";
}

std::string checkpoint_status_text(const std::vector<CheckpointFileStatus>& files,
                                   std::string_view shown_workspace) {
  if (files.empty()) return fmt::format("no checkpoints under {}\n", shown_workspace);
  std::uint64_t total = 0;
  std::string out;
  for (const CheckpointFileStatus& r : files) {
    total += r.bytes;
    out += fmt::format("  {:24} {:24} {:>9} item(s)  {:>10}  {}\n", r.pipeline, r.node, r.entries,
                       format_byte_size(r.bytes), r.newest.value_or("-"));
  }
  out += fmt::format("{} stage(s), {} in total\n", files.size(), format_byte_size(total));
  return out;
}

std::expected<std::uint64_t, std::string> prune_checkpoints(const fs::path& workspace,
                                                            const CheckpointPruneBounds& bounds,
                                                            std::chrono::system_clock::time_point now) {
  if (!bounds.retain_days && !bounds.max_bytes)
    return std::unexpected(std::string(
        "prune needs --retain-days or --max-bytes. These entries are results that were already paid for, so "
        "nothing is dropped on a default nobody chose."));
  const std::int64_t now_unix_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::uint64_t removed = 0;
  for (const CheckpointFileRef& f : list_checkpoint_files(workspace)) {
    std::vector<CheckpointEntry> entries = read_checkpoint_file(f.path);
    const std::size_t before = entries.size();
    if (bounds.retain_days) drop_older_than(entries, *bounds.retain_days, now_unix_seconds);
    if (bounds.max_bytes) drop_oldest_beyond(entries, *bounds.max_bytes);
    if (entries.size() == before) continue;
    std::string text;
    for (const CheckpointEntry& e : entries) text += serialize_checkpoint_entry(e) + "\n";
    if (auto written = write_file_atomically(f.path, text, true); !written)
      return std::unexpected("checkpoint prune: " + written.error().message());
    removed += before - entries.size();
  }
  return removed;
}

std::string checkpoint_prune_json(std::uint64_t removed) {
  Json doc = Json::object();
  doc["removed"] = removed;
  return json_to_pretty(doc) + "\n";
}

std::string checkpoint_prune_text(std::uint64_t removed) {
  return fmt::format("{} entr{} dropped; they will be recomputed on the next run.\n", removed,
                     removed == 1 ? "y" : "ies");
}

}  // namespace sorbel
