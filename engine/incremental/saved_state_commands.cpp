/*
 * Lists, sets and clears a pipeline's saved state by hand, either for one parsed `backfill`
 * command line that returns its answer as text, or for a batch of run options that prints each
 * edit as it is done. Both entry points first settle a workspace folder and a pipeline name, which
 * together locate the state. Each set then goes through check_saved_state_edit before its write,
 * and the type that check returns is the one written with a watermark. Clears and listings do not
 * go through that check.
 */
#include "engine/incremental/saved_state_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include <fmt/ranges.h>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/context/process_env.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/incremental/column_padding_internal.h"
#include "engine/incremental/watermarks.h"
#include "engine/state/saved_watermark.h"
#include "engine/state/watermark_type.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// JSON is answered first, so a script gets an object even when there are no entries; the "no saved
// state" sentence belongs to the text form only. `shown_workspace` is only displayed here, never
// opened as a path.
std::string saved_state_listing(const std::string& name, const std::string& shown_workspace,
                                const std::vector<WatermarkEntry>& entries, bool json) {
  if (json) {
    Json o = Json::object();
    o["pipeline"] = name;
    o["workspace"] = shown_workspace;
    o["entries"] = watermark_entries_to_value(entries);
    return o.dump(2) + "\n";
  }
  if (entries.empty()) return fmt::format("(no saved state for '{}' under {})\n", name, shown_workspace);
  std::string out = fmt::format("saved state for '{}':\n", name);
  for (const auto& e : entries) {
    out += fmt::format("  {} {} {}", pad_right_bytes(e.node_id, 24), pad_right_bytes(e.kind, 12), e.value);
    if (e.value_type) out += fmt::format(" ({})", *e.value_type);
    if (!e.editable) out += "   [clear only]";
    out += "\n";
  }
  return out;
}

// The components whose saved state a hand edit of `kind` sets.
std::vector<std::string_view> state_components(SavedStateKind kind) {
  // These ids are both matched against the pipeline's nodes and printed in the error texts, so a
  // component missing here has its nodes refused whenever a pipeline is given. The views stay
  // valid after the return because they point at string literals.
  if (kind == SavedStateKind::Watermark) return {"xf.incremental"};
  return {"src.ducklake.changes", "xf.ducklake.cdc"};
}

std::string_view state_kind_word(SavedStateKind kind) {
  return kind == SavedStateKind::Watermark ? "incremental" : "snapshot";
}

// Whether the node is one of the pipeline's nodes that keeps state of `kind`.
Result<void> check_node_in_pipeline(const fs::path& pipeline, SavedStateKind kind, std::string_view node) {
  // A pipeline that cannot be read refuses the edit instead of skipping the check.
  auto doc = read_pipeline_file(pipeline);
  if (!doc) return config_error(fmt::format("cannot check the node against the pipeline: {}", doc.error()));
  const std::vector<std::string_view> components = state_components(kind);
  const std::string shown_components = fmt::format("{}", fmt::join(components, " or "));
  std::vector<std::string> keeping;
  for (const PipelineNode& n : doc->nodes) {
    // A node without a component id becomes the empty text, which matches no entry of
    // `components`, so it is refused and shown as "(no component)".
    const std::string component = n.data.componentId.value_or("");
    const bool keeps = std::find(components.begin(), components.end(), component) != components.end();
    // The first node with this id settles the answer at once. The loop therefore reaches its end
    // only when the id is absent, and `keeping` is then a complete list of alternatives for the
    // last message.
    if (n.id == node) {
      if (keeps) return {};
      return config_error(fmt::format(
          "{} is a {} node in {}, which keeps no {} state (only {} nodes do), so no run would read it",
          node, component.empty() ? std::string("(no component)") : component, utf8_lossy(pipeline.string()),
          state_kind_word(kind), shown_components));
    }
    if (keeps) keeping.push_back(n.id);
  }
  return config_error(fmt::format(
      "{} has no node {}{}", utf8_lossy(pipeline.string()), node,
      keeping.empty() ? fmt::format(" (it has no {} node)", shown_components)
                      : fmt::format(" (its {} nodes: {})", shown_components, fmt::join(keeping, ", "))));
}

// Whether DuckDB reads `value` as `type` (a name checked_watermark_type gave), the way the next
// run compares it.
Result<void> check_value_reads_as(const std::optional<fs::path>& duckdb, std::string_view value,
                                  const std::string& type) {
  auto program = resolve_duckdb_bin(duckdb);
  if (!program)
    return config_error(fmt::format("cannot check that '{}' is a valid {}: {}", value, type, program.error()));
  const EngineContext ctx = new_run_handle(*program);
  // The value is escaped because it lands between single quotes, where a bare quote would end the
  // literal early. Value 42 with type BIGINT runs SELECT CAST('42' AS BIGINT) AS v; the row that
  // comes back is not looked at, only whether the statement succeeded.
  auto read = run_duckdb_cli(ctx, std::nullopt,
                             fmt::format("SELECT CAST('{}' AS {}) AS v;", escape_sql_literal(value),
                                         type),
                             false);
  if (read) return {};
  // Only a Query error says something about the value. Other kinds, such as a program that could
  // not be run, are passed on unchanged so that the user is not told the value is wrong.
  if (read.error().kind() != ErrorKind::Query) return std::unexpected(read.error());
  std::string why = read.error().message();
  // Keeps the first line of DuckDB's message, so that the reason fits inside the parentheses of a
  // one-line error.
  if (auto line = why.find('\n'); line != std::string::npos) why.resize(line);
  return config_error(fmt::format("'{}' is not a valid {}, so the next run could not compare it ({})", value,
                                  type, trim_view(why)));
}

std::expected<std::string, std::string> saved_state_set(const fs::path& ws, const std::string& name,
                                                        const SavedStateRequest& r) {
  if (!r.node) return std::unexpected(std::string("set needs --node"));
  const std::string& node = *r.node;
  Json o = Json::object();
  o["set"] = node;
  // The request carries no DuckDB path, so the last member stays empty and resolve_duckdb_bin is
  // asked without one.
  SavedStateEditTarget target{r.pipeline ? std::optional<fs::path>(*r.pipeline) : std::nullopt, ws, name,
                              std::nullopt};
  // Presence decides, not the number, so a snapshot id of 0 counts as given.
  if (r.snapshot) {
    if (r.value) return std::unexpected(std::string("give --value or --snapshot, not both"));
    // With no value and no type, the check covers the node alone and returns an empty text, which
    // is not used.
    auto checked = check_saved_state_edit(target, SavedStateKind::Snapshot, node, std::nullopt, std::nullopt);
    if (!checked) return std::unexpected(fmt::format("set {}: {}", node, checked.error().message()));
    auto done = set_snapshot_watermark(ws, name, node, *r.snapshot);
    if (!done) return std::unexpected(fmt::format("set {}: {}", node, done.error().message()));
    o["snapshot_id"] = *r.snapshot;
    return r.json ? o.dump(2) + "\n" : fmt::format("set {} = snapshot {}\n", node, *r.snapshot);
  }
  if (!r.value) return std::unexpected(std::string("set needs --value or --snapshot"));
  auto checked = check_saved_state_edit(target, SavedStateKind::Watermark, node, r.value, r.type);
  if (!checked) return std::unexpected(fmt::format("set {}: {}", node, checked.error().message()));
  // The write must use this type, not r.type: r.type may be absent, and this is the type the value
  // was just tested against.
  const std::string type = *checked;
  auto done = set_incremental_watermark(ws, name, node, *r.value, type);
  if (!done) return std::unexpected(fmt::format("set {}: {}", node, done.error().message()));
  o["value"] = *r.value;
  o["type"] = type;
  return r.json ? o.dump(2) + "\n" : fmt::format("set {} = {} ({})\n", node, *r.value, type);
}

}  // namespace

Result<std::string> check_saved_state_edit(const SavedStateEditTarget& target, SavedStateKind kind,
                                           std::string_view node, const std::optional<std::string>& value,
                                           const std::optional<std::string>& type) {
  // Serves twice: its existence stands in for the pipeline check when no pipeline is given, and
  // its saved mark supplies the type when none is given.
  const fs::path file = watermark_state_path(target.workspace, target.name, node);
  if (target.pipeline) {
    TRY(check_node_in_pipeline(*target.pipeline, kind, node));
  } else {
    std::error_code ec;
    // The error_code form does not throw; a path that cannot be examined counts as absent and gets
    // the same refusal.
    if (!fs::exists(file, ec))
      return config_error(fmt::format(
          "no pipeline was given to check {0} against, and {0} has no saved state in {1}. Give the "
          "pipeline (--pipeline), so that a misspelt node is not given {2} that no run reads.",
          node, utf8_lossy(state_dir(target.workspace, target.name).string()),
          kind == SavedStateKind::Watermark ? "a watermark" : "a snapshot"));
  }
  // A snapshot has no SQL type, so the empty text means "checked, nothing to save as a type". The
  // node check above has already run by this point.
  if (kind == SavedStateKind::Snapshot || !value) return std::string();
  std::string sql_type = "VARCHAR";
  if (type) {
    // From here on the name that checked_watermark_type returned is used, not the text as typed.
    TRY_ASSIGN(sql_type, checked_watermark_type(*type));
  } else {
    // A file that holds no mark (another kind of state, or a damaged one) keeps VARCHAR here:
    // the write that follows says what the file holds and refuses it.
    auto saved = read_saved_watermark(file, target.name, node);
    // Both levels are tested: the read may fail, or succeed and find no mark. If the mark holds
    // BIGINT and no type was given, value 42 is checked, and later saved, as BIGINT.
    if (saved && *saved) sql_type = (*saved)->mark.type;
  }
  TRY(check_value_reads_as(target.duckdb, *value, sql_type));
  return sql_type;
}

std::expected<std::string, std::string> run_saved_state_command(const SavedStateRequest& r) {
  // Kept as text because the listing shows it exactly as resolved. For "jobs/daily.json" it is
  // "jobs"; for a bare "daily.json" it is empty, and only `ws` below turns that into ".".
  std::string workspace;
  if (r.workspace) workspace = *r.workspace;
  else if (r.pipeline) workspace = fs::path(*r.pipeline).parent_path().string();
  else if (r.env_workspace) workspace = *r.env_workspace;
  else workspace = ".";
  std::string name;
  if (r.name) {
    name = *r.name;
  } else if (r.pipeline) {
    // "jobs/" has an empty file name and "jobs/.." has "..", neither of which names a pipeline.
    // Only the last extension is dropped, so "jobs/daily.v2.json" gives "daily.v2".
    const fs::path file = fs::path(*r.pipeline).filename();
    if (file.empty() || file == "." || file == "..")
      return std::unexpected(std::string("cannot read a pipeline name from that path"));
    name = file.stem().string();
  } else {
    return std::unexpected(std::string("need --pipeline (or --name) to know whose state to look at"));
  }
  // A missing verb becomes the empty text, matches none of the branches and ends in the unknown
  // verb error.
  const std::string verb = r.verb.value_or("");
  // An empty folder text (a bare pipeline file name) is the current folder.
  const fs::path ws = workspace.empty() ? fs::path(".") : fs::path(workspace);
  if (verb == "list") return saved_state_listing(name, workspace, list_watermarks(ws, name), r.json);
  if (verb == "set") return saved_state_set(ws, name, r);
  if (verb == "clear") {
    if (!r.node) return std::unexpected(std::string("clear needs --node"));
    // The pipeline is not consulted for a clear, so a node that has since been removed from it is
    // not refused here on that ground.
    auto done = clear_watermark(ws, name, *r.node);
    if (!done) return std::unexpected(fmt::format("clear {}: {}", *r.node, done.error().message()));
    if (!r.json) return fmt::format("cleared {}\n", *r.node);
    Json o = Json::object();
    o["cleared"] = *r.node;
    return o.dump(2) + "\n";
  }
  return std::unexpected(fmt::format("unknown backfill verb {} - expected list, set or clear", verb));
}

std::expected<void, std::string> apply_saved_state_edits(
    const SavedStateEdits& edits, const std::function<void(std::string_view)>& print) {
  // A bare pipeline file name means the current folder, the same workspace a run of it uses.
  fs::path workspace = ".";
  if (edits.workspace) workspace = *edits.workspace;
  else if (edits.pipeline && !edits.pipeline->parent_path().empty()) workspace = edits.pipeline->parent_path();
  std::string name;
  if (edits.name) name = *edits.name;
  else if (edits.pipeline) name = utf8_lossy(edits.pipeline->stem().string());
  else return std::unexpected(std::string("need --name or --pipeline to resolve the state folder"));

  const SavedStateEditTarget target{edits.pipeline, workspace, name, edits.duckdb};
  // Each value is checked and written before the next one is checked, so a failure at the third
  // leaves the first two written and already printed.
  for (const SavedValueEdit& e : edits.values) {
    auto type = check_saved_state_edit(target, SavedStateKind::Watermark, e.node, e.value, e.sql_type);
    if (!type) return std::unexpected(fmt::format("set watermark {}: {}", e.node, type.error().message()));
    if (auto done = set_incremental_watermark(workspace, name, e.node, e.value, *type); !done)
      return std::unexpected(fmt::format("set watermark {}: {}", e.node, done.error().message()));
    print(fmt::format("set watermark  {} = {} ({})\n", e.node, e.value, *type));
  }
  for (const SavedSnapshotEdit& e : edits.snapshots) {
    if (auto checked = check_saved_state_edit(target, SavedStateKind::Snapshot, e.node, std::nullopt, std::nullopt);
        !checked)
      return std::unexpected(fmt::format("set snapshot {}: {}", e.node, checked.error().message()));
    if (auto done = set_snapshot_watermark(workspace, name, e.node, e.snapshot_id); !done)
      return std::unexpected(fmt::format("set snapshot {}: {}", e.node, done.error().message()));
    print(fmt::format("set snapshot   {} = {}\n", e.node, e.snapshot_id));
  }
  // Clears come after both kinds of set, so a node named in a set and in a clear is set first and
  // then cleared.
  for (const std::string& node : edits.clears) {
    if (auto done = clear_watermark(workspace, name, node); !done)
      return std::unexpected(fmt::format("clear watermark {}: {}", node, done.error().message()));
    print(fmt::format("cleared        {}\n", node));
  }
  // Runs last so that the listing is read after the edits above. A failed edit has already
  // returned, so no listing follows it.
  if (!edits.list) return {};
  const std::vector<WatermarkEntry> entries = list_watermarks(workspace, name);
  if (entries.empty()) {
    print(fmt::format("(no saved watermarks for '{}' under {})\n", name, utf8_lossy(workspace.string())));
    return {};
  }
  print(fmt::format("saved watermarks for '{}':\n", name));
  for (const WatermarkEntry& e : entries) {
    std::string line = fmt::format("  {:<24} {} = {}", e.node_id, e.kind, e.value);
    if (e.value_type) line += fmt::format(" ({})", *e.value_type);
    print(line + "\n");
  }
  return {};
}

}  // namespace sorbel
