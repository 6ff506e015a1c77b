#pragma once
// Step-by-step list builders of the operational commands: each cursor hands out its next item
// on every call and nothing once its source is exhausted. Callers collect the items and sort
// or deduplicate them where they need to.
//
// A cursor borrows its source: the text, maps, lists or links it walks must outlive it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorbel {

// The lines of a text (git's file listings).
struct LineCursor {
  std::string_view rest;
};
// The next line with white space trimmed at both ends, skipping lines that are empty once
// trimmed. Lines end at "\n"; a "\r" before it goes with the trimming.
std::optional<std::string> next_nonempty_line(LineCursor& cursor);

// Name to a fingerprint of the value bearing that name (for instance a context file's
// variables); only equality of two fingerprints means anything.
using FingerprintMap = std::map<std::string, std::uint64_t>;

// The names of an old map, then those of a new one, with both maps at hand.
struct ChangedKeyCursor {
  ChangedKeyCursor(const FingerprintMap& old_map, const FingerprintMap& new_map)
      : old_map(&old_map), new_map(&new_map), at(old_map.begin()) {}
  const FingerprintMap* old_map;
  const FingerprintMap* new_map;
  FingerprintMap::const_iterator at;
  bool in_new = false;
};
// The next name present in one map only, or present in both with different fingerprints. A
// name present in both with different fingerprints comes twice, once from each map.
std::optional<std::string> next_changed_key(ChangedKeyCursor& cursor);

// Changed file paths, with the paths already accounted for and the names of the pipelines on
// both sides at hand.
struct UnownedFileCursor {
  std::span<const std::string> changed;
  std::span<const std::string> excluded;
  std::span<const std::string> first_pipelines;
  std::span<const std::string> second_pipelines;
};
// The next changed path that `excluded` does not hold and whose file stem (the file name
// without its last extension; empty without a file name) is, exactly, the name of no pipeline
// of either list.
std::optional<std::string> next_unowned_changed_file(UnownedFileCursor& cursor);

// One batch of a workspace: its id and its queue file `<workspace>/batches/<id>.ndjson`.
struct BatchItem {
  std::string id;
  std::filesystem::path path;
};
// The entries of a listing of the batches folder.
struct BatchFileCursor {
  explicit BatchFileCursor(const std::filesystem::path& folder);
  std::filesystem::directory_iterator at;
};
// The next entry whose extension is exactly ".ndjson" and whose path does not contain
// ".ledger." (a batch's ledger lies beside its queue), in listing order. Entries that cannot
// be read are passed over; a folder that cannot be listed yields nothing.
std::optional<BatchItem> next_batch_file(BatchFileCursor& cursor);

// One position of a sequence as the sequence command reports it: the key, the key it follows
// and the object found for it. A link without `uri` is a hole.
struct Link {
  std::string key;
  std::optional<std::string> predecessor;
  std::optional<std::string> uri;
};
struct HoleCursor {
  std::span<const Link> links;
};
// The key of the next link without `uri`, in list order.
std::optional<std::string> sequence_hole_keys(HoleCursor& cursor);

}  // namespace sorbel
