/*
 * Lists, sets and clears the per-node JSON state files in a workspace's state folder. A file's
 * kind is not looked up but inferred from the members it holds, and both the listing and the
 * setters' refusals rest on that. Every change asks the mutation policy first and then checks that
 * the path stays inside the workspace; the setters also compare kinds before they write.
 */
#include "engine/incremental/watermarks.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/files/workspace_containment.h"
#include "engine/context/workspace/state_mutation_gate.h"
#include "engine/state/watermark_type.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// State files are small position records; a larger one is not read for a listing.
constexpr std::size_t kMaxStateFileBytes = 16u * 1024 * 1024;

// A missing member gives empty text, and a string comes without its quotes, so the number 42 and
// the string "42" both read as 42.
std::string state_member_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Expects the kind that classify_state_kind gave for the same value. Members that the kind does
// not guarantee may be blank: a kafka record without a partition shows as "orders[] @ 42". A kind
// with no case here falls through to the start of the raw file text.
std::string state_summary(const Json& v, const std::string& kind, std::string_view raw) {
  if (kind == "tumble") return "watermark " + state_member_text(v, "watermark");
  if (kind == "kafka")
    return fmt::format("{}[{}] @ {}", state_member_text(v, "topic"), state_member_text(v, "partition"),
                       state_member_text(v, "next_offset"));
  if (kind == "spool") return "byte " + state_member_text(v, "next_offset");
  if (kind == "pg_lsn") return fmt::format("slot {} @ {}", state_member_text(v, "slot"), state_member_text(v, "lsn"));
  if (kind == "snapshot") return state_member_text(v, "snapshot_id");
  if (kind == "incremental") return state_member_text(v, "value");
  std::string_view t = raw;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  // The first 120 characters, never cutting a UTF-8 sequence apart.
  std::size_t chars = 0, i = 0;
  for (; i < t.size(); ++i) {
    // Continuation bytes are passed over without counting, so the loop can stop only at the lead
    // byte of the 121st character. A text of 130 two-byte characters is cut at byte 240.
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    if (chars == 120) break;
    ++chars;
  }
  return std::string(t.substr(0, i));
}

// Reads the state file's kind; none when the file is missing, unreadable or not JSON.
std::optional<std::string> existing_kind(const fs::path& file) {
  auto text = read_utf8_text_file(file, kMaxStateFileBytes);
  if (!text) return std::nullopt;
  auto v = parse_json_text(*text);
  if (!v) return std::nullopt;
  return classify_state_kind(*v);
}

// A state folder, or the workspace's state/, that is a link out of the workspace would have a
// hand-set mark written, or a clear remove a file, wherever it points.
Result<void> check_state_inside(const fs::path& workspace, const fs::path& file) {
  if (auto target = resolve_target_inside_workspace(workspace, file); !target)
    return other_error(fmt::format("{}: the state file lies outside the workspace ({})", file.string(),
                                   target.error().message));
  return {};
}

Result<void> write_state(const fs::path& file, const Json& value) {
  std::error_code ec;
  // A folder that already exists is no error here, so only a parent that cannot be made stops the
  // write.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return other_error(fmt::format("{}: {}", file.parent_path().string(), ec.message()));
  auto written = write_file_atomically(file, value.dump(2), true);
  if (!written) return other_error(written.error().message());
  return {};
}

Result<void> check_kind(const fs::path& file, std::string_view node_id, std::string_view setting) {
  auto kind = existing_kind(file);
  // A missing file has no kind, which lets a first mark be set. JSON of no recognised shape has
  // the kind "unknown", which matches neither setter and is refused.
  if (!kind || *kind == setting) return {};
  // Not a configuration fault but a refusal to destroy what the node holds: its display text is
  // the bare message, which is how the agent tools show it.
  return other_error(fmt::format(
      "{} holds {} state, not {}. Setting a {} value would destroy it - a {} node does not resume "
      "from a hand-written mark. Clear it instead to start that node over.",
      node_id, *kind, setting, setting, *kind));
}

}  // namespace

fs::path state_dir(const fs::path& workspace, std::string_view pipeline) {
  std::string name = sanitize_path_segment(pipeline);
  // With an empty name the path would be state/ itself, and the node files would land beside the
  // pipelines' folders.
  if (name.empty()) name = "pipeline";
  return workspace / "state" / name;
}

fs::path watermark_state_path(const fs::path& workspace, std::string_view pipeline,
                              std::string_view node_id) {
  std::string node = sanitize_path_segment(node_id);
  // Without the fallback the file would be named ".json", which has no extension in
  // std::filesystem terms, so list_watermarks would pass over it.
  if (node.empty()) node = "_";
  return state_dir(workspace, pipeline) / (node + ".json");
}

std::string classify_state_kind(const Json& v) {
  if (!v.is_object()) return "unknown";
  auto has = [&](const char* k) { return v.contains(k); };
  // The order matters, as the shapes overlap: a kafka record also has next_offset and would be
  // taken for spool if that wider test ran first. A new kind belongs before every test that its
  // members would also satisfy.
  if (has("buffer") && has("watermark")) return "tumble";
  if (has("next_offset") && has("topic")) return "kafka";
  if (has("next_offset")) return "spool";
  if (has("lsn") && has("slot")) return "pg_lsn";
  if (has("snapshot_id")) return "snapshot";
  if (has("value")) return "incremental";
  return "unknown";
}

std::vector<WatermarkEntry> list_watermarks(const fs::path& workspace, std::string_view pipeline) {
  std::vector<WatermarkEntry> out;
  std::error_code ec;
  fs::directory_iterator it(state_dir(workspace, pipeline), ec);
  // A pipeline that has no state folder yet gives an empty list, not an error.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    auto text = read_utf8_text_file(p, kMaxStateFileBytes);
    // A file that cannot be read or parsed is left out, so one bad record does not hide the
    // others.
    if (!text) continue;
    auto v = parse_json_text(*text);
    if (!v) continue;
    WatermarkEntry e;
    // This is the sanitized id taken from the file name, so it differs from the node's own id
    // wherever sanitizing changed a character.
    e.node_id = p.stem().string();
    e.kind = classify_state_kind(*v);
    e.value = state_summary(*v, e.kind, *text);
    if (e.kind == "incremental") {
      auto type = v->find("type");
      if (type != v->end() && type->is_string()) e.value_type = type->get<std::string>();
    }
    // These are the two kinds that have a setter below; a further setter needs its kind added
    // here.
    e.editable = e.kind == "incremental" || e.kind == "snapshot";
    out.push_back(std::move(e));
  }
  // Directory iteration has no specified order, so sorting keeps the listing stable between calls.
  std::sort(out.begin(), out.end(),
            [](const WatermarkEntry& a, const WatermarkEntry& b) { return a.node_id < b.node_id; });
  return out;
}

Result<void> set_incremental_watermark(const fs::path& workspace, std::string_view pipeline,
                                       std::string_view node_id, std::string_view value,
                                       const std::optional<std::string>& type) {
  TRY(check_state_mutation_policy(workspace));
  // The type is written into the SQL of every later run of the node: only a DuckDB type name.
  TRY_ASSIGN(std::string checked_type, checked_watermark_type(type ? *type : std::string("VARCHAR")));
  const fs::path file = watermark_state_path(workspace, pipeline, node_id);
  TRY(check_state_inside(workspace, file));
  TRY(check_kind(file, node_id, "incremental"));
  Json shape = Json::object();
  // The value is kept as a JSON string whatever its type: 42 with type BIGINT is stored as "42"
  // beside "BIGINT". The new object replaces the whole file.
  shape["value"] = std::string(value);
  shape["type"] = std::move(checked_type);
  return write_state(file, shape);
}

Result<void> set_snapshot_watermark(const fs::path& workspace, std::string_view pipeline,
                                    std::string_view node_id, std::uint64_t snapshot_id) {
  TRY(check_state_mutation_policy(workspace));
  const fs::path file = watermark_state_path(workspace, pipeline, node_id);
  TRY(check_state_inside(workspace, file));
  TRY(check_kind(file, node_id, "snapshot"));
  Json shape = Json::object();
  // Unlike an incremental value, the id is stored as a JSON number.
  shape["snapshot_id"] = snapshot_id;
  return write_state(file, shape);
}

// Does not compare kinds, so state of any kind can be cleared; this is the way out that
// check_kind's message points to.
Result<void> clear_watermark(const fs::path& workspace, std::string_view pipeline,
                             std::string_view node_id) {
  TRY(check_state_mutation_policy(workspace));
  fs::path file = watermark_state_path(workspace, pipeline, node_id);
  TRY(check_state_inside(workspace, file));
  std::error_code ec;
  fs::path tumble = file;
  // Only the last extension is swapped, so a node file "a.b.json" pairs with the folder
  // "a.b.tumble" next to it.
  tumble.replace_extension(".tumble");
  if (fs::is_directory(tumble, ec)) fs::remove_all(tumble, ec);
  ec.clear();
  // Removing a file that does not exist sets no error, so clearing a node without state succeeds.
  fs::remove(file, ec);
  if (ec) return other_error(fmt::format("{}: {}", file.string(), ec.message()));
  return {};
}

}  // namespace sorbel
