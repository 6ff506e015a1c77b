#pragma once
// Row checkpoints: the output of every completed item of a per-row stage, kept in
// <workspace>/state/<pipeline>/checkpoints/<relation>.ndjson so that a later run reuses it
// instead of paying for the request again. The file only grows; one compact JSON entry a line.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

struct CheckpointEntry {
  std::string key;  // the row's identity key
  std::string at;   // RFC 3339 UTC, "+00:00"
  JsonValue output;
};

// Letters and digits of ASCII and "-" stay; every other character becomes one "_".
std::string sanitize_file_stem(std::string_view name);

// The entries of the file in order. A missing, unreadable or non-UTF-8 file reads as none;
// blank lines and lines that are not one entry (an object with string key and at and an
// output, or an array of the three) are skipped.
std::vector<CheckpointEntry> read_checkpoint_file(const std::filesystem::path& path);

// {"key":...,"at":...,"output":...} compact, members in that order.
std::string serialize_checkpoint_entry(const CheckpointEntry& entry);

// Ends a torn last line: appends "\n" to a non-empty file whose last byte is not one.
Result<void> repair_checkpoint_tail(const std::filesystem::path& path);

// The identity key of a row: sha256_hex_of_json of {"logical", "input", "config"}, where
// logical is the array of the row's values of `key_columns` (null for a missing column; the
// whole member null when no key columns are given), input is the hash of the array of the
// values of `fingerprint_columns` (or of the whole row when none are given), and config is the
// step's configuration text.
std::string row_checkpoint_key(const Json& row, const std::vector<std::string>& key_columns,
                               const std::vector<std::string>& fingerprint_columns, std::string_view config);

// The open store of one stage: the outputs by key as loaded, and the file for appending.
class RowCheckpoints {
 public:
  const std::filesystem::path& path() const { return path_; }
  // The stored output of `key` as loaded (entries appended during the run are not added).
  const JsonValue* lookup(std::string_view key) const;
  // Appends {key, now, output} as one whole line under the store's lock. Errors (Query):
  // "checkpoint: {path}: {os error}".
  Result<void> record(std::string_view key, const JsonValue& output);

 private:
  friend Result<std::unique_ptr<RowCheckpoints>> load_row_checkpoints(const std::filesystem::path&, std::string_view,
                                                                      std::string_view);
  std::filesystem::path path_;
  std::map<std::string, JsonValue, std::less<>> done_;
  std::mutex mutex_;
  int fd_ = -1;

 public:
  ~RowCheckpoints();
};

// Creates the checkpoints folder, reads the file (the last line of a key wins), repairs a torn
// tail and opens the file for appending. Errors (Config): "checkpoint: create {dir}: {error}",
// "checkpoint: {path}: {error}".
Result<std::unique_ptr<RowCheckpoints>> load_row_checkpoints(const std::filesystem::path& workspace,
                                                             std::string_view pipeline, std::string_view relation);

}  // namespace sorbel
