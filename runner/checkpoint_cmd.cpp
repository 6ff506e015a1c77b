// `sorbel-runner checkpoint`: see and bound the row checkpoints stages keep in the workspace.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/byte_size.h"
#include "engine/base/text.h"
#include "engine/base/file_text.h"
#include "engine/base/json_text.h"
#include "engine/base/utf8.h"
#include "engine/orchestration/asset_freshness.h"
#include "engine/state/row_checkpoints.h"
#include "runner/commands.h"
#include "runner/run_args.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCheckpointUsage =
    "sorbel-runner checkpoint <status|prune> [flags]\n\nSee and bound the results a stage has already paid for.\n\n"
    "  status                     what each stage has checkpointed\n  prune                      drop entries, "
    "oldest first\n\n  --workspace DIR   the workspace (default: .)\n  --retain-days N   prune: drop anything older "
    "than N days\n  --max-bytes N     prune: then drop oldest until under N bytes\n  --json            "
    "machine-readable output\n\nAn entry holds the OUTPUT of one item, not just the fact that it succeeded, so\na "
    "rerun can rebuild the row without calling the API again. Dropping one means\nthe item is bought again on the "
    "next run, which is why nothing is pruned unless\nyou ask for it.\n";

int checkpoint_refusal(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner checkpoint: %s\n", text.c_str());
  return 2;
}


// The two names are for display and sorting, and utf8_lossy may have altered them. Use path, which
// is kept as the directory walk gave it, to open or rewrite the file.
struct CheckpointFile {
  std::string pipeline, node;
  fs::path path;
};

std::vector<CheckpointFile> checkpoint_files(const fs::path& workspace) {
  std::vector<CheckpointFile> files;
  std::error_code ec;
  for (fs::directory_iterator it(workspace / "state", ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code for each pipeline: an entry without a readable checkpoints folder is
    // skipped, and the outer walk goes on.
    std::error_code inner;
    for (fs::directory_iterator f(it->path() / "checkpoints", inner); !inner && f != end; f.increment(inner)) {
      if (f->path().extension() != ".ndjson") continue;
      files.push_back({utf8_lossy(it->path().filename().string()), utf8_lossy(f->path().stem().string()), f->path()});
    }
  }
  return files;
}

int checkpoint_status(const fs::path& workspace, const std::string& shown, bool json) {
  struct Row {
    std::string pipeline, node;
    std::optional<std::string> oldest, newest;
    std::uint64_t entries = 0, bytes = 0;
  };
  std::vector<Row> rows;
  for (const CheckpointFile& f : checkpoint_files(workspace)) {
    Row row{f.pipeline, f.node, {}, {}, 0, 0};
    for (const CheckpointEntry& e : read_checkpoint_file(f.path)) {
      ++row.entries;
      // Timestamps are compared as text, which agrees with time order as long as they share one
      // format and offset.
      if (!row.oldest || e.at < *row.oldest) row.oldest = e.at;
      if (!row.newest || e.at > *row.newest) row.newest = e.at;
    }
    std::error_code ec;
    auto size = fs::file_size(f.path, ec);
    // On failure file_size returns the largest possible value, which would ruin the total, so a
    // file that cannot be measured counts as 0 bytes.
    row.bytes = ec ? 0 : size;
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return std::tie(a.pipeline, a.node) < std::tie(b.pipeline, b.node); });
  if (json) {
    Json list = Json::array();
    for (const Row& r : rows) {
      Json o = Json::object();
      o["pipeline"] = r.pipeline;
      o["node"] = r.node;
      o["entries"] = r.entries;
      o["bytes"] = r.bytes;
      // A checkpoint file without entries has no oldest or newest time and gives null here.
      o["oldest"] = r.oldest ? Json(*r.oldest) : Json(nullptr);
      o["newest"] = r.newest ? Json(*r.newest) : Json(nullptr);
      list.push_back(std::move(o));
    }
    Json doc = Json::object();
    doc["workspace"] = shown;
    doc["checkpoints"] = std::move(list);
    std::printf("%s\n", json_to_pretty(doc).c_str());
    return 0;
  }
  if (rows.empty()) {
    std::printf("no checkpoints under %s\n", shown.c_str());
    return 0;
  }
  std::uint64_t total = 0;
  std::string out;
  for (const Row& r : rows) {
    total += r.bytes;
    out += fmt::format("  {:24} {:24} {:>9} item(s)  {:>10}  {}\n", r.pipeline, r.node, r.entries,
                       format_byte_size(r.bytes), r.newest.value_or("-"));
  }
  out += fmt::format("{} stage(s), {} in total\n", rows.size(), format_byte_size(total));
  std::fputs(out.c_str(), stdout);
  return 0;
}

// Applies the age limit first and the size limit to what is left, one file at a time, so max_bytes
// bounds each file and not their sum. If a write fails it stops with 2, and files handled before
// that stay pruned. A file that loses all its entries is rewritten empty, not deleted.
int checkpoint_prune(const fs::path& workspace, std::optional<std::uint64_t> retain_days,
                     std::optional<std::uint64_t> max_bytes, bool json) {
  if (!retain_days && !max_bytes)
    return checkpoint_refusal(
        "prune needs --retain-days or --max-bytes. These entries are results that were already paid for, so nothing "
        "is dropped on a default nobody chose.");
  std::uint64_t removed = 0;
  for (const CheckpointFile& f : checkpoint_files(workspace)) {
    std::vector<CheckpointEntry> entries = read_checkpoint_file(f.path);
    const std::size_t before = entries.size();
    if (retain_days) {
      const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
      // A span longer than the time since the epoch keeps everything: the cutoff saturates
      // instead of wrapping around to a date in the future.
      const std::uint64_t max_days = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)) / 86400;
      // Also keeps the multiplication below from overflowing. With now at 1000000000 seconds,
      // max_days is 11574, so a request for 11575 days drops nothing by age.
      if (*retain_days <= max_days) {
        const std::int64_t cutoff = now - static_cast<std::int64_t>(*retain_days) * 86400;
        // An entry goes only if its time parses and lies strictly before the cutoff. One with an
        // unreadable time is kept, since its age is unknown.
        std::erase_if(entries, [&](const CheckpointEntry& e) {
          auto at = parse_rfc3339_seconds(e.at);
          return at && *at < cutoff;
        });
      }
    }
    if (max_bytes) {
      // Puts the oldest entries in front so that they are dropped first; entries with equal times
      // keep their order in the file.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const CheckpointEntry& a, const CheckpointEntry& b) { return a.at < b.at; });
      // Measures what would be written back, each entry plus its newline, not the present file
      // size. Three entries of 99 bytes make 300; with a limit of 150 two are dropped and 100
      // remain. A sum equal to the limit is allowed.
      std::uint64_t sum = 0;
      for (const CheckpointEntry& e : entries) sum += serialize_checkpoint_entry(e).size() + 1;
      std::size_t drop = 0;
      while (sum > *max_bytes && drop < entries.size()) sum -= serialize_checkpoint_entry(entries[drop++]).size() + 1;
      entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    // Nothing was dropped, so the file is left untouched, even though the entries may have been
    // sorted in memory.
    if (entries.size() == before) continue;
    std::string text;
    for (const CheckpointEntry& e : entries) text += serialize_checkpoint_entry(e) + "\n";
    // An exclusively created temporary beside the file, then a rename: a stage that reads the
    // file meanwhile sees the old entries or the new ones.
    if (auto written = write_file_atomically(f.path, text, true); !written)
      return checkpoint_refusal("checkpoint prune: " + written.error().message());
    removed += before - entries.size();
  }
  if (json) {
    Json doc = Json::object();
    doc["removed"] = removed;
    std::printf("%s\n", json_to_pretty(doc).c_str());
  } else {
    std::printf("%llu entr%s dropped; they will be recomputed on the next run.\n",
                static_cast<unsigned long long>(removed), removed == 1 ? "y" : "ies");
  }
  return 0;
}

}  // namespace

// Parses the flags and hands over to status or prune. The min keeps subspan in range when args has
// fewer than two elements.
int run_checkpoint_command(const Args& args) {
  std::span<const std::string> rest(args);
  rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
  bool help = rest.empty();
  // Help wins wherever it stands, so `prune --max-bytes 0 --help` prints the usage and drops
  // nothing.
  for (const std::string& a : rest) help = help || a == "--help" || a == "-h";
  if (help) {
    std::printf("%s\n", kCheckpointUsage);
    return 0;
  }
  std::string workspace = ".";
  std::optional<std::uint64_t> retain_days, max_bytes;
  std::optional<std::string> verb;
  bool json = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--workspace" || a == "--retain-days" || a == "--max-bytes") {
      // The loop relies on this call moving i onto the value; otherwise the next round would take
      // the value for the verb.
      auto value = next_flag_value(rest, i);
      if (!value) return checkpoint_refusal(value.error());
      if (a == "--workspace") {
        workspace = *value;
        continue;
      }
      auto n = parse_unsigned_decimal(*value);
      if (!n) return checkpoint_refusal(a + " wants a number, got " + *value);
      (a == "--retain-days" ? retain_days : max_bytes) = *n;
    } else if (a == "--json") {
      json = true;
    } else if (a.starts_with("-")) {
      return checkpoint_refusal("unknown flag " + a);
    } else if (verb) {
      return checkpoint_refusal("unexpected argument " + a);
    } else {
      verb = a;
    }
  }
  // An unset verb equals neither string, so flags without a verb end in the refusal below.
  if (verb == "status") return checkpoint_status(workspace, workspace, json);
  if (verb == "prune") return checkpoint_prune(workspace, retain_days, max_bytes, json);
  return checkpoint_refusal(fmt::format("unknown checkpoint verb {} - expected status or prune", verb.value_or("")));
}

}  // namespace sorbel
