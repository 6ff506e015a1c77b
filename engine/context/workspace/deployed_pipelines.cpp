/*
 * Answers whether a pipeline file counts as deployed and keeps the record that says so. Judging
 * reads the file once and works on those bytes and the path that was opened: a place in the
 * pipelines folder is enough, otherwise the record must hold the hash of the bytes. Recording
 * rewrites that same record under a process mutex and a file lock. Both sides form their keys with
 * relative_text, so an entry written by one is found by the other.
 */
#include "engine/context/workspace/deployed_pipelines.h"

#include <fcntl.h>
#include <sys/file.h>

#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/files/pipeline_bytes.h"
#include "engine/base/files/workspace_containment.h"
#include "engine/base/json/text.h"
#include "engine/base/sha256.h"
#include "engine/base/unique_fd.h"

namespace sorbel {
namespace fs = std::filesystem;

namespace {

// A record of a few thousand entries is far below this; one beyond it is not read.
constexpr std::size_t kDeployRecordCap = std::size_t{8} << 20;

// The record's entries: workspace-relative path ("/" between parts) -> SHA-256 (hex).
Json read_deploy_record(const fs::path& workspace) {
  // A missing, oversized or malformed record reads as an empty one, so for judging it vouches for
  // no file.
  auto text = read_utf8_text_file(deploy_record_path(workspace), kDeployRecordCap);
  if (!text) return Json::object();
  auto parsed = parse_json_text(*text);
  if (!parsed || !parsed->is_object()) return Json::object();
  auto pipelines = parsed->find("pipelines");
  if (pipelines == parsed->end() || !pipelines->is_object()) return Json::object();
  return *pipelines;
}

// The file must already be canonical, since only the workspace is resolved here; an unresolved
// link in its path would break the comparison. With the root /ws, /ws/a/b.json gives "a/b.json".
// The root itself gives nothing.
std::optional<std::string> relative_text(const fs::path& workspace, const fs::path& canonical_file) {
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  if (ec || !path_is_within(root, canonical_file) || root == canonical_file) return std::nullopt;
  return canonical_file.lexically_relative(root).generic_string();
}

}  // namespace

fs::path deploy_record_path(const fs::path& workspace) { return workspace / ".sorbel" / "deployed.json"; }

fs::path deployed_pipelines_folder(const fs::path& workspace) { return workspace / "pipelines"; }

namespace {

// The rule, on bytes already read and the file they were read from (absolute, links followed).
bool judge_deployed(const fs::path& workspace, const fs::path& real, std::string_view bytes) {
  std::error_code ec;
  const fs::path folder = fs::canonical(deployed_pipelines_folder(workspace), ec);
  if (!ec && path_is_within(folder, real) && folder != real) {
    // The folder must itself be the workspace's: a `pipelines` link elsewhere is not it.
    const fs::path root = fs::canonical(workspace, ec);
    // If pipelines links to /srv/other, folder is /srv/other and differs from root / "pipelines",
    // so the file falls through to the record.
    if (!ec && folder == root / "pipelines") return true;
  }
  const auto relative = relative_text(workspace, real);
  if (!relative) return false;
  const Json record = read_deploy_record(workspace);
  auto entry = record.find(*relative);
  if (entry == record.end() || !entry->is_string()) return false;
  // The hash covers the bytes passed in, not a second read, so the answer holds for exactly what
  // the caller goes on to use.
  return sha256_hex(bytes) == entry->get_ref<const std::string&>();
}

}  // namespace

std::expected<JudgedPipeline, std::string> read_judged_pipeline(const fs::path& workspace, const fs::path& file) {
  auto read = read_pipeline_bytes_at(file);
  if (!read) return std::unexpected(std::move(read.error()));
  // Judging comes before the move below; the bytes would otherwise be gone when they are hashed.
  const bool deployed = judge_deployed(workspace, read->opened, read->bytes);
  return JudgedPipeline{std::move(read->bytes), deployed};
}

bool is_deployed_pipeline(const fs::path& workspace, const fs::path& file) {
  auto read = read_judged_pipeline(workspace, file);
  return read && read->deployed;
}

Result<void> record_deployed_pipeline(const fs::path& workspace, const fs::path& file, std::string_view bytes) {
  std::error_code ec;
  // fs::canonical needs an existing file, so the pipeline must be written before it is recorded. A
  // path that cannot be resolved gets the same error as one outside.
  const fs::path real = fs::canonical(file, ec);
  const auto relative = ec ? std::nullopt : relative_text(workspace, real);
  if (!relative) return config_error(fmt::format("{} lies outside the workspace", file.string()));
  // One writer of this process at a time, and the lock file for the other processes.
  static std::mutex mu;
  std::lock_guard guard(mu);
  // The result is not checked here: without the folder, opening the lock file below fails and
  // reports the reason.
  fs::create_directories(workspace / ".sorbel", ec);
  UniqueFd lock(::open((workspace / ".sorbel" / "deployed.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0)
    return config_error(fmt::format("deploy record: {}", std::error_code(errno, std::generic_category()).message()));
  Json record = Json::object();
  // The record must be read after both locks are held. Two writers starting from the same old text
  // would each write back only their own new entry.
  record["pipelines"] = read_deploy_record(workspace);
  // A file deployed again replaces its earlier hash, so a path has one accepted content at a time.
  record["pipelines"][*relative] = sha256_hex(bytes);
  if (auto written = write_file_atomically(deploy_record_path(workspace), json_to_pretty(record) + "\n", true);
      !written)
    return config_error(fmt::format("deploy record: {}", written.error().code.message()));
  return {};
}

std::string not_deployed_message(std::string_view shown, std::string_view role) {
  return fmt::format(
      "{} is not a deployed pipeline (one in the pipelines folder, or deployed by an admin), and running it needs "
      "the admin role; you have {}",
      shown, role);
}

}  // namespace sorbel
