/*
 * Builds, stores and reads back the JSON receipts of runs, and keeps their folder from growing
 * without bound. start_run_record registers the run's id in a process-wide set and writes a
 * "running" receipt; finish_run_record takes the id out and writes the same file again with the
 * final status and nodes. Both go through write_run_receipt, which swaps the file in by way of a
 * temporary one and then prunes old receipts. The collect functions turn a pipeline document and a
 * run result into parts of a receipt.
 */
#include "engine/ops/run_receipts.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/context/engine_settings.h"
#include "engine/doc/catalog_manifests.h"
#include "engine/base/sql_text.h"
#include "engine/base/file_text.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Numbers this process's temporary receipt files, so two threads writing at once do not share a
// name.
std::atomic<std::uint64_t> g_receipt_writes{0};

// A missing key and a JSON null both read as nullopt. A value of the wrong type throws, so callers
// need a surrounding try, as in run_receipt_from_json.
template <class T>
std::optional<T> opt_get(const Json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// Finding a "runId" does not end the descent: the members of the same object are searched too, so
// nested ids at any depth are collected.
void collect_run_ids(const Json& v, std::set<std::string>& out) {
  if (v.is_object()) {
    if (auto it = v.find("runId"); it != v.end() && it->is_string()) out.insert(it->get<std::string>());
    for (const auto& [_, m] : v.items()) collect_run_ids(m, out);
  } else if (v.is_array()) {
    for (const auto& e : v) collect_run_ids(e, out);
  }
}

// Runs that materialization events and subscription deliveries still point at: their receipts
// are the evidence behind those records and are never pruned.
std::set<std::string> referenced_run_ids(const fs::path& ws) {
  std::set<std::string> ids;
  if (auto text = read_file_bytes(ws / ".sorbel" / "materializations.ndjson")) {
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      // Each line is parsed on its own, so a broken line is skipped without losing the ids on the
      // lines around it.
      try {
        Json ev = Json::parse(line);
        if (ev.is_object())
          if (auto it = ev.find("runId"); it != ev.end() && it->is_string())
            ids.insert(it->get<std::string>());
      } catch (const std::exception&) {
      }
    }
  }
  if (auto text = read_file_bytes(ws / ".sorbel" / "deliveries.json")) {
    try {
      collect_run_ids(Json::parse(*text), ids);
    } catch (const std::exception&) {
    }
  }
  return ids;
}

// Deletes the oldest receipts beyond kKeptReceipts. Running, referenced, unreadable and unparsable
// files are left alone and do not count towards the limit, so the folder can hold more files than
// that.
void prune_receipts(const fs::path& ws) {
  const fs::path dir = ws / "runs" / "receipts";
  auto referenced = referenced_run_ids(ws);
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Entry> eligible;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    // Temporary receipts end in ".tmp" and are passed over here, so a write in progress in another
    // thread or process is not disturbed.
    if (p.extension() != ".json") continue;
    std::error_code mec;
    auto mtime = fs::last_write_time(p, mec);
    if (mec) continue;
    auto text = read_file_bytes(p);
    if (!text) continue;
    Json value;
    try {
      value = Json::parse(*text);
    } catch (const std::exception&) {
      continue;
    }
    auto receipt = run_receipt_from_json(value);
    // A receipt still marked "running" stays, whether or not the process that wrote it is alive.
    if (!receipt || receipt->state == "running") continue;
    if (referenced.contains(p.stem().string())) continue;
    eligible.push_back({p, mtime});
  }
  // This check also protects the loop below: with fewer entries than the limit, the unsigned
  // subtraction would wrap to a huge count.
  if (eligible.size() <= kKeptReceipts) return;
  // Oldest first, so the entries to delete are at the front.
  std::stable_sort(eligible.begin(), eligible.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  // With a limit of 3 and five eligible receipts, i takes 0 and 1: the two oldest go and the three
  // newest stay.
  for (std::size_t i = 0; i < eligible.size() - kKeptReceipts; ++i) {
    // A failed removal is ignored. The file is still there for the next receipt write, which
    // prunes again.
    std::error_code rm;
    fs::remove(eligible[i].path, rm);
  }
}

// Reads the "active" file of the current environment, "default" when none is set. A missing or
// blank file gives nullopt, and the receipt then carries no releaseId.
std::optional<std::string> active_release_id(const fs::path& ws) {
  std::string name = current_engine_settings().environment.value_or("default");
  auto text = read_file_bytes(ws / ".sorbel" / "environments" / name / "active");
  if (!text) return std::nullopt;
  std::string_view t = trim_view(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Formats the current UTC time with 0, 3, 6 or 9 fraction digits, the shortest of these that loses
// nothing. A remainder of 250,000,000 ns gives ".250", 250,000 ns gives ".000250", and 0 gives no
// fraction at all.
std::string rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A clock set before 1970 is clamped to the epoch; a negative count would give a negative
  // remainder and a malformed fraction.
  if (ns < 0) ns = 0;
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  std::tm tm{};
  // gmtime_r fills the local tm, whereas gmtime would share one static buffer between threads.
  gmtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string fraction;
  if (frac != 0) {
    if (frac % 1'000'000 == 0) fraction = fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) fraction = fmt::format(".{:06}", frac / 1'000);
    else fraction = fmt::format(".{:09}", frac);
  }
  return fmt::format("{}{}+00:00", base, fraction);
}

// Leaves out unset optionals and empty collections instead of writing null or empty values.
// run_receipt_from_json relies on the same key names, so a renamed or added field has to change in
// both functions.
Json run_receipt_to_json(const RunReceipt& r) {
  Json j = Json::object();
  j["runId"] = r.runId;
  j["trigger"] = r.trigger;
  j["state"] = r.state;
  if (r.pid) j["pid"] = *r.pid;
  if (r.parentRunId) j["parentRunId"] = *r.parentRunId;
  j["at"] = r.at;
  j["status"] = r.status;
  j["pipelineName"] = r.pipelineName;
  j["pipelinePath"] = r.pipelinePath;
  j["pipelineHash"] = r.pipelineHash;
  j["engineVersion"] = r.engineVersion;
  if (!r.parameters.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : r.parameters) m[k] = v;
    j["parameters"] = std::move(m);
  }
  if (!r.artifacts.empty()) {
    Json a = Json::array();
    for (const auto& art : r.artifacts) {
      Json o = Json::object();
      o["nodeId"] = art.nodeId;
      o["uri"] = art.uri;
      if (art.hash) o["hash"] = *art.hash;
      if (art.mediaType) o["mediaType"] = *art.mediaType;
      if (art.role) o["role"] = *art.role;
      if (art.bytes) o["bytes"] = *art.bytes;
      a.push_back(std::move(o));
    }
    j["artifacts"] = std::move(a);
  }
  if (!r.outputs.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : r.outputs) m[k] = node_output_to_json(v);
    j["outputs"] = std::move(m);
  }
  if (!r.components.empty()) {
    Json a = Json::array();
    for (const auto& u : r.components) {
      Json o = Json::object();
      o["id"] = u.id;
      o["version"] = u.version;
      o["manifestHash"] = u.manifestHash;
      if (u.lockHash) o["lockHash"] = *u.lockHash;
      // Written only when true; the reader takes an absent key as false.
      if (u.missing) o["missing"] = true;
      a.push_back(std::move(o));
    }
    j["components"] = std::move(a);
  }
  if (r.partitionKey) j["partitionKey"] = *r.partitionKey;
  if (r.resourcePool) j["resourcePool"] = *r.resourcePool;
  if (r.queueReason) j["queueReason"] = *r.queueReason;
  if (r.queuedAt) j["queuedAt"] = *r.queuedAt;
  if (r.startedAt) j["startedAt"] = *r.startedAt;
  if (r.queueMs) j["queueMs"] = *r.queueMs;
  if (r.releaseId) j["releaseId"] = *r.releaseId;
  if (!r.parameterSources.empty()) {
    Json a = Json::array();
    for (const auto& e : r.parameterSources) {
      Json o = Json::object();
      o["name"] = e.name;
      o["value"] = e.value;
      o["source"] = e.source;
      if (!e.overrode.empty()) o["overrode"] = e.overrode;
      a.push_back(std::move(o));
    }
    j["parameterSources"] = std::move(a);
  }
  // Written even when empty, unlike the other collections, because the reader treats "nodes" as
  // required.
  Json nodes = Json::object();
  for (const auto& [id, n] : r.nodes) {
    Json o = Json::object();
    o["status"] = n.status;
    if (n.kind) o["kind"] = *n.kind;
    if (n.outputCacheKey) o["outputCacheKey"] = *n.outputCacheKey;
    if (n.rows) o["rows"] = *n.rows;
    if (n.durationMs) o["durationMs"] = *n.durationMs;
    nodes[id] = std::move(o);
  }
  j["nodes"] = std::move(nodes);
  return j;
}

// Reads required fields with at(), which throws when the key is absent, and optional ones with
// opt_get. The single catch turns a missing key or a wrong type into an error result, so a partly
// filled receipt is not returned. Unknown keys are ignored.
Result<RunReceipt> run_receipt_from_json(const Json& v) {
  if (!v.is_object()) return other_error("run receipt: expected a JSON object");
  try {
    RunReceipt r;
    r.runId = v.at("runId").get<std::string>();
    r.trigger = v.at("trigger").get<std::string>();
    r.state = v.at("state").get<std::string>();
    r.pid = opt_get<std::uint32_t>(v, "pid");
    r.parentRunId = opt_get<std::string>(v, "parentRunId");
    r.at = v.at("at").get<std::string>();
    r.status = v.at("status").get<std::string>();
    r.pipelineName = v.at("pipelineName").get<std::string>();
    r.pipelinePath = v.at("pipelinePath").get<std::string>();
    r.pipelineHash = v.at("pipelineHash").get<std::string>();
    r.engineVersion = v.at("engineVersion").get<std::string>();
    if (auto it = v.find("parameters"); it != v.end())
      for (const auto& [k, x] : it->items()) r.parameters[k] = x.get<std::string>();
    if (auto it = v.find("artifacts"); it != v.end())
      for (const auto& a : *it)
        r.artifacts.push_back({a.at("nodeId").get<std::string>(), a.at("uri").get<std::string>(),
                               opt_get<std::string>(a, "hash"), opt_get<std::string>(a, "mediaType"),
                               opt_get<std::string>(a, "role"), opt_get<std::uint64_t>(a, "bytes")});
    if (auto it = v.find("outputs"); it != v.end())
      for (const auto& [k, x] : it->items()) {
        // This conversion reports failure through its result, not by throwing, so its error is
        // passed on as it is, without the "run receipt:" prefix.
        auto out = node_output_from_json(x);
        if (!out) return std::unexpected(out.error());
        r.outputs[k] = std::move(*out);
      }
    if (auto it = v.find("components"); it != v.end())
      for (const auto& u : *it)
        r.components.push_back({u.at("id").get<std::string>(), u.at("version").get<std::string>(),
                                u.at("manifestHash").get<std::string>(),
                                opt_get<std::string>(u, "lockHash"),
                                opt_get<bool>(u, "missing").value_or(false)});
    r.partitionKey = opt_get<std::string>(v, "partitionKey");
    r.resourcePool = opt_get<std::string>(v, "resourcePool");
    r.queueReason = opt_get<std::string>(v, "queueReason");
    r.queuedAt = opt_get<std::string>(v, "queuedAt");
    r.startedAt = opt_get<std::string>(v, "startedAt");
    r.queueMs = opt_get<std::uint64_t>(v, "queueMs");
    r.releaseId = opt_get<std::string>(v, "releaseId");
    if (auto it = v.find("parameterSources"); it != v.end())
      for (const auto& e : *it)
        r.parameterSources.push_back(
            {e.at("name").get<std::string>(), e.at("value").get<std::string>(),
             e.at("source").get<std::string>(),
             opt_get<std::vector<std::string>>(e, "overrode").value_or(std::vector<std::string>{})});
    for (const auto& [id, n] : v.at("nodes").items())
      r.nodes[id] = {n.at("status").get<std::string>(), opt_get<std::string>(n, "kind"),
                     opt_get<std::string>(n, "outputCacheKey"), opt_get<std::uint64_t>(n, "rows"),
                     opt_get<std::uint64_t>(n, "durationMs")};
    return r;
  } catch (const std::exception& e) {
    return other_error(fmt::format("run receipt: {}", e.what()));
  }
}

// Gives the same file for the same id, which is how the finished receipt replaces the running one.
// An id that sanitizes to nothing is stored as run.json.
fs::path run_receipt_path(const fs::path& ws, const std::string& run_id) {
  std::string name = sanitize_path_segment(run_id);
  if (name.empty()) name = "run";
  return ws / "runs" / "receipts" / (name + ".json");
}

// Fails when the folder cannot be created or the file cannot be replaced. Trouble while pruning is
// not reported, since the receipt itself is already written by then.
Result<void> write_run_receipt(const fs::path& ws, const RunReceipt& receipt) {
  const fs::path dir = ws / "runs" / "receipts";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return other_error(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  std::string text = run_receipt_to_json(receipt).dump(2);
  fs::path target = run_receipt_path(ws, receipt.runId);
  fs::path tmp = target;
  // For target run-7.json, process 41 and counter 3 the name is run-7.json.41.3.tmp. The process
  // id keeps processes apart and the counter keeps threads apart, and the file lies in the same
  // folder as its target.
  tmp.replace_extension(fmt::format("json.{}.{}.tmp", ::getpid(), g_receipt_writes.fetch_add(1)));
  if (auto written = replace_file_contents(tmp, target, text, /*sync=*/true); !written)
    return other_error(written.error().message());
  prune_receipts(ws);
  return {};
}

namespace {
// Guards g_active_ids; the code here reaches the set through lock_active_runs.
std::mutex g_active_mu;
std::set<std::string> g_active_ids;
}  // namespace

// The lock is held for as long as the returned value lives. The mutex is not recursive, so a
// thread must let go of one result before asking for another.
ActiveRuns lock_active_runs() { return ActiveRuns{std::unique_lock(g_active_mu), g_active_ids}; }

// Returns the receipt for the caller to keep and later hand to finish_run_record. A failed write
// is ignored: the run goes ahead even if its receipt cannot be stored.
RunReceipt start_run_record(const fs::path& ws, const std::string& run_id,
                            const std::string& trigger, const std::string& pipeline_name,
                            const std::string& pipeline_path, const std::string& pipeline_hash,
                            const std::optional<std::string>& parent_run_id) {
  {
    // The id is registered before the "running" receipt reaches the disk, and the block ends the
    // lock first, so other threads do not wait for the file work.
    auto active = lock_active_runs();
    active.ids.insert(run_id);
  }
  RunReceipt r;
  r.runId = run_id;
  r.trigger = trigger;
  r.state = "running";
  r.pid = static_cast<std::uint32_t>(::getpid());
  r.parentRunId = parent_run_id;
  r.at = rfc3339_now();
  r.status = "running";
  r.pipelineName = pipeline_name;
  r.pipelinePath = pipeline_path;
  r.pipelineHash = pipeline_hash;
  r.releaseId = active_release_id(ws);
  (void)write_run_receipt(ws, r);
  return r;
}

// Works on a copy of the starting receipt, so the start time, pipeline fields and release id carry
// over. The pid is dropped because no process owns a finished run. As at the start, a failed write
// is ignored.
void finish_run_record(const fs::path& ws, RunReceipt receipt, const std::string& status,
                       std::map<std::string, ReceiptNode> nodes) {
  receipt.state = "finished";
  receipt.status = status;
  receipt.pid.reset();
  {
    auto active = lock_active_runs();
    active.ids.erase(receipt.runId);
  }
  receipt.nodes = std::move(nodes);
  (void)write_run_receipt(ws, receipt);
}

// Lists the "ext." components a pipeline uses. The set makes each id appear once, in sorted order,
// however many nodes use it. Nodes of an unexpected shape are skipped instead of failing the call.
std::vector<Used> collect_component_uses(const fs::path& ws, const Json& pipeline) {
  std::vector<Used> out;
  if (!pipeline.is_object()) return out;
  auto nodes = pipeline.find("nodes");
  if (nodes == pipeline.end() || !nodes->is_array()) return out;
  std::set<std::string> ids;
  for (const auto& node : *nodes) {
    if (!node.is_object()) continue;
    auto data = node.find("data");
    if (data == node.end() || !data->is_object()) continue;
    auto cid = data->find("componentId");
    if (cid != data->end() && cid->is_string() && cid->get_ref<const std::string&>().starts_with("ext."))
      ids.insert(cid->get<std::string>());
  }
  // Pipelines without such components skip loading the manifests.
  if (ids.empty()) return out;
  auto loaded = load_component_manifests(ws);
  for (const auto& id : ids) {
    auto it = std::find_if(loaded.components.begin(), loaded.components.end(),
                           [&](const InstalledComponent& c) { return c.manifest.id == id; });
    if (it == loaded.components.end()) {
      // A component that is not installed is still listed, with empty version and hash and the
      // missing flag set, so the receipt shows that the pipeline named it.
      out.push_back({id, "", "", std::nullopt, true});
    } else {
      out.push_back({id, it->manifest.version, it->manifestHash, it->lockHash, false});
    }
  }
  return out;
}

std::map<std::string, ReceiptNode> collect_receipt_nodes(const RunResult& result) {
  std::map<std::string, ReceiptNode> out;
  for (const auto& [id, st] : result.nodes) {
    ReceiptNode n;
    n.status = status_name(st.status);
    n.kind = st.kind;
    n.rows = st.rows;
    n.durationMs = st.duration_ms;
    // Cache keys come in a separate map; a node without an entry there gets no outputCacheKey in
    // the receipt.
    if (auto k = result.cache_keys.find(id); k != result.cache_keys.end()) n.outputCacheKey = k->second;
    out[id] = std::move(n);
  }
  return out;
}

}  // namespace sorbel
