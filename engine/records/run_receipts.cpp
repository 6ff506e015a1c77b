#include "engine/records/run_receipts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/context/workspace/environments.h"
#include "engine/doc/catalog_manifests.h"
#include "engine/base/sql/text.h"
#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/records/materialization_log.h"
#include "engine/records/receipt_index.h"
#include "engine/records/openlineage.h"
#include "engine/doc/value_record_reader.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {


namespace ri = records_internal;

constexpr std::string_view kReceiptNames[] = {
    "runId",         "trigger",      "state",            "pid",          "parentRunId",
    "at",            "status",       "pipelineName",     "pipelinePath", "pipelineHash",
    "engineVersion", "parameters",   "artifacts",        "outputs",      "components",
    "partitionKey",  "resourcePool", "queueReason",      "queuedAt",     "startedAt",
    "queueMs",       "releaseId",    "parameterSources", "nodes"};

ReceiptNode read_receipt_node(const Json& v) {
  ri::Fields f(v, "ReceiptNode",
               {{"status", true}, {"kind"}, {"outputCacheKey"}, {"rows"}, {"durationMs"}, {"note"}});
  ReceiptNode n;
  n.status = ri::str(f.req(0));
  n.kind = f.optional(1, ri::str);
  n.outputCacheKey = f.optional(2, ri::str);
  n.rows = f.optional(3, ri::u64);
  n.durationMs = f.optional(4, ri::u64);
  n.note = f.optional(5, ri::str);
  return n;
}

NodeOutput read_node_output(const Json& v) {
  ri::Fields f(v, "NodeOutput",
               {{"nodeId", true}, {"runId"}, {"kind", true}, {"uri", true}, {"sha256", true},
                {"bytes", true}, {"rows"}, {"columns"}, {"cacheKey"}});
  NodeOutput o;
  o.nodeId = ri::str(f.req(0));
  o.runId = f.optional(1, ri::str);
  o.kind = ri::variant_index(f.req(2), {"relation", "artifact"}) == 0 ? "relation" : "artifact";
  o.uri = ri::str(f.req(3));
  o.sha256 = ri::str(f.req(4));
  o.bytes = ri::u64(f.req(5));
  o.rows = f.optional(6, ri::u64);
  // Lists and flags take no null: only optional texts and counts do.
  if (const Json* c = f.get(7)) o.columns = ri::strings(*c);
  o.cacheKey = f.optional(8, ri::str);
  return o;
}

Used read_used(const Json& v) {
  ri::Fields f(v, "Used",
               {{"id", true}, {"version", true}, {"manifestHash", true}, {"lockHash"}, {"missing"}});
  Used u;
  u.id = ri::str(f.req(0));
  u.version = ri::str(f.req(1));
  u.manifestHash = ri::str(f.req(2));
  u.lockHash = f.optional(3, ri::str);
  if (const Json* m = f.get(4)) u.missing = ri::boolean(*m);
  return u;
}

Effective read_effective(const Json& v) {
  ri::Fields f(v, "Effective", {{"name", true}, {"value", true}, {"source", true}, {"overrode"}});
  Effective e;
  e.name = ri::str(f.req(0));
  e.value = ri::str(f.req(1));
  e.source = ri::str(f.req(2));
  if (const Json* o = f.get(3)) e.overrode = ri::strings(*o);
  return e;
}

ProducedArtifact read_produced_artifact(const Json& v) {
  // Unlike the other entries, an artifact has no positional form.
  if (!v.is_object()) ri::fail_type(v, "struct ProducedArtifact");
  ri::Fields f(v, "ProducedArtifact",
               {{"nodeId", true}, {"uri", true}, {"hash"}, {"mediaType"}, {"role"}, {"bytes"}});
  ProducedArtifact a;
  a.nodeId = ri::str(f.req(0));
  a.uri = ri::str(f.req(1));
  a.hash = f.optional(2, ri::str);
  a.mediaType = f.optional(3, ri::str);
  a.role = f.optional(4, ri::str);
  a.bytes = f.optional(5, ri::u64);
  return a;
}

template <class T, class F>
std::map<std::string, T> read_entry_map(const Json& v, F&& read) {
  if (!v.is_object()) ri::fail_type(v, "a map");
  std::map<std::string, T> out;
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = read(it.value());
  return out;
}

RunReceipt read_receipt(const Json& v) {
  if (!v.is_object() && !v.is_array()) ri::fail_type(v, "struct RunReceipt");
  ri::Fields f(v, "RunReceipt",
               {{"runId", true}, {"trigger"}, {"state"}, {"pid"}, {"parentRunId"}, {"at", true},
                {"status", true}, {"pipelineName", true}, {"pipelinePath", true},
                {"pipelineHash", true}, {"engineVersion", true}, {"parameters"}, {"artifacts"},
                {"outputs"}, {"components"}, {"partitionKey"}, {"resourcePool"}, {"queueReason"},
                {"queuedAt"}, {"startedAt"}, {"queueMs"}, {"releaseId"}, {"parameterSources"},
                {"nodes", true}});
  RunReceipt r;
  auto text = [&](std::size_t i, std::string& into) {
    if (const Json* x = f.get(i)) into = ri::str(*x);
  };
  // Present members are read (and type-checked) first; a missing required member is reported
  // afterwards, the first in field order.
  text(0, r.runId);
  r.trigger = "unknown";
  text(1, r.trigger);
  r.state = "finished";
  text(2, r.state);
  r.pid = f.optional(3, ri::u32);
  r.parentRunId = f.optional(4, ri::str);
  text(5, r.at);
  text(6, r.status);
  text(7, r.pipelineName);
  text(8, r.pipelinePath);
  text(9, r.pipelineHash);
  text(10, r.engineVersion);
  if (const Json* x = f.get(11)) r.parameters = ri::string_map(*x);
  if (const Json* x = f.get(12)) r.artifacts = ri::list(*x, read_produced_artifact);
  if (const Json* x = f.get(13)) r.outputs = read_entry_map<NodeOutput>(*x, read_node_output);
  if (const Json* x = f.get(14)) r.components = ri::list(*x, read_used);
  r.partitionKey = f.optional(15, ri::str);
  r.resourcePool = f.optional(16, ri::str);
  r.queueReason = f.optional(17, ri::str);
  r.queuedAt = f.optional(18, ri::str);
  r.startedAt = f.optional(19, ri::str);
  r.queueMs = f.optional(20, ri::u64);
  r.releaseId = f.optional(21, ri::str);
  if (const Json* x = f.get(22)) r.parameterSources = ri::list(*x, read_effective);
  if (const Json* x = f.get(23)) r.nodes = read_entry_map<ReceiptNode>(*x, read_receipt_node);
  for (std::size_t i : {0, 5, 6, 7, 8, 9, 10, 23}) (void)f.req(i);
  return r;
}

// Refuses a member given twice where a receipt defines it: at the top level and inside the
// entries of nodes, outputs, artifacts, components and parameterSources. A node id repeated
// inside nodes or outputs is no error (the later entry wins), and unknown members are not
// looked into.
class RepeatedMembers {
 public:
  void open(bool) { stack_.push_back({child_role(), {}, {}}); }
  void close() {
    if (!stack_.empty()) stack_.pop_back();
  }
  void key(std::string_view key) {
    if (stack_.empty()) return;
    Frame& top = stack_.back();
    top.key.assign(key);
    bool checked = top.role == Role::Entry;
    if (top.role == Role::Root)
      for (auto n : kReceiptNames) checked = checked || n == key;
    if (!checked) return;
    if (std::find(top.seen.begin(), top.seen.end(), top.key) != top.seen.end())
      ri::fail(fmt::format("duplicate field `{}`", top.key));
    top.seen.push_back(top.key);
  }

 private:
  enum class Role { Root, EntryMap, EntryList, Entry, Other };
  struct Frame {
    Role role;
    std::string key;  // the last member name read in this object
    std::vector<std::string> seen;
  };
  Role child_role() const {
    if (stack_.empty()) return Role::Root;
    const Frame& parent = stack_.back();
    if (parent.role == Role::Root) {
      if (parent.key == "nodes" || parent.key == "outputs") return Role::EntryMap;
      if (parent.key == "artifacts" || parent.key == "components" ||
          parent.key == "parameterSources")
        return Role::EntryList;
      return Role::Other;
    }
    if (parent.role == Role::EntryMap || parent.role == Role::EntryList) return Role::Entry;
    return Role::Other;
  }
  std::vector<Frame> stack_;
};

void refuse_repeated_members(std::string_view text) {
  {
    RepeatedMembers quick;
    if (ri::walk_json_shape(text, quick)) return;
  }
  // A member name with an escape: let the system reader decode the names.
  RepeatedMembers exact;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& value) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start: exact.open(true); break;
      case E::array_start: exact.open(false); break;
      case E::object_end:
      case E::array_end: exact.close(); break;
      case E::key: exact.key(value.get_ref<const std::string&>()); break;
      default: break;
    }
    return true;
  };
  try {
    Json ignored = Json::parse(text.begin(), text.end(), watch);
    (void)ignored;
  } catch (const Json::exception&) {
    // Syntax is judged by the system reader, which has already accepted the text.
  }
}

std::set<std::string> spared_run_ids(const fs::path& ws) {
  return collect_referenced_run_ids(read_materialization_events(ws), delivery_ledger_run_ids(ws));
}

// A receipt file: extension exactly ".json" and a name before it.
bool is_json_file_name(std::string_view name) {
  return name.size() > 5 && name.ends_with(".json");
}

std::mutex g_active_mu;
std::set<std::string> g_active_ids;

// The file names of this process's runs in progress: their receipts say "running", so they
// can never be pruned.
std::set<std::string> active_receipt_names(const fs::path& ws) {
  std::set<std::string> names;
  std::lock_guard lock(g_active_mu);
  for (const std::string& id : g_active_ids) names.insert(receipt_path(ws, id).filename().string());
  return names;
}

// The receipt this process has just written: its file name and whether its state is settled
// (neither "running" nor "queued").
struct WrittenReceipt {
  std::string name;
  bool settled = false;
};

// A receipt file not in the index, judged as the full scan judges it (prunable_receipts): its
// modification time when it reads as a receipt that is not running, none otherwise. What it
// reads as settled is added to the index. The receipt just written is known without reading it.
std::optional<struct timespec> unindexed_receipt_time(int dir_fd, const fs::path& dir, const std::string& name,
                                                      const WrittenReceipt& written, ReceiptIndex& index) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) return std::nullopt;
  if (written.settled && name == written.name && S_ISREG(st.st_mode)) {
    index.remember(name, st);
    return st.st_mtim;
  }
  auto text = read_utf8_text_file(dir / name, kMaxReceiptFileBytes);
  if (!text) return std::nullopt;
  auto receipt = parse_run_receipt(*text);
  if (!receipt || receipt->state == "running") return std::nullopt;
  if (receipt->state != "queued") index.remember(name, st);
  return st.st_mtim;
}

bool older(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Pruning from the index: the receipts it names as settled are taken at the times it holds,
// unread and unstatted; only the files it does not name are read. The files chosen for deletion
// are then checked against it (same inode, time and size), and one that no longer matches
// gives false with nothing deleted, for the full scan to decide. A settled receipt is only ever
// replaced by a new file (a new inode and time), so what the index names and still matches is
// what a full scan would find.
bool prune_from_index(int dir_fd, const fs::path& dir, const std::vector<std::string>& names,
                      const std::set<std::string>& spared, const WrittenReceipt& written,
                      ReceiptIndex& index, std::set<std::string>& present) {
  struct Candidate {
    struct timespec modified;
    const std::string* name;
    bool indexed;
  };
  std::vector<Candidate> eligible;
  eligible.reserve(names.size());
  std::string stem;
  for (const std::string& name : names) {
    stem.assign(name, 0, name.size() - 5);
    if (spared.contains(stem)) continue;
    if (auto known = index.modified(name)) {
      eligible.push_back({*known, &name, true});
    } else if (auto modified = unindexed_receipt_time(dir_fd, dir, name, written, index)) {
      eligible.push_back({*modified, &name, false});
    }
  }
  if (eligible.size() <= kKeptReceipts) return true;
  std::stable_sort(eligible.begin(), eligible.end(),
                   [](const Candidate& a, const Candidate& b) { return older(a.modified, b.modified); });
  const std::size_t doomed = eligible.size() - kKeptReceipts;
  for (std::size_t i = 0; i < doomed; ++i) {
    if (!eligible[i].indexed) continue;
    struct stat st{};
    if (::fstatat(dir_fd, eligible[i].name->c_str(), &st, 0) != 0 || !index.settled(*eligible[i].name, st))
      return false;
  }
  for (std::size_t i = 0; i < doomed; ++i)
    if (::unlinkat(dir_fd, eligible[i].name->c_str(), 0) == 0) present.erase(*eligible[i].name);
  return true;
}

void prune_receipts(const fs::path& ws, const WrittenReceipt& written) {
  const fs::path dir = receipts_dir(ws);
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(dir.c_str()), ::closedir);
  if (!folder) return;
  // With no more receipt files than the keep count, besides the receipts of this process's
  // runs in progress, there cannot be more prunable ones: the common write (a run's start and
  // its second write, in a folder pruned to the keep count by the run before) neither reads
  // nor parses every receipt.
  std::vector<std::string> names;
  {
    const std::set<std::string> running = active_receipt_names(ws);
    std::size_t files = 0;
    while (const dirent* entry = ::readdir(folder.get())) {
      if (!is_json_file_name(entry->d_name)) continue;
      names.emplace_back(entry->d_name);
      if (!running.contains(names.back())) ++files;
    }
    if (files <= kKeptReceipts) return;
  }
  ReceiptIndex index = ReceiptIndex::load(ws);
  const std::set<std::string> spared = spared_run_ids(ws);
  std::set<std::string> present(names.begin(), names.end());
  if (prune_from_index(::dirfd(folder.get()), dir, names, spared, written, index, present)) {
    index.save(ws, present);
    return;
  }
  // The full scan: every receipt's file looked at again, and read where the index does not
  // know it as it is now.
  present.clear();
  auto eligible = prunable_receipts(dir, spared, &index, &present);
  if (eligible.size() <= kKeptReceipts) {
    index.save(ws, present);
    return;
  }
  std::stable_sort(eligible.begin(), eligible.end(),
                   [](const PrunableReceipt& a, const PrunableReceipt& b) {
                     return a.modified < b.modified;
                   });
  for (std::size_t i = 0; i < eligible.size() - kKeptReceipts; ++i) {
    std::error_code rm;
    if (fs::remove(eligible[i].path, rm)) present.erase(eligible[i].path.filename().string());
  }
  index.save(ws, present);
}

// The release the receipt names. SORBEL_ENVIRONMENT becomes a path component and the `active`
// file can hold anything, so both are checked (current_active_release); a refusal leaves the
// release out and is said on standard error, once per text in this process, so that a follow
// loop does not repeat it on every pass.
std::optional<std::string> active_release_id(const fs::path& ws) {
  auto release = current_active_release(ws);
  if (release) return *release;
  static std::mutex warned_mu;
  static std::set<std::string> warned;
  std::lock_guard lock(warned_mu);
  if (warned.insert(release.error().message()).second)
    std::fputs(fmt::format("sorbel: {}; the run's receipt names no release\n", release.error().message())
                   .c_str(),
               stderr);
  return std::nullopt;
}

}  // namespace

std::string rfc3339_now() { return rfc3339_utc_text(std::chrono::system_clock::now()); }

std::string rfc3339_utc_text(std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (ns < 0) ns = 0;
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  std::tm tm{};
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
  Json nodes = Json::object();
  for (const auto& [id, n] : r.nodes) {
    Json o = Json::object();
    o["status"] = n.status;
    if (n.kind) o["kind"] = *n.kind;
    if (n.outputCacheKey) o["outputCacheKey"] = *n.outputCacheKey;
    if (n.rows) o["rows"] = *n.rows;
    if (n.durationMs) o["durationMs"] = *n.durationMs;
    if (n.note) o["note"] = *n.note;
    nodes[id] = std::move(o);
  }
  j["nodes"] = std::move(nodes);
  return j;
}

Result<RunReceipt> run_receipt_from_json(const Json& v) {
  auto r = ri::guarded<RunReceipt>([&] { return read_receipt(v); });
  if (!r) return other_error(fmt::format("run receipt: {}", r.error()));
  return std::move(*r);
}

std::expected<RunReceipt, std::string> parse_run_receipt(std::string_view text) {
  return ri::guarded<RunReceipt>([&] {
    auto parsed = parse_json_text(text);
    if (!parsed) ri::fail(std::move(parsed).error());
    refuse_repeated_members(text);
    return read_receipt(*parsed);
  });
}

std::expected<std::optional<RunReceipt>, std::string> load_run_receipt(const fs::path& ws,
                                                                       const std::string& run_id) {
  auto text = read_utf8_text_file(receipt_path(ws, run_id), kMaxReceiptFileBytes);
  if (!text) {
    if (text.error().code == ENOENT) return std::optional<RunReceipt>();
    return std::unexpected(text.error().reason);
  }
  auto receipt = parse_run_receipt(*text);
  if (!receipt) return std::unexpected(receipt.error());
  return std::optional<RunReceipt>(std::move(*receipt));
}

fs::path receipts_dir(const fs::path& ws) { return ws / "runs" / "receipts"; }

fs::path receipt_path(const fs::path& ws, const std::string& run_id) {
  std::string name = sanitize_path_segment(run_id);
  if (name.empty()) name = "pipeline";
  return receipts_dir(ws) / (name + ".json");
}

std::vector<PrunableReceipt> prunable_receipts(const fs::path& dir,
                                               const std::set<std::string>& spared,
                                               ReceiptIndex* index,
                                               std::set<std::string>* present) {
  std::vector<PrunableReceipt> out;
  // Plain directory calls: pruning looks at every receipt after each write, and stat by name
  // relative to the open folder costs a fraction of a stat by full path.
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(dir.c_str()), ::closedir);
  if (!folder) return out;
  const int dir_fd = ::dirfd(folder.get());
  while (const dirent* entry = ::readdir(folder.get())) {
    std::string_view name = entry->d_name;
    if (!is_json_file_name(name)) continue;
    if (present) present->emplace(name);
    // The cheap tests first: they decide the same set in any order.
    std::string stem(name.substr(0, name.size() - 5));
    if (spared.contains(stem)) continue;
    struct stat st{};
    if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0) continue;
    const auto mtime = std::chrono::time_point_cast<fs::file_time_type::duration>(
        std::chrono::file_clock::from_sys(
            std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    fs::path path = dir / name;
    if (!index || !index->settled(entry->d_name, st)) {
      auto text = read_utf8_text_file(path, kMaxReceiptFileBytes);
      if (!text) continue;
      auto receipt = parse_run_receipt(*text);
      if (!receipt || receipt->state == "running") continue;
      if (index && receipt->state != "queued") index->remember(entry->d_name, st);
    }
    out.push_back({mtime, std::move(path)});
  }
  return out;
}

Result<void> write_run_receipt(const fs::path& ws, const RunReceipt& receipt) {
  const fs::path dir = receipts_dir(ws);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return other_error(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  std::string text = run_receipt_to_json(receipt).dump(2);
  fs::path target = receipt_path(ws, receipt.runId);
  // Through a fresh, exclusively created file and a rename, synced in every state (the file
  // before its rename, its folder after): a "running" receipt that a power cut lost would leave
  // the interrupted-run sweep nothing to find, while the sink's rows that run wrote stayed.
  const bool lasting = receipt.state != "running";
  if (auto written = write_file_atomically(target, text, /*sync=*/true); !written)
    return other_error(written.error().message());
  prune_receipts(ws, WrittenReceipt{target.filename().string(), lasting && receipt.state != "queued"});
  return {};
}

ActiveRuns lock_active_runs() { return ActiveRuns{std::unique_lock(g_active_mu), g_active_ids}; }

RunReceipt start_run_record(const fs::path& ws, const std::string& run_id,
                            const std::string& trigger, const std::string& pipeline_name,
                            const std::string& pipeline_path, const std::string& pipeline_hash,
                            const std::optional<std::string>& parent_run_id, ReceiptStart extra) {
  {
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
  r.resourcePool = std::move(extra.resourcePool);
  r.components = std::move(extra.components);
  (void)write_run_receipt(ws, r);
  emit_openlineage_event(ws, r, OpenLineageEventKind::Start);
  return r;
}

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
  emit_openlineage_event(ws, receipt, openlineage_kind_for_status(status));
}

namespace {

// The installed manifests of the ext.* components `ids` names, in id order; a missing one is
// marked so.
std::vector<Used> external_component_uses(const fs::path& ws, const std::set<std::string>& ids) {
  std::vector<Used> out;
  if (ids.empty()) return out;
  auto loaded = load_component_manifests(ws);
  for (const auto& id : ids) {
    auto it = std::find_if(loaded.components.begin(), loaded.components.end(),
                           [&](const InstalledComponent& c) { return c.manifest.id == id; });
    if (it == loaded.components.end()) {
      out.push_back({id, "", "", std::nullopt, true});
    } else {
      out.push_back({id, it->manifest.version, it->manifestHash, it->lockHash, false});
    }
  }
  return out;
}

}  // namespace

std::vector<Used> collect_component_uses(const fs::path& ws, const Json& pipeline) {
  if (!pipeline.is_object()) return {};
  auto nodes = pipeline.find("nodes");
  if (nodes == pipeline.end() || !nodes->is_array()) return {};
  std::set<std::string> ids;
  for (const auto& node : *nodes) {
    if (!node.is_object()) continue;
    auto data = node.find("data");
    if (data == node.end() || !data->is_object()) continue;
    auto cid = data->find("componentId");
    if (cid != data->end() && cid->is_string() && cid->get_ref<const std::string&>().starts_with("ext."))
      ids.insert(cid->get<std::string>());
  }
  return external_component_uses(ws, ids);
}

std::vector<Used> collect_component_uses(const fs::path& ws, const std::vector<PipelineNode>& nodes) {
  std::set<std::string> ids;
  for (const PipelineNode& node : nodes)
    if (node.data.componentId && node.data.componentId->starts_with("ext.")) ids.insert(*node.data.componentId);
  return external_component_uses(ws, ids);
}

std::map<std::string, ReceiptNode> collect_receipt_nodes(const RunResult& result) {
  std::map<std::string, ReceiptNode> out;
  for (const auto& [id, st] : result.nodes) {
    ReceiptNode n;
    n.status = status_name(st.status);
    n.kind = st.kind;
    n.rows = st.rows;
    n.durationMs = st.duration_ms;
    n.note = st.note;
    if (auto k = result.cache_keys.find(id); k != result.cache_keys.end()) n.outputCacheKey = k->second;
    out[id] = std::move(n);
  }
  return out;
}

}  // namespace sorbel
