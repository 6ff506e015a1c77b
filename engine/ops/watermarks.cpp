/*
 * Lists, classifies and edits the JSON state files that pipeline nodes keep, one file per node in
 * the pipeline's folder. A file carries no kind of its own: classify_state_kind derives it from
 * the members present, and the summary, the editable flag and the overwrite check all depend on
 * the words it returns. The two setters pass the policy gate, then the kind check, and only then
 * write; clearing needs the gate alone.
 */
#include "engine/ops/watermarks.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "engine/base/file_text.h"
#include "engine/base/json_text.h"
#include "engine/base/sql_text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/context/state_mutation_gate.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kUnknownSummaryChars = 120;

// Gives empty text for a missing member, strings without their quotes, and other values as compact
// JSON, so summaries can be built without checking types.
std::string member_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return json_to_compact(*it);
}

// Kafka state with topic "orders", partition 0 and next_offset 42 becomes "orders[0] @ 42".
std::string entry_summary(const std::string& kind, const Json& value, std::string_view text) {
  if (kind == "tumble") return "watermark " + member_text(value, "watermark");
  if (kind == "kafka")
    return fmt::format("{}[{}] @ {}", member_text(value, "topic"), member_text(value, "partition"),
                       member_text(value, "next_offset"));
  if (kind == "spool") return "byte " + member_text(value, "next_offset");
  if (kind == "pg_lsn") return fmt::format("slot {} @ {}", member_text(value, "slot"), member_text(value, "lsn"));
  if (kind == "snapshot") return member_text(value, "snapshot_id");
  if (kind == "incremental") return member_text(value, "value");
  // A shape not known here shows the start of the file's own text, cut by utf8_prefix so that no
  // character is split.
  return std::string(utf8_prefix(trim_view(text), kUnknownSummaryChars));
}

// The kind check of a set: a file of another kind is never overwritten by a hand-made mark.
Result<void> check_kind(const fs::path& path, std::string_view node_id, std::string_view setting) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return {};
  auto value = parse_json_text(*bytes);
  // A file that does not parse has no kind to protect, so the set goes ahead and replaces it.
  if (!value) return {};
  // Valid JSON of an unrecognized shape is classed as "unknown", which matches neither setter and
  // is refused too.
  std::string kind = classify_state_kind(*value);
  if (kind == setting) return {};
  return std::unexpected(EngineError::config(fmt::format(
      "{} holds {} state, not {}. Setting a {} value would destroy it - a {} node does not resume from a "
      "hand-written mark. Clear it instead to start that node over.",
      node_id, kind, setting, setting, kind)));
}

// The folder may not exist yet when a mark is set before the pipeline has saved any state.
Result<void> write_state(const fs::path& path, const Json& doc) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(
        EngineError::other(fmt::format("create {}: {}", utf8_lossy(path.parent_path().string()), ec.message())));
  if (auto written = write_file_atomically(path, json_to_pretty(doc), true); !written)
    return std::unexpected(EngineError::other(written.error().message()));
  return {};
}

}  // namespace

fs::path state_dir(const fs::path& workspace, std::string_view pipeline) {
  return workspace / "state" / sanitize_path_segment(pipeline);
}

fs::path watermark_state_path(const fs::path& workspace, std::string_view pipeline, std::string_view node_id) {
  return state_dir(workspace, pipeline) / (sanitize_path_segment(node_id) + ".json");
}

// The order of the tests decides: Kafka state also has "next_offset", so it must be tried before
// the spool test, which asks for that member alone. The single-member tests for "snapshot_id" and
// "value" come last, after the more specific shapes.
std::string classify_state_kind(const Json& v) {
  if (!v.is_object()) return "unknown";
  if (v.contains("buffer") && v.contains("watermark")) return "tumble";
  if (v.contains("next_offset") && v.contains("topic")) return "kafka";
  if (v.contains("next_offset")) return "spool";
  if (v.contains("lsn") && v.contains("slot")) return "pg_lsn";
  if (v.contains("snapshot_id")) return "snapshot";
  if (v.contains("value")) return "incremental";
  return "unknown";
}

std::vector<WatermarkEntry> list_watermarks(const fs::path& workspace, std::string_view pipeline) {
  std::vector<WatermarkEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(state_dir(workspace, pipeline), ec);
  if (ec) return entries;
  for (const auto& entry : it) {
    const fs::path& p = entry.path();
    if (p.extension() != ".json") continue;
    std::string stem = p.stem().string();
    // The file name becomes the row's node id, so a name that is not valid text is left out.
    if (!is_valid_utf8(stem)) continue;
    auto bytes = read_file_bytes(p);
    if (!bytes) continue;
    auto value = parse_json_text(*bytes);
    if (!value) continue;
    WatermarkEntry row;
    // This is the sanitized form of the id, which can differ from the id in the pipeline.
    row.node_id = std::move(stem);
    row.kind = classify_state_kind(*value);
    row.value = entry_summary(row.kind, *value, *bytes);
    if (row.kind == "incremental")
      if (auto t = value->find("type"); t != value->end() && t->is_string()) row.value_type = t->get<std::string>();
    // These are the two kinds that have a setter below.
    row.editable = row.kind == "incremental" || row.kind == "snapshot";
    entries.push_back(std::move(row));
  }
  // Directory order is unspecified; sorting keeps the listing stable.
  std::sort(entries.begin(), entries.end(),
            [](const WatermarkEntry& a, const WatermarkEntry& b) { return a.node_id < b.node_id; });
  return entries;
}

Result<void> set_incremental_watermark(const fs::path& workspace, std::string_view pipeline,
                                       std::string_view node_id, std::string_view value,
                                       const std::optional<std::string>& type) {
  // The gate comes before any file access, so a refused change leaves the disk as it was.
  TRY(check_state_mutation_policy(workspace));
  const fs::path path = watermark_state_path(workspace, pipeline, node_id);
  TRY(check_kind(path, node_id, "incremental"));
  Json doc = Json::object();
  // The value is stored as a JSON string even when it is a number or a date; "type" says how to
  // read it.
  doc["value"] = std::string(value);
  doc["type"] = type ? *type : std::string("VARCHAR");
  return write_state(path, doc);
}

Result<void> set_snapshot_watermark(const fs::path& workspace, std::string_view pipeline,
                                    std::string_view node_id, std::uint64_t snapshot_id) {
  TRY(check_state_mutation_policy(workspace));
  const fs::path path = watermark_state_path(workspace, pipeline, node_id);
  TRY(check_kind(path, node_id, "snapshot"));
  Json doc = Json::object();
  // Stored as a JSON number, unlike the incremental value.
  doc["snapshot_id"] = snapshot_id;
  return write_state(path, doc);
}

Result<void> clear_watermark(const fs::path& workspace, std::string_view pipeline, std::string_view node_id) {
  TRY(check_state_mutation_policy(workspace));
  const fs::path path = watermark_state_path(workspace, pipeline, node_id);
  std::error_code ec;
  fs::remove_all(state_dir(workspace, pipeline) / (sanitize_path_segment(node_id) + ".tumble"), ec);
  ec.clear();
  // remove does not set ec for a file that is not there, so clearing twice succeeds.
  fs::remove(path, ec);
  if (ec) return std::unexpected(EngineError::other(fmt::format("remove {}: {}", utf8_lossy(path.string()), ec.message())));
  return {};
}

}  // namespace sorbel
