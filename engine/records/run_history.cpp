/*
 * Turns finished runs into records and moves histories between JSON text and RunRecord values.
 * build_run_record makes a record from a run's result and the saved asset catalog;
 * run_history_text writes records out, and parse_run_history reads them back with one reader
 * function per record type. The readers and run_record_value must agree on key names and on what a
 * left-out key means. Paths come from run_history_path, which does not check the name, so
 * check_run_history_name has to come first.
 */
#include "engine/records/run_history.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/files/file_text.h"
#include "engine/base/files/partial_file.h"
#include "engine/base/json/text.h"
#include "engine/base/secrecy.h"
#include "engine/lineage/asset_catalog.h"
#include "engine/doc/value_record_reader.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

namespace fs = std::filesystem;
namespace ri = records_internal;

namespace {

NodeMetric read_node_metric(const Json& v) {
  if (!v.is_object()) ri::fail_type(v, "struct NodeMetric");
  // The numbers passed to req and optional are positions in this list, so a key inserted in the
  // middle shifts those after it.
  ri::Fields f(v, "NodeMetric", {{"node", true}, {"component"}, {"durationMs"}, {"rows"}});
  return {ri::str(f.req(0)), f.optional(1, ri::str), f.optional(2, ri::u64),
          f.optional(3, ri::u64)};
}

AssetTouch read_asset_touch(const Json& v) {
  if (!v.is_object()) ri::fail_type(v, "struct AssetTouch");
  ri::Fields f(v, "AssetTouch", {{"id", true}, {"direction", true}, {"rows"}});
  // A record written while an id could still carry a credential is read as the id is named now.
  return {strip_credentials(ri::str(f.req(0))), ri::str(f.req(1)), f.optional(2, ri::u64)};
}

RunRecord read_run_record(const Json& v) {
  if (!v.is_object()) ri::fail_type(v, "struct RunRecord");
  ri::Fields f(v, "RunRecord",
               {{"run_id"}, {"at", true}, {"status", true}, {"duration_ms", true}, {"rows", true},
                {"node_count", true}, {"trigger", true}, {"error"}, {"unchanged"}, {"incomplete"},
                {"incomplete_reason"}, {"category"}, {"assets"}, {"nodes"}});
  RunRecord r;
  r.run_id = f.optional(0, ri::str);
  r.at = ri::str(f.req(1));
  r.status = ri::str(f.req(2));
  r.duration_ms = ri::u64(f.req(3));
  r.rows = ri::u64(f.req(4));
  r.node_count = ri::u64(f.req(5));
  r.trigger = ri::str(f.req(6));
  r.error = f.optional(7, ri::str);
  // Flags and lists that are missing keep their defaults, false and empty, which is what
  // run_record_value leaves out.
  if (const Json* x = f.get(8)) r.unchanged = ri::boolean(*x);
  if (const Json* x = f.get(9)) r.incomplete = ri::boolean(*x);
  r.incomplete_reason = f.optional(10, ri::str);
  r.category = f.optional(11, ri::str);
  if (const Json* x = f.get(12)) r.assets = ri::list(*x, read_asset_touch);
  if (const Json* x = f.get(13)) r.nodes = ri::list(*x, read_node_metric);
  return r;
}

// Counterpart of read_run_record. Required keys are written even when zero or empty, since the
// reader refuses a record without them.
Json run_record_value(const RunRecord& r) {
  Json o = Json::object();
  if (r.run_id) o["run_id"] = *r.run_id;
  o["at"] = r.at;
  o["status"] = r.status;
  o["duration_ms"] = r.duration_ms;
  o["rows"] = r.rows;
  o["node_count"] = r.node_count;
  o["trigger"] = r.trigger;
  if (r.error) o["error"] = *r.error;
  if (r.unchanged) o["unchanged"] = true;
  if (r.incomplete) o["incomplete"] = true;
  if (r.incomplete_reason) o["incomplete_reason"] = *r.incomplete_reason;
  if (r.category) o["category"] = *r.category;
  if (!r.assets.empty()) {
    Json list = Json::array();
    for (const auto& a : r.assets) {
      Json t = Json::object();
      t["id"] = a.id;
      t["direction"] = a.direction;
      // Leaving the key out keeps an unknown count apart from zero, which is written as 0.
      if (a.rows) t["rows"] = *a.rows;
      list.push_back(std::move(t));
    }
    o["assets"] = std::move(list);
  }
  if (!r.nodes.empty()) {
    Json list = Json::array();
    for (const auto& n : r.nodes) {
      Json m = Json::object();
      m["node"] = n.node;
      if (n.component) m["component"] = *n.component;
      if (n.durationMs) m["durationMs"] = *n.durationMs;
      if (n.rows) m["rows"] = *n.rows;
      list.push_back(std::move(m));
    }
    o["nodes"] = std::move(list);
  }
  return o;
}

}  // namespace

RunRecord build_run_record(const fs::path& workspace, std::string_view pipeline,
                           const RunResult& result, std::string_view trigger) {
  RunRecord r;
  r.at = rfc3339_now();
  r.status = status_name(result.status);
  r.duration_ms = result.duration_ms;
  r.trigger = std::string(trigger);
  r.error = result.error;
  r.category = result.category;
  r.incomplete_reason = result.incomplete_reason;
  r.unchanged = result.unchanged;
  r.incomplete = result.incomplete;
  for (const auto& [id, node] : result.nodes) {
    r.nodes.push_back({id, node.component, node.duration_ms, node.rows});
    // Only sinks count, or rows passing through several nodes would be added more than once: a
    // source with 100 and two sinks with 40 and 60 give 100, not 200.
    if (node.kind && *node.kind == "sink" && node.rows) r.rows += *node.rows;
  }
  r.node_count = result.nodes.size();
  // The touches come from the pipeline's definition in the saved catalog, not from what the
  // run wrote; the catalog is not built here, and without a readable one there are none.
  auto catalog = read_asset_catalog(workspace);
  // Two checks: the read may fail, or succeed without a catalog. The record returned then lacks
  // only its asset touches.
  if (!catalog || !*catalog) return r;
  for (const Touch& touch : (**catalog).touches) {
    if (touch.pipelineId != pipeline) continue;
    AssetTouch a{touch.asset, touch_direction_name(touch.direction), std::nullopt};
    // A node without an entry in this run leaves rows unset, and the touch is recorded all the
    // same. When one node touches two assets, both get that node's whole count.
    if (auto node = result.nodes.find(touch.nodeId); node != result.nodes.end()) a.rows = node->second.rows;
    r.assets.push_back(std::move(a));
  }
  return r;
}

Result<void> check_run_history_name(std::string_view pipeline) {
  // A separator would make run_history_path point outside the runs folder or into a subfolder of
  // it.
  if (pipeline.empty() || pipeline == "." || pipeline == ".." ||
      pipeline.find_first_of("/\\:") != std::string_view::npos) {
    return config_error(fmt::format(
        "the pipeline name \"{}\" cannot name a run history: a name must not be empty, \".\" "
        "or \"..\", and must not hold \"/\", \"\\\" or \":\"",
        pipeline));
  }
  // Counted in bytes, not characters: 101 letters of two bytes each make 202 and are refused. At
  // the limit, a history set aside has a name of 200 + 5 for .json + 12 for the marker + 12 random
  // characters = 229 bytes.
  if (pipeline.size() > kMaxRunNameBytes) {
    return config_error(fmt::format(
        "the pipeline name \"{}\" cannot name a run history: it is {} bytes long, and a name may "
        "take at most {} bytes (give a shorter one with --name)",
        pipeline, pipeline.size(), kMaxRunNameBytes));
  }
  return {};
}

fs::path run_history_path(const fs::path& ws, std::string_view pipeline) {
  // Appended rather than set as an extension, so orders.v2 becomes orders.v2.json, not
  // orders.json.
  return ws / "runs" / (std::string(pipeline) + ".json");
}

// render_prometheus_metrics reads through this, so a pipeline with a broken file is left out there
// as if it had no runs.
std::vector<RunRecord> load_run_history(const fs::path& ws, std::string_view pipeline) {
  return read_run_history(ws, pipeline).value_or(std::vector<RunRecord>{});
}

std::expected<std::vector<RunRecord>, std::string> read_run_history(const fs::path& ws,
                                                                    std::string_view pipeline) {
  auto text = read_utf8_text_file(run_history_path(ws, pipeline), kMaxHistoryFileBytes);
  if (!text) {
    // Other failures, such as a denied permission, are passed on, since taking them for an empty
    // history would let a writer replace records that are still there.
    if (text.error().code == ENOENT) return std::vector<RunRecord>{};
    return std::unexpected(text.error().reason);
  }
  return parse_run_history(*text);
}

Result<fs::path> set_aside_run_history(const fs::path& ws, std::string_view pipeline) {
  const fs::path file = run_history_path(ws, pipeline);
  auto failed = [&](std::string_view reason) {
    return other_error(fmt::format("cannot set {} aside: {}", file.string(), reason));
  };
  // Starting at EEXIST lets the loop begin; after that only another taken name keeps it going, for
  // eight tries at most. A different error ends it at once and supplies the message.
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 8 && last_error == EEXIST; ++attempt) {
    auto suffix = random_name_suffix(kPartialSuffixLength);
    if (!suffix) return failed(suffix.error().message());
    fs::path aside = file;
    aside += std::string(kUnreadableHistoryMarker) + *suffix;
    // Never over a file that is there: a name taken (by chance or on purpose) is tried again.
    int rc = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without the no-replace rename: a hard link fails just as surely on a
      // name that is taken.
      rc = ::link(file.c_str(), aside.c_str());
      // The old name goes only after the new one exists, so the contents have a name throughout.
      if (rc == 0) ::unlink(file.c_str());
    }
    if (rc == 0) return aside;
    // Belongs to the link when that was tried, else to the rename; another system call before this
    // line could overwrite it.
    last_error = errno;
  }
  return failed(std::strerror(last_error));
}

std::expected<std::vector<RunRecord>, std::string> parse_run_history(std::string_view text) {
  return ri::guarded<std::vector<RunRecord>>([&] {
    // The list joins the keys of the three readers, with the shared rows named once, and has to be
    // kept in step with them.
    Json v = ri::read_json_text_checked(
        text, {"run_id", "at", "status", "duration_ms", "rows", "node_count", "trigger", "error",
               "unchanged", "incomplete", "incomplete_reason", "category", "assets", "nodes",
               "node", "component", "durationMs", "id", "direction"});
    return ri::list(v, read_run_record);
  });
}

// Writes the records in the order given; cutting them to kKeptHistoryEntries is not done here.
std::string run_history_text(const std::vector<RunRecord>& history) {
  Json list = Json::array();
  for (const auto& r : history) list.push_back(run_record_value(r));
  return json_to_pretty(list);
}

}  // namespace sorbel
