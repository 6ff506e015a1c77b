/*
 * Stores the outputs of finished rows in an append-only file of JSON lines and finds them again by
 * a hash of the row. load_row_checkpoints reads the file into a map, ends a torn last line and
 * opens the descriptor; after that, lookup answers from the map and record appends to the file.
 * The map stays as loaded, so a row recorded in this run is found by lookup only after the next
 * load. Callers get the key for both from row_checkpoint_key.
 */
#include "engine/state/row_checkpoints.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "engine/base/files/append_line.h"
#include "engine/base/json/hash.h"
#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Takes both shapes of an entry: an object, where further members are ignored, or an array of
// exactly three in the order key, at, output. The output may be any JSON value, null included. The
// pointers refer into `value`, which lives until the return has built the entry.
std::optional<CheckpointEntry> parse_entry(std::string_view line) {
  auto value = parse_json_text(line);
  if (!value) return std::nullopt;
  const Json* key = nullptr;
  const Json* at = nullptr;
  const Json* output = nullptr;
  if (value->is_object()) {
    auto k = value->find("key"), a = value->find("at"), o = value->find("output");
    if (k == value->end() || a == value->end() || o == value->end()) return std::nullopt;
    key = &*k, at = &*a, output = &*o;
  } else if (value->is_array() && value->size() == 3) {
    key = &(*value)[0], at = &(*value)[1], output = &(*value)[2];
  } else {
    return std::nullopt;
  }
  if (!key->is_string() || !at->is_string()) return std::nullopt;
  return CheckpointEntry{key->get<std::string>(), at->get<std::string>(), JsonValue(*output)};
}

std::string now_rfc3339() {
  auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  auto ms = (now.time_since_epoch() % std::chrono::seconds(1)).count();
  auto whole = std::chrono::floor<std::chrono::seconds>(now);
  // A whole second is written without a fraction; otherwise three digits are padded, so 7 ms gives
  // ".007".
  if (ms == 0) return fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", whole);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}+00:00", whole, ms);
}

}  // namespace

std::string sanitize_file_stem(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      out.push_back(c);
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      out.push_back('_');  // one "_" per character, not per byte
    }
  }
  return out;
}

// For the row {"id":7} and the key columns id, z, "logical" is [7,null], so a missing column and a
// null one give the same key. Values follow the order of the column lists, so reordering a list
// changes the key, as does any change of `config`; stored outputs are then no longer found and the
// rows count as new.
std::string row_checkpoint_key(const Json& row, const std::vector<std::string>& key_columns,
                               const std::vector<std::string>& fingerprint_columns, std::string_view config) {
  auto values_of = [&row](const std::vector<std::string>& columns) {
    Json values = Json::array();
    for (const std::string& c : columns) {
      auto it = row.is_object() ? row.find(c) : row.end();
      values.push_back(row.is_object() && it != row.end() ? *it : Json(nullptr));
    }
    return values;
  };
  Json doc = Json::object();
  doc["logical"] = key_columns.empty() ? Json(nullptr) : values_of(key_columns);
  doc["input"] = sha256_hex_of_json(fingerprint_columns.empty() ? row : values_of(fingerprint_columns));
  doc["config"] = std::string(config);
  return sha256_hex_of_json(doc);
}

std::vector<CheckpointEntry> read_checkpoint_file(const fs::path& path) {
  std::vector<CheckpointEntry> entries;
  // Only a regular file is read: a pipe or device in the file's place would block or never end.
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return entries;
  std::ifstream in(path, std::ios::binary);
  if (!in) return entries;
  // Each line stands on its own: a line torn by a crash part way through a character makes that
  // line unreadable, never the entries before it.
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view line = trim_view(raw);
    // Checked before parsing, so a line cut inside a character is skipped alone and the loop goes
    // on with the next.
    if (line.empty() || !is_valid_utf8(line)) continue;
    if (auto entry = parse_entry(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string serialize_checkpoint_entry(const CheckpointEntry& entry) {
  Json o = Json::object();
  o["key"] = entry.key;
  o["at"] = entry.at;
  o["output"] = entry.output.get();
  return json_to_compact(o);
}

// Without the line break, the next entry would be glued to the torn one and both would be lost to
// parse_entry. A missing file is fine, as the store is created later.
Result<void> repair_checkpoint_tail(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(EngineError::config(fmt::format("checkpoint: {}: {}", path.string(), ec.message())));
  }
  // An empty file has no last byte, and the seek to one before its end would fail.
  if (size == 0) return {};
  std::ifstream in(path, std::ios::binary);
  in.seekg(-1, std::ios::end);
  char last = 0;
  if (!in.get(last))
    return std::unexpected(EngineError::config(fmt::format("checkpoint: {}: cannot read its end", path.string())));
  if (last == '\n') return {};
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << '\n';
  if (!out) return std::unexpected(EngineError::config(fmt::format("checkpoint: {}: {}", path.string(), std::strerror(errno))));
  return {};
}

// Takes no lock, because the map is not changed once load_row_checkpoints has filled it; for the
// same reason the pointer stays valid as long as the store. Null means that the key is not stored,
// not that its output is null.
const JsonValue* RowCheckpoints::lookup(std::string_view key) const {
  auto it = done_.find(key);
  return it == done_.end() ? nullptr : &it->second;
}

Result<void> RowCheckpoints::record(std::string_view key, const JsonValue& output) {
  // Built before the lock is taken, so that threads wait for each other during the append alone.
  const std::string line = serialize_checkpoint_entry(CheckpointEntry{std::string(key), now_rfc3339(), output});
  std::lock_guard guard(mutex_);
  // A line a full disk cut short, in this run or an earlier one, is ended before this one.
  if (auto appended = append_line_to_fd(fd_, line); !appended)
    return std::unexpected(EngineError::query(fmt::format("checkpoint: {}: {}", path_.string(), appended.error())));
  return {};
}

RowCheckpoints::~RowCheckpoints() {
  // The descriptor is still -1 when loading fails before or at the open.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<RowCheckpoints>> load_row_checkpoints(const fs::path& workspace, std::string_view pipeline,
                                                             std::string_view relation) {
  const fs::path dir = workspace / "state" / sanitize_file_stem(pipeline.empty() ? "pipeline" : pipeline) / "checkpoints";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(EngineError::config(fmt::format("checkpoint: create {}: {}", dir.string(), ec.message())));
  auto store = std::make_unique<RowCheckpoints>();
  store->path_ = dir / (sanitize_file_stem(relation) + ".ndjson");
  // Entries come in file order and later ones overwrite, so the newest output of a key is kept.
  for (CheckpointEntry& e : read_checkpoint_file(store->path_)) store->done_.insert_or_assign(e.key, std::move(e.output));
  TRY(repair_checkpoint_tail(store->path_));
  // O_APPEND puts each write at the current end of the file, O_CREAT covers the first run, and
  // 0600 keeps a new file to its owner.
  store->fd_ = ::open(store->path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (store->fd_ < 0)
    return std::unexpected(
        EngineError::config(fmt::format("checkpoint: {}: {}", store->path_.string(), std::strerror(errno))));
  return store;
}

}  // namespace sorbel
