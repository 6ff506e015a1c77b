#include "console/routes/deploy.h"

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "console/routes/schedule_request.h"
#include "engine/base/files/file_text.h"
#include "engine/base/text.h"
#include "engine/context/workspace/deployed_pipelines.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

// Pipeline documents are read up to 64 MiB elsewhere; one beyond that is not restored.
constexpr std::size_t kDeployEarlierDocumentCap = std::size_t{64} << 20;

std::string deploy_outside_text(std::string_view name) {
  return fmt::format("{} is not a name inside the workspace", name);
}

bool deploy_path_is_within(const fs::path& inner, const fs::path& root) {
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

// Makes each missing folder from the workspace down to `parent`, one level at a time. A folder
// that exists already must resolve (links followed) to a folder inside the workspace, so that a
// link planted in the workspace cannot carry the document, or new folders, out of it.
std::expected<void, std::string> make_deploy_folders(const fs::path& workspace, const fs::path& parent) {
  fs::path at = workspace;
  for (const fs::path& part : parent.lexically_relative(workspace)) {
    at /= part;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(at, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(fmt::format("create {}: {}", at.string(), ec.message()));
    if (!fs::exists(st)) {
      if (!fs::create_directory(at, ec) && ec)
        return std::unexpected(fmt::format("create {}: {}", at.string(), ec.message()));
      continue;
    }
    const fs::path real = fs::canonical(at, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", at.string(), ec.message()));
    if (!deploy_path_is_within(real, workspace))
      return std::unexpected(fmt::format("create {}: it leads outside the workspace", at.string()));
    if (!fs::is_directory(real, ec))
      return std::unexpected(fmt::format("create {}: {}", at.string(),
                                         std::make_error_code(std::errc::not_a_directory).message()));
  }
  return {};
}

}  // namespace

std::expected<fs::path, std::string> deploy_target_path(const fs::path& workspace, std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\' ||
      (name.size() > 1 && name[1] == ':') || name.find('\0') != std::string_view::npos)
    return std::unexpected(deploy_outside_text(name));
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = name.find_first_of("/\\", start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part.front() == '.') return std::unexpected(deploy_outside_text(name));
    parts.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  fs::path target = workspace;
  for (std::string_view part : parts) target /= fs::path(std::string(part));
  if (target.extension() != ".json") target.replace_extension(".json");
  return target;
}

std::expected<Json, std::string> deploy_pipeline(const fs::path& workspace, const Json& body) {
  const bool object = body.is_object();
  auto member = [&](const char* key) -> const Json* {
    if (!object) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  };
  const Json* name_member = member("name");
  if (!name_member || !name_member->is_string())
    return std::unexpected(std::string("a deployment needs a name"));
  const std::string name(trim_view(name_member->get_ref<const std::string&>()));
  const Json* pipeline = member("pipeline");
  if (!pipeline) return std::unexpected(std::string("a deployment needs a pipeline"));
  if (!pipeline->is_object() || !pipeline->contains("nodes") || !(*pipeline)["nodes"].is_array())
    return std::unexpected(fmt::format("{} is not a pipeline", name));
  if (name.empty()) return std::unexpected(std::string("a deployment needs a name"));
  auto target = deploy_target_path(workspace, name);
  if (!target) return std::unexpected(target.error());

  const Json* schedule = member("schedule");
  if (schedule && schedule->is_null()) schedule = nullptr;
  if (schedule && !schedule->is_object())
    return std::unexpected(std::string("a deployment's schedule must be a JSON object"));

  std::error_code ec;
  const bool replaced = fs::exists(fs::symlink_status(*target, ec));
  // The earlier document, so that a refused schedule leaves the workspace as it was, its
  // deployment included.
  std::optional<std::string> earlier;
  bool earlier_deployed = false;
  if (replaced) {
    if (auto old = read_utf8_text_file(*target, kDeployEarlierDocumentCap)) earlier = std::move(*old);
    earlier_deployed = earlier && is_deployed_pipeline(workspace, *target);
  }
  if (auto made = make_deploy_folders(workspace, target->parent_path()); !made)
    return std::unexpected(made.error());
  std::string text;
  try {
    text = pipeline->dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  text += '\n';
  // A fresh, unpredictable temporary name beside the target: a name fixed in advance could be
  // planted as a link by anyone who may write the folder.
  if (auto written = write_file_atomically(*target, text, true); !written) {
    const FileReplaceError& error = written.error();
    return std::unexpected(fmt::format("{} {}: {}", error.placing ? "install" : "write",
                                       error.path.string(), error.code.message()));
  }

  // What an admin deployed, others may run as it stands now; a schedule saved with it names a
  // deployed pipeline, as every schedule must.
  if (auto recorded = record_deployed_pipeline(workspace, *target, text); !recorded)
    return std::unexpected(recorded.error().message());
  Json schedule_answer = nullptr;
  if (schedule) {
    Json request = *schedule;
    request["id"] = name;
    request["enabled"] = false;
    if (auto saved = upsert_console_schedule(workspace, request); !saved) {
      // Put the earlier document back (or take the new one away), so that a refused request
      // changes nothing; an earlier document that could not be read stays replaced.
      if (!replaced) {
        fs::remove(*target, ec);
      } else if (earlier) {
        (void)write_file_atomically(*target, *earlier, true);
        if (earlier_deployed) (void)record_deployed_pipeline(workspace, *target, *earlier);
      }
      return std::unexpected(saved.error());
    }
    schedule_answer = Json::object();
    schedule_answer["saved"] = true;
    schedule_answer["enabled"] = false;
  }
  Json answer = Json::object();
  answer["deployed"] = name;
  answer["replaced"] = replaced;
  answer["schedule"] = std::move(schedule_answer);
  return answer;
}

}  // namespace sorbel
