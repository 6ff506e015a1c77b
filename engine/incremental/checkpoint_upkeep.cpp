/*
 * Lists the row checkpoint files under a workspace, sums them up as JSON or text, and rewrites
 * them without their old or excess entries. Status and pruning both start from the same directory
 * walk and load each file's entries through read_checkpoint_file. Pruning applies the age bound
 * first and the size bound to what is left, then writes back just the files whose entry count
 * changed. Nothing is held between calls, so each call sees the disk as it is at that moment.
 */
#include "engine/incremental/checkpoint_upkeep.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/byte_size.h"
#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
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

// A missing state folder sets `ec` on construction and gives an empty list, and an error while
// stepping ends the walk with what was found so far. The files come in directory order, which is
// unspecified, so callers that show them must sort.
std::vector<CheckpointFileRef> list_checkpoint_files(const fs::path& workspace) {
  std::vector<CheckpointFileRef> files;
  std::error_code ec;
  for (fs::directory_iterator it(workspace / "state", ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, because a folder without "checkpoints" is ordinary: sharing `ec`
    // would end the outer walk at the first one.
    std::error_code inner;
    for (fs::directory_iterator f(it->path() / "checkpoints", inner); !inner && f != end; f.increment(inner)) {
      if (f->path().extension() != ".ndjson") continue;
      // The two names are for display and may have had bytes replaced, so the untouched path is
      // kept beside them for opening the file.
      files.push_back({utf8_lossy(it->path().filename().string()), utf8_lossy(f->path().stem().string()), f->path()});
    }
  }
  return files;
}

// The nanoseconds of an RFC 3339 text's fraction of a second ("…:05.25Z" gives 250000000);
// digits past the ninth are below what the comparison can tell apart.
std::int64_t rfc3339_fraction_nanos(std::string_view at) {
  std::int64_t nanos = 0;
  std::size_t digits = 0;
  // The date and time up to the seconds take 19 characters, so a fraction, if there is one, starts
  // with the dot at index 19.
  if (at.size() > 19 && at[19] == '.') {
    for (std::size_t i = 20; i < at.size() && at[i] >= '0' && at[i] <= '9'; ++i, ++digits)
      if (digits < 9) nanos = nanos * 10 + (at[i] - '0');
  }
  // Scales short fractions up: ".25" leaves nanos 25 and digits 2, and seven more multiplications
  // by ten give 250000000. With nine or more digits the loop does not run.
  for (; digits < 9; ++digits) nanos *= 10;
  return nanos;
}

void drop_older_than(std::vector<CheckpointEntry>& entries, std::uint64_t retain_days,
                     std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // The cutoff saturates instead of wrapping round to a date in the future: a span the clock
  // cannot reach back over keeps everything.
  const std::int64_t reach_seconds = floor<seconds>(now).time_since_epoch().count() -
                                     floor<seconds>(system_clock::time_point::min()).time_since_epoch().count();
  // Tested on the unsigned value before the cast and the subtraction below, so neither can
  // overflow. The division rounds down, so a clock reaching back 25.5 days already keeps
  // everything at 25.
  if (retain_days >= static_cast<std::uint64_t>(reach_seconds / 86400)) return;
  const system_clock::time_point cutoff = now - days(static_cast<std::int64_t>(retain_days));
  std::erase_if(entries, [&](const CheckpointEntry& e) { return !keep_checkpoint_entry(cutoff, e.at); });
}

void drop_oldest_beyond(std::vector<CheckpointEntry>& entries, std::uint64_t max_bytes) {
  // The order is that of the `at` text. Among equal stamps the entry earlier in the file stays
  // first and is dropped first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CheckpointEntry& a, const CheckpointEntry& b) { return a.at < b.at; });
  std::uint64_t sum = 0;
  // The 1 is the line break prune_checkpoints adds after each entry, so the sum is the size of the
  // file as it would be rewritten, not its present size on disk. With lines of 40, 50 and 60 bytes
  // and a bound of 115, the sum goes from 150 to 110 after one drop and the loop stops.
  for (const CheckpointEntry& e : entries) sum += serialize_checkpoint_entry(e).size() + 1;
  std::size_t drop = 0;
  while (sum > max_bytes && drop < entries.size()) sum -= serialize_checkpoint_entry(entries[drop++]).size() + 1;
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(drop));
}

}  // namespace

bool keep_checkpoint_entry(std::chrono::system_clock::time_point cutoff, std::string_view at) {
  using namespace std::chrono;
  const auto seconds_at = parse_rfc3339_seconds(at);
  if (!seconds_at) return true;
  // Compared as whole seconds, then the fraction: a year far from now in nanoseconds would not
  // fit the clock's 64 bits.
  const sys_seconds cutoff_seconds = floor<seconds>(cutoff);
  // Rounding is by floor, not towards zero, so the rest compared below is not negative even for a
  // cutoff before 1970.
  const std::int64_t cutoff_whole = cutoff_seconds.time_since_epoch().count();
  if (*seconds_at != cutoff_whole) return *seconds_at > cutoff_whole;
  // Reached only within the cutoff's own second. With a cutoff at 05.5 seconds, "…:05.25Z"
  // compares 250000000 with 500000000 and is refused, while an exact tie is kept.
  return rfc3339_fraction_nanos(at) >= duration_cast<nanoseconds>(cutoff - cutoff_seconds).count();
}

std::vector<CheckpointFileStatus> checkpoint_status(const fs::path& workspace) {
  std::vector<CheckpointFileStatus> rows;
  for (const CheckpointFileRef& f : list_checkpoint_files(workspace)) {
    // The two empty braces are `oldest` and `newest`, which stay unset for a file with no readable
    // entries.
    CheckpointFileStatus row{f.pipeline, f.node, {}, {}, 0, 0};
    for (const CheckpointEntry& e : read_checkpoint_file(f.path)) {
      ++row.entries;
      if (!row.oldest || e.at < *row.oldest) row.oldest = e.at;
      if (!row.newest || e.at > *row.newest) row.newest = e.at;
    }
    std::error_code ec;
    auto size = fs::file_size(f.path, ec);
    // On failure file_size returns the largest value of its type, which would swamp the total in
    // the text report, so 0 stands in for it.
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
    // The key is present even without a value, as null, so the shape of each object is the same
    // for an empty file.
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
    // The widths are minimums: a name longer than 24 characters pushes its row to the right and is
    // not cut.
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
  std::uint64_t removed = 0;
  for (const CheckpointFileRef& f : list_checkpoint_files(workspace)) {
    std::vector<CheckpointEntry> entries = read_checkpoint_file(f.path);
    const std::size_t before = entries.size();
    if (bounds.retain_days) drop_older_than(entries, *bounds.retain_days, now);
    if (bounds.max_bytes) drop_oldest_beyond(entries, *bounds.max_bytes);
    // Comparing counts is enough because both steps above only remove entries. A file that the
    // size step merely sorted is left as it was on disk.
    if (entries.size() == before) continue;
    std::string text;
    // If every entry went, the text is empty and is still written, so the path is not deleted
    // here.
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
