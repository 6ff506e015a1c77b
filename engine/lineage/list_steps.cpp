/*
 * Each function advances a caller-owned cursor past the items it rejects and returns the first one
 * that qualifies, or nullopt at the end. All progress lives in the cursor, so a loop that calls
 * until nullopt visits the source once, and a further call gives nullopt again. The cursor is
 * moved before an item is judged, which is why a skipped item cannot be met a second time.
 */
#include "engine/lineage/list_steps.h"

#include <algorithm>
#include <system_error>

#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

std::optional<std::string> next_nonempty_line(LineCursor& cursor) {
  while (!cursor.rest.empty()) {
    const std::size_t end = cursor.rest.find('\n');
    std::string_view line = cursor.rest.substr(0, end);
    // The last line may lack a "\n". Then `end` is npos, and npos + 1 would wrap to 0 and hand
    // back the same text for ever, so the rest is emptied instead. The text "a\n\n b" yields "a",
    // then "b".
    cursor.rest = end == std::string_view::npos ? std::string_view() : cursor.rest.substr(end + 1);
    line = trim_view(line);
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

std::optional<std::string> next_changed_key(ChangedKeyCursor& cursor) {
  for (;;) {
    const FingerprintMap& walked = cursor.in_new ? *cursor.new_map : *cursor.old_map;
    // The end of the old map is not the end of the walk: the cursor moves to the start of the new
    // map and goes round again, which also covers an empty new map.
    if (cursor.at == walked.end()) {
      if (cursor.in_new) return std::nullopt;
      cursor.in_new = true;
      cursor.at = cursor.new_map->begin();
      continue;
    }
    // The iterator moves on before the comparison, so either outcome leaves the cursor on the next
    // entry. The reference stays good because the map itself is not changed.
    const std::string& name = (cursor.at++)->first;
    const auto before = cursor.old_map->find(name);
    const auto after = cursor.new_map->find(name);
    const bool in_old = before != cursor.old_map->end();
    const bool in_new = after != cursor.new_map->end();
    // With old {a:1, b:2} and new {b:3, c:4} the calls return a, b, b, c. The second test reads
    // `after` only when both maps hold the name.
    if (in_old != in_new || (in_old && before->second != after->second)) return name;
  }
}

std::optional<std::string> next_unowned_changed_file(UnownedFileCursor& cursor) {
  const auto holds = [](std::span<const std::string> list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  };
  while (!cursor.changed.empty()) {
    const std::string& path = cursor.changed.front();
    cursor.changed = cursor.changed.subspan(1);
    if (holds(cursor.excluded, path)) continue;
    // Only the last extension is dropped, so "x/orders.v2.json" is compared as "orders.v2".
    const std::string stem = utf8_lossy(std::filesystem::path(path).stem().native());
    if (holds(cursor.first_pipelines, stem) || holds(cursor.second_pipelines, stem)) continue;
    return path;
  }
  return std::nullopt;
}

BatchFileCursor::BatchFileCursor(const std::filesystem::path& folder) {
  std::error_code ec;
  at = std::filesystem::directory_iterator(folder, ec);
  if (ec) at = std::filesystem::directory_iterator();
}

std::optional<BatchItem> next_batch_file(BatchFileCursor& cursor) {
  const std::filesystem::directory_iterator end;
  while (cursor.at != end) {
    // The path is copied out first, since incrementing the iterator replaces the entry it refers
    // to.
    const std::filesystem::path path = cursor.at->path();
    std::error_code ec;
    cursor.at.increment(ec);
    // An error while advancing ends the listing, yet the entry already copied is still judged and
    // may be returned.
    if (ec) cursor.at = end;
    if (path.extension() != ".ndjson") continue;
    // The extension test alone would let "b1.ledger.ndjson" through, as its extension is ".ndjson"
    // too.
    if (utf8_lossy(path.native()).find(".ledger.") != std::string::npos) continue;
    const std::filesystem::path stem = path.stem();
    if (stem.empty()) continue;
    return BatchItem{utf8_lossy(stem.native()), path};
  }
  return std::nullopt;
}

std::optional<std::string> sequence_hole_keys(HoleCursor& cursor) {
  while (!cursor.links.empty()) {
    const Link& link = cursor.links.front();
    cursor.links = cursor.links.subspan(1);
    if (!link.uri) return link.key;
  }
  return std::nullopt;
}

}  // namespace sorbel
