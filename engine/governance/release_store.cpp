/*
 * Builds releases from a workspace, stores them under their own hashes, reads them back and puts a
 * stored one in place again. build_release gathers pipeline hashes, parameters, connection
 * references and exact file bytes, stores the files as objects named by SHA-256, and computes the
 * id last, over the finished record. save_release_manifest and read_release carry that record to
 * and from JSON through release_body_json and release_from_json, which have to stay in step.
 * apply_release goes the other way, from objects back to workspace files. Manifests, objects and
 * hashed files are read through read_release_bytes, which holds the size limit.
 */
#include "engine/governance/release_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/process/child_process.h"
#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/sha256.h"
#include "engine/base/text.h"
#include "engine/base/unique_fd.h"
#include "engine/base/utf8.h"
#include "engine/context/run_params.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/doc_writer.h"
#include "engine/lineage/workspace_scan.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// The two workspace files of the orchestration records that a release covers besides the
// pipelines: the plans and the schedules, at the workspace's top.
constexpr std::string_view kPlansFileName = "plans.json";
constexpr std::string_view kSchedulesFileName = "schedules.json";

// No governed file or manifest comes near this; a larger one is refused, not read.
constexpr std::size_t kMaxReleaseFileBytes = 256u << 20;
// `git rev-parse HEAD` answers at once; a hung git must not hold up a build.
constexpr std::chrono::seconds kGitTimeLimit{30};
// 65536 bytes, ample for the single line that holds a commit id.
constexpr std::size_t kGitOutputLimit = 64 * 1024;

// The file's bytes, up to kMaxReleaseFileBytes; the reason text on failure.
std::expected<std::string, std::string> read_release_bytes(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe, and
  // O_NOCTTY keeps a terminal from becoming the controlling one. Neither changes how a regular
  // file is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st{};
  // The type and size are taken from the open descriptor, not from the path, so they describe the
  // very file that is read below even if the path is replaced meanwhile. Opening a directory
  // read-only succeeds, hence the separate test for one.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReleaseFileBytes)
    return std::unexpected(fmt::format("file is larger than {} bytes", kMaxReleaseFileBytes));
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    // A read interrupted by a signal is tried again; any other failure discards what was read so
    // far.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // The size from fstat is only a snapshot, so the limit is tested again as the bytes arrive, in
    // case the file grows while it is read. A file of exactly the limit, 268435456 bytes, is
    // accepted.
    if (bytes.size() > kMaxReleaseFileBytes)
      return std::unexpected(fmt::format("file is larger than {} bytes", kMaxReleaseFileBytes));
  }
  return bytes;
}

// The value of `what` appears in the opening words and also picks the noun of the explanation:
// "release id" gives "a release id is 64 ...", and "object name" gives "a release object name is
// 64 ...".
std::string invalid_hash_text(std::string_view what, std::string_view text) {
  return fmt::format("invalid {} {}: a release {} is 64 lowercase hexadecimal digits", what,
                     quoted_literal(text), what == "release id" ? "id" : "object name");
}

// A workspace-relative path that a release may hold: relative, without "." or ".." parts or
// empty parts, and naming a pipeline file by the listing's rules, plans.json or schedules.json.
bool is_governed_relative_path(std::string_view rel) {
  // A NUL is refused because system calls end a path there, so the file opened would not be the
  // one whose name was checked.
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  // The bound is <= so that a trailing slash is caught. For "a/", the first part is "a" and start
  // becomes 2, equal to the size; one more round then sees an empty part and refuses the path. For
  // "a", start becomes 2 with a size of 1 and the loop ends.
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return rel == kPlansFileName || rel == kSchedulesFileName || is_scan_pipeline_path(rel);
}

// formatVersion as the release counts it: only a non-negative integer counts; above the
// unsigned 32-bit range it is the range's top.
std::uint32_t release_format_version(const Json& doc) {
  if (!doc.is_object()) return 0;
  auto it = doc.find("formatVersion");
  if (it == doc.end()) return 0;
  if (it->is_number_unsigned()) {
    // Capping matters because build_release refuses versions above kMaxFormatVersion. Cut down to
    // 32 bits, 4294967296 would turn into 0 and be accepted; capped, it becomes 4294967295.
    auto v = it->get<std::uint64_t>();
    return v > 0xffffffffull ? 0xffffffffu : static_cast<std::uint32_t>(v);
  }
  return 0;
}

// HEAD of the workspace's repository; nothing without git, outside a repository, or when git
// fails in any way.
std::optional<std::string> workspace_git_commit(const fs::path& workspace) {
  ChildSpec spec;
  spec.program = "git";
  spec.args = {"-C", workspace.string(), "rev-parse", "HEAD"};
  spec.out = ChildOutput::Capture;
  spec.out_limit = kGitOutputLimit;
  ChildWatch watch;
  // The deadline is a point on the steady clock, so changing the system time neither shortens nor
  // extends the wait.
  watch.deadline = std::chrono::steady_clock::now() + kGitTimeLimit;
  auto result = run_child(spec, watch);
  // Failure to start, a missed deadline and an unsuccessful exit all end as no commit, so a
  // release can be built in a workspace that is not under git.
  if (!result || !result->succeeded()) return std::nullopt;
  std::string commit(trim_view(utf8_lossy(result->out)));
  if (commit.empty()) return std::nullopt;
  return commit;
}

// Stores `bytes` as object `hash`, unless an object of that name already holds them. An
// object whose bytes were changed on disk is written again, so a new release never names a
// damaged object.
std::expected<void, std::string> store_release_object(const fs::path& objects,
                                                      const std::string& hash,
                                                      std::string_view bytes) {
  // The caller must pass the SHA-256 of `bytes` as `hash`, as it is not recomputed here. An object
  // that is missing or cannot be read simply fails the test below and is written.
  const fs::path target = objects / hash;
  if (auto existing = read_release_bytes(target); existing && sha256_hex(*existing) == hash)
    return {};
  if (auto written = write_file_atomically(target, bytes, true); !written)
    return std::unexpected(written.error().code.message());
  return {};
}

// This layout decides the release id, since release_content_id hashes its compact form. Writing a
// further member for every release would change the computed id of those already stored, and
// release_id_problem would then report them. Optional and empty members are left out, so an absent
// plans file adds nothing to the hash.
Json release_body_json(const Release& r, bool with_id) {
  Json out = Json::object();
  // The id is left out when hashing, because it is the result of that hash.
  if (with_id) out["id"] = r.id;
  out["schemaVersion"] = r.schemaVersion;
  if (r.gitCommit) out["gitCommit"] = *r.gitCommit;
  out["formatVersion"] = r.formatVersion;
  Json pipelines = Json::object();
  for (const auto& [name, hash] : r.pipelines) pipelines[name] = hash;
  out["pipelines"] = std::move(pipelines);
  if (!r.parameters.empty()) {
    Json parameters = Json::object();
    for (const auto& [name, specs] : r.parameters) parameters[name] = serialize_param_specs(specs);
    out["parameters"] = std::move(parameters);
  }
  if (r.plansHash) out["plansHash"] = *r.plansHash;
  if (r.schedulesHash) out["schedulesHash"] = *r.schedulesHash;
  if (!r.connectionRefs.empty()) {
    Json refs = Json::array();
    for (const auto& ref : r.connectionRefs) refs.push_back(ref);
    out["connectionRefs"] = std::move(refs);
  }
  if (!r.files.empty()) {
    Json files = Json::object();
    for (const auto& [rel, hash] : r.files) files[rel] = hash;
    out["files"] = std::move(files);
  }
  return out;
}

std::expected<std::string, std::string> member_text(const Json& value, const char* key) {
  if (!value.is_string())
    return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
  return value.get<std::string>();
}

std::expected<std::uint32_t, std::string> member_u32(const Json& value, const char* key) {
  // The type test guards the get, and negative numbers and fractions fail it. Unlike
  // release_format_version, this refuses a value that is too large instead of capping it:
  // 4294967295 is read and 4294967296 is an error.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xffffffffull)
    return std::unexpected(
        fmt::format("invalid value for `{}`, expected an unsigned 32-bit integer", key));
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

std::expected<std::map<std::string, std::string>, std::string> member_text_map(const Json& value,
                                                                               const char* key) {
  if (!value.is_object())
    return std::unexpected(fmt::format("invalid type for `{}`, expected a map", key));
  // The first member that is not a string fails the whole map, so a caller does not receive a
  // partly filled one.
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : value.items()) {
    auto text = member_text(v, key);
    if (!text) return std::unexpected(text.error());
    out[k] = *text;
  }
  return out;
}

// The record from a parsed manifest; the message names the field at fault.
std::expected<Release, std::string> release_from_json(const Json& doc) {
  if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected a release record"));
  // These names must be tested before the lookups below, because indexing a const Json object with
  // a missing key is undefined behaviour in nlohmann/json.
  for (const char* required : {"id", "schemaVersion", "formatVersion", "pipelines"})
    if (!doc.contains(required)) return std::unexpected(fmt::format("missing field `{}`", required));
  Release r;
  auto id = member_text(doc["id"], "id");
  if (!id) return std::unexpected(id.error());
  r.id = *id;
  auto schema = member_u32(doc["schemaVersion"], "schemaVersion");
  if (!schema) return std::unexpected(schema.error());
  r.schemaVersion = *schema;
  auto format = member_u32(doc["formatVersion"], "formatVersion");
  if (!format) return std::unexpected(format.error());
  r.formatVersion = *format;
  auto pipelines = member_text_map(doc["pipelines"], "pipelines");
  if (!pipelines) return std::unexpected(pipelines.error());
  r.pipelines = std::move(*pipelines);
  // Pairs each key with a pointer to its field, so the three optional hashes share one reading
  // rule: absent and null both leave the field empty, and anything else must be a string.
  for (auto [key, field] : {std::pair{"gitCommit", &r.gitCommit}, std::pair{"plansHash", &r.plansHash},
                            std::pair{"schedulesHash", &r.schedulesHash}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    auto text = member_text(*it, key);
    if (!text) return std::unexpected(text.error());
    *field = *text;
  }
  if (auto it = doc.find("parameters"); it != doc.end() && !it->is_null()) {
    if (!it->is_object())
      return std::unexpected(std::string("invalid type for `parameters`, expected a map"));
    for (const auto& [name, specs] : it->items()) {
      // The document reader holds the parameter declaration rules; a document of no nodes
      // carries the map through them.
      Json holder = Json::object();
      // The reader expects a whole pipeline document, so the empty node list makes the holder
      // complete enough to be read.
      holder["nodes"] = Json::array();
      holder["parameters"] = specs;
      auto doc_read = pipeline_doc_from_value(holder);
      if (!doc_read) return std::unexpected(fmt::format("parameters of {}: {}", name, doc_read.error()));
      r.parameters[name] = std::move(doc_read->parameters);
    }
  }
  if (auto it = doc.find("connectionRefs"); it != doc.end() && !it->is_null()) {
    if (!it->is_array())
      return std::unexpected(std::string("invalid type for `connectionRefs`, expected a list"));
    for (const Json& ref : *it) {
      auto text = member_text(ref, "connectionRefs");
      if (!text) return std::unexpected(text.error());
      // connectionRefs is a set, so a name repeated in the manifest is kept once.
      r.connectionRefs.insert(*text);
    }
  }
  if (auto it = doc.find("files"); it != doc.end() && !it->is_null()) {
    auto files = member_text_map(*it, "files");
    if (!files) return std::unexpected(files.error());
    r.files = std::move(*files);
  }
  return r;
}

// Whether the top-level object of `text` (already known to parse) holds the key "id" twice.
bool manifest_repeats_id(std::string_view text) {
  int ids = 0;
  Json::parser_callback_t count = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Keys of the outermost object are reported at depth 1. A pipeline called "id" is a key inside
    // `pipelines`, at depth 2, and so is not counted.
    if (event == Json::parse_event_t::key && depth == 1 && parsed == "id") ++ids;
    return false;  // nothing of the value is kept: only the keys are counted
  };
  const Json skipped = Json::parse(text.begin(), text.end(), count, false);
  (void)skipped;
  // The count tells a repeated key from a single one, which the parsed value can no longer show.
  return ids > 1;
}

}  // namespace

// The test that stands between a given text and a path in the store: release_manifest_path and
// load_release_object both apply it before they build a file name, so a text with slashes or dots
// goes no further.
bool is_release_hash(std::string_view text) { return is_sha256_hex(text); }

// Manifests lie directly in this folder as {id}.json, and their contents in the objects folder
// below it.
fs::path releases_dir(const fs::path& workspace) { return workspace / ".sorbel" / "releases"; }

fs::path release_objects_dir(const fs::path& workspace) { return releases_dir(workspace) / "objects"; }

std::expected<fs::path, std::string> release_manifest_path(const fs::path& workspace,
                                                           std::string_view id) {
  if (!is_release_hash(id)) return std::unexpected(invalid_hash_text("release id", id));
  return releases_dir(workspace) / (std::string(id) + ".json");
}

std::vector<std::pair<std::string, fs::path>> workspace_release_files(const fs::path& workspace) {
  std::vector<std::pair<std::string, fs::path>> files;
  // Both sides are normalized before they are compared, and the work is purely on the text of the
  // paths, so symbolic links are not resolved. With workspace /w, the file /w/etl/a.json is listed
  // as etl/a.json.
  const fs::path base = workspace.lexically_normal();
  auto add = [&](const fs::path& full) {
    fs::path rel = full.lexically_normal().lexically_relative(base);
    // A path that cannot be expressed relative to the workspace, or that leads out of it, is
    // skipped without an error.
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return;
    std::string text = rel.generic_string();
    std::replace(text.begin(), text.end(), '\\', '/');
    files.emplace_back(std::move(text), full);
  };
  for (const LoadedPipeline& p : load_workspace_pipelines(workspace)) add(p.path);
  for (std::string_view name : {kPlansFileName, kSchedulesFileName}) {
    std::error_code ec;
    const fs::path full = workspace / name;
    // The error_code form returns false on failure instead of throwing, so a file whose existence
    // cannot be determined is treated as missing.
    if (fs::exists(full, ec)) add(full);
  }
  // The scan and the two fixed names arrive in separate runs, so sorting gives callers one order
  // by relative path.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return files;
}

// Missing and unreadable look the same to the caller: no hash. plan_release_activation relies on
// this, since an empty optional differs from every hash and puts the file on the write list.
std::optional<std::string> hash_file_if_readable(const fs::path& path) {
  auto bytes = read_release_bytes(path);
  if (!bytes) return std::nullopt;
  return sha256_hex(*bytes);
}

std::expected<Release, std::string> build_release(const fs::path& workspace) {
  Release release;
  for (const NamedPipelineDoc& p : load_workspace_pipeline_docs(workspace)) {
    const Json& raw = *p.doc;
    const std::uint32_t version = release_format_version(raw);
    // A document newer than this reader understands fails the build before anything is stored,
    // because the objects are written only after this loop.
    if (version > kMaxFormatVersion)
      return std::unexpected(fmt::format("{}: {}", p.id, format_version_refusal(version)));
    // The release carries the highest version among its pipelines: documents that count as 0 and 1
    // give 1.
    release.formatVersion = std::max(release.formatVersion, version);
    // A formatVersion that is no unsigned integer (text, negative, 2.0) counted as 0 above, and
    // reads as 0 here rather than failing the document.
    auto doc = [&] {
      auto it = raw.is_object() ? raw.find("formatVersion") : raw.end();
      // The document goes to the reader untouched when the member is absent or already countable.
      // Otherwise a copy without it is read, and `raw` keeps its original content.
      if (it == raw.end() || it->is_number_unsigned()) return pipeline_doc_from_value(raw);
      Json counted = raw;
      counted.erase("formatVersion");
      return pipeline_doc_from_value(counted);
    }();
    if (!doc) return std::unexpected(fmt::format("{}: {}", p.id, doc.error()));
    // A later file of the same name replaces the earlier one's entries.
    release.pipelines[p.id] = pipeline_hash(*doc);
    // The erase is needed when a later file with the same id declares no parameters; without it
    // the earlier file's declarations would remain beside the later file's hash.
    if (doc->parameters.empty())
      release.parameters.erase(p.id);
    else
      release.parameters[p.id] = doc->parameters;
    // References are taken from the JSON as written, not from the document just read. A node that
    // lacks data, properties or a text connectionRef is passed over, as having no reference is
    // normal.
    if (auto nodes = raw.find("nodes"); nodes != raw.end() && nodes->is_array()) {
      for (const Json& node : *nodes) {
        if (!node.is_object()) continue;
        auto data = node.find("data");
        if (data == node.end() || !data->is_object()) continue;
        auto props = data->find("properties");
        if (props == data->end() || !props->is_object()) continue;
        auto ref = props->find("connectionRef");
        if (ref == props->end() || !ref->is_string()) continue;
        // The name is a view into `raw`, which outlives this block, and emplace makes the set's
        // own copy. Surrounding blanks are trimmed, so " sales " and "sales" give one entry, and a
        // blank reference gives none.
        std::string_view name = trim_view(ref->get_ref<const std::string&>());
        if (!name.empty()) release.connectionRefs.emplace(name);
      }
    }
  }
  // A plans.json that exists but cannot be read gives no hash here, yet the build does not pass
  // over it: the file loop below lists it too and fails with the reason.
  release.plansHash = hash_file_if_readable(workspace / kPlansFileName);
  release.schedulesHash = hash_file_if_readable(workspace / kSchedulesFileName);
  // The commit is part of the hashed record, so the same files built at two commits get two
  // different ids.
  release.gitCommit = workspace_git_commit(workspace);

  const fs::path objects = release_objects_dir(workspace);
  // These hashes cover the exact bytes of each file, unlike the entries of `pipelines`, which come
  // from the document as read. A failure part way returns an error and leaves the objects stored
  // so far; no manifest has been written at that point.
  for (const auto& [rel, full] : workspace_release_files(workspace)) {
    auto bytes = read_release_bytes(full);
    if (!bytes) return std::unexpected(fmt::format("{}: {}", full.string(), bytes.error()));
    std::string hash = sha256_hex(*bytes);
    std::error_code ec;
    // Done inside the loop, so a workspace without files creates no folder; for a folder that
    // already exists the call succeeds and changes nothing.
    fs::create_directories(objects, ec);
    if (ec) return std::unexpected(ec.message());
    if (auto stored = store_release_object(objects, hash, *bytes); !stored)
      return std::unexpected(stored.error());
    release.files[rel] = std::move(hash);
  }
  release.schemaVersion = 1;
  // Must stay last, because the hash covers every other field, schemaVersion included. A field set
  // after it would make release_id_problem report the release.
  release.id = release_content_id(release);
  return release;
}

// The stored id plays no part in the result, so the function serves both to name a new release and
// to test one that was read back.
std::string release_content_id(const Release& release) {
  return sha256_hex(json_to_compact(release_body_json(release, false)));
}

std::string release_to_json_pretty(const Release& release) {
  return json_to_pretty(release_body_json(release, true));
}

std::expected<Release, std::string> read_release(const fs::path& workspace, std::string_view id) {
  auto path = release_manifest_path(workspace, id);
  if (!path) return std::unexpected(path.error());
  // Errors from here on begin with the manifest's path, while a malformed id is refused above,
  // before there is a path to name.
  auto bytes = read_release_bytes(*path);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", path->string(), bytes.error()));
  auto doc = parse_json_text(*bytes);
  if (!doc) return std::unexpected(fmt::format("{}: {}", path->string(), doc.error()));
  // The reader keeps the last of a repeated key; a manifest naming itself twice is refused.
  if (manifest_repeats_id(*bytes))
    return std::unexpected(fmt::format("{}: duplicate field `id`", path->string()));
  // The id inside the manifest is not compared with the requested one here. release_id_problem
  // does that, which lets verification report a mismatch as a finding instead of a failed read.
  auto release = release_from_json(*doc);
  if (!release) return std::unexpected(fmt::format("{}: {}", path->string(), release.error()));
  return release;
}

std::expected<bool, std::string> save_release_manifest(const fs::path& workspace,
                                                       const Release& release) {
  auto path = release_manifest_path(workspace, release.id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A manifest already in place is not overwritten. It is read back and compared as a whole
  // record: an equal one gives false, and one that cannot be read gives its error. True is
  // returned only after a write.
  if (fs::exists(*path, ec)) {
    auto stored = read_release(workspace, release.id);
    if (!stored) return std::unexpected(stored.error());
    if (*stored == release) return false;
    return std::unexpected(fmt::format(
        "release {} already exists with different content - a release id is its hash, so this "
        "cannot happen honestly",
        release.id));
  }
  fs::create_directories(releases_dir(workspace), ec);
  if (ec) return std::unexpected(ec.message());
  if (auto written = write_file_atomically(*path, release_to_json_pretty(release), true); !written)
    return std::unexpected(written.error().message());
  return true;
}

std::expected<std::string, std::string> load_release_object(const fs::path& workspace,
                                                            std::string_view hash) {
  if (!is_release_hash(hash)) return std::unexpected(invalid_hash_text("object name", hash));
  const fs::path path = release_objects_dir(workspace) / std::string(hash);
  auto bytes = read_release_bytes(path);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", path.string(), bytes.error()));
  // Hashing again on each load means a caller receives either bytes that match the name they asked
  // for or an error, and apply_release and check_release both build on that.
  std::string actual = sha256_hex(*bytes);
  if (actual != hash)
    return std::unexpected(fmt::format(
        "release object {} has been altered - its content now hashes to {}", hash, actual));
  return std::move(*bytes);
}

ActivationPlan plan_release_activation(const fs::path& workspace, const Release& release) {
  ActivationPlan plan;
  // Take a release with a and b, and a workspace holding an equal a and an extra c: b is to be
  // written and c is to be removed.
  for (const auto& [rel, hash] : release.files) {
    // A path a release may not hold is never read here; apply_release refuses it.
    if (!is_governed_relative_path(rel) || hash_file_if_readable(workspace / rel) != hash)
      plan.to_write.push_back(rel);
  }
  // Candidates for removal come only from the listing of governed files, so other files in the
  // workspace do not appear in the plan.
  for (const auto& [rel, full] : workspace_release_files(workspace))
    if (!release.files.contains(rel)) plan.to_remove.push_back(rel);
  return plan;
}

std::expected<std::vector<std::string>, std::string> apply_release(const fs::path& workspace,
                                                                   const Release& release) {
  // All contents are loaded and checked before the first write, so a refused path or a damaged
  // object leaves the workspace as it was. The price is that the whole release is held in memory
  // at once.
  std::vector<std::pair<std::string, std::string>> contents;
  for (const auto& [rel, hash] : release.files) {
    if (!is_governed_relative_path(rel))
      return std::unexpected(fmt::format(
          "{}: a release holds only the workspace's pipeline files, plans.json and "
          "schedules.json, as relative paths inside it",
          rel));
    auto bytes = load_release_object(workspace, hash);
    if (!bytes) return std::unexpected(fmt::format("{}: {}", rel, bytes.error()));
    contents.emplace_back(rel, std::move(*bytes));
  }
  std::vector<std::string> lines;
  // Every file of the release is written, including those that already match; the to_write list of
  // the plan is not used here.
  for (const auto& [rel, bytes] : contents) {
    const fs::path target = workspace / rel;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    if (auto written = write_file_atomically(target, bytes, true); !written)
      return std::unexpected(fmt::format("{}: {}", target.string(), written.error().code.message()));
    lines.push_back(target.string());
  }
  // The plan is made after the writes and only its removals are used. Removing last means that a
  // failed write leaves in place the files the release does not hold.
  for (const std::string& rel : plan_release_activation(workspace, release).to_remove) {
    const fs::path target = workspace / rel;
    std::error_code ec;
    fs::remove(target, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", target.string(), ec.message()));
    // Written files are listed by their path under the workspace folder, and removed ones by their
    // relative path after the word "removed".
    lines.push_back("removed " + rel);
  }
  return lines;
}

}  // namespace sorbel
