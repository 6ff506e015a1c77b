#include "console/editor/file_api.h"

#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/editor/slash_path_text.h"
#include "console/server/answer_budget.h"
#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/files/workspace_containment.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/context/workspace/deployed_pipelines.h"
#include "engine/context/workspace/protected_files.h"
#include "engine/doc/secret_fields.h"

namespace fs = std::filesystem;

namespace sorbel {

namespace {

// "." dropped, ".." removes the last name kept (never the root), without asking the file
// system: the text check comes before any file is touched.
fs::path web_fs_lexical_normal(const fs::path& path) {
  fs::path out = path.root_path();
  std::vector<fs::path> names;
  for (const fs::path& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  for (const fs::path& name : names) out /= name;
  return out;
}

ConsoleResponse web_fs_escapes() {
  return answer_json_error("400 Bad Request", "path escapes the workspace");
}

std::string web_fs_error_text(const std::error_code& ec) { return ec.message(); }

ConsoleResponse web_fs_protected(ProtectedFileKind kind) {
  return answer_json_error("400 Bad Request", protected_file_message(kind));
}

// A file as a caller below admin reads it: every secret the one rule finds masked, in a JSON
// document and in any other text alike (mask_secret_text_document).
std::string web_fs_text_for(std::string_view text, ConsoleRole role) {
  if (role >= ConsoleRole::Admin) return std::string(text);
  return mask_secret_text_document(text);
}

// {"content": text}, written into a buffer of its exact size taken from the answer budget
// first, as answer_json would write it.
ConsoleResponse web_fs_content_answer(std::string_view content, AnswerBuild& build) {
  constexpr std::string_view kOpen = "{\"content\":\"", kClose = "\"}";
  const std::uint64_t size = kOpen.size() + json_escaped_size(content) + kClose.size();
  if (auto refused = build.more(size)) return std::move(*refused);
  std::string body;
  body.reserve(static_cast<std::size_t>(size));
  body += kOpen;
  append_json_escaped(body, content);
  body += kClose;
  return make_response("200 OK", "application/json", std::move(body));
}

// The settings' context file holds the workspace's own variables, secrets among them, with no
// flag to tell which: below admin it is not read whole.
bool is_settings_context_file(const fs::path& workspace, const fs::path& resolved) {
  const auto named = settings_context_file_path(workspace);
  if (!named) return false;
  std::error_code ec;
  const fs::path real = fs::canonical(*named, ec);
  return !ec && real == resolved;
}

}  // namespace

ConsoleResponse web_file_api(const fs::path& workspace, std::string_view operation,
                             std::string_view body, ConsoleRole role, RequestBodyBudget& answers) {
  Json args = Json::parse(body, nullptr, false);
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string() ||
      args["path"].get_ref<const std::string&>().empty())
    return answer_json_error("400 Bad Request", "path required");
  std::string text = args["path"].get<std::string>();
  if (text.find('\0') != std::string::npos) return answer_json_error("400 Bad Request", "path required");
  for (char& c : text)
    if (c == '\\') c = '/';
  fs::path given(text);
  const fs::path normal = web_fs_lexical_normal(given.is_absolute() ? given : workspace / given);

  const std::string workspace_text = slash_path_text(workspace);
  const std::string normal_text = slash_path_text(normal);
  std::string relative;
  if (normal_text == workspace_text) {
    relative.clear();
  } else if (normal_text.starts_with(workspace_text == "/" ? workspace_text : workspace_text + "/")) {
    relative = normal_text.substr(workspace_text == "/" ? 1 : workspace_text.size() + 1);
  } else {
    return web_fs_escapes();
  }
  if (auto kind = protected_file_kind(relative)) return web_fs_protected(*kind);

  // The text stays inside; where it leads must too. The existing part of the path is resolved
  // (links followed), so a link inside the workspace that points out of it is outside.
  auto target = resolve_target_inside_workspace(workspace, normal);
  if (!target) return web_fs_escapes();
  const fs::path& resolved = *target;
  std::error_code ec;
  if (auto kind = protected_file_kind(workspace, resolved)) return web_fs_protected(*kind);

  if (operation == "exists") {
    bool exists = fs::exists(normal, ec);
    return answer_json(Json{{"exists", exists && !ec}});
  }
  if (operation == "read") {
    if (role < ConsoleRole::Admin && is_settings_context_file(workspace, resolved))
      return answer_json_error("400 Bad Request",
                               "that path holds the workspace's context variables, which only an admin reads through "
                               "the file API");
    // The text, what masking it takes, then the answer's text: each taken from the answer budget
    // before it is made.
    AnswerBuild build(answers, fmt::format("the file {}", text));
    if (const std::uint64_t size = fs::file_size(resolved, ec); !ec)
      if (auto refused = build.file(size)) return std::move(*refused);
    ec.clear();
    auto content = read_utf8_text_file(normal, kWebFileApiMaxBytes);
    if (!content) return answer_json_error("404 Not Found", content.error().reason);
    // A file that grew after its size was taken (or whose size was not known) is taken whole.
    if (content->size() > build.taken())
      if (auto refused = build.file(content->size())) return std::move(*refused);
    std::string_view view = *content;
    if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    std::string shown;
    if (role < ConsoleRole::Admin) {
      if (auto refused = build.more(mask_secret_text_document_cost(view))) return std::move(*refused);
      shown = web_fs_text_for(view, role);
      build.release_last();
      if (auto refused = build.more(shown.size())) return std::move(*refused);
      view = shown;
    }
    return web_fs_content_answer(view, build);
  }
  if (operation == "write") {
    std::string content;
    if (args.contains("content") && args["content"].is_string()) content = args["content"].get<std::string>();
    if (content.size() > kWebFileApiMaxBytes)
      return answer_json_error("500 Internal Server Error",
                               fmt::format("content is larger than {} bytes", kWebFileApiMaxBytes));
    fs::create_directories(normal.parent_path(), ec);  // a failure shows at the write itself
    if (auto written = write_file_atomically(normal, content, true); !written)
      return answer_json_error("500 Internal Server Error", web_fs_error_text(written.error().code));
    // An admin's pipeline written here is deployed: others may run it as it now stands.
    if (auto document = parse_json_text(content); document && document->is_object() &&
                                                  document->contains("nodes") && (*document)["nodes"].is_array())
      if (auto recorded = record_deployed_pipeline(workspace, normal, content); !recorded)
        return answer_json_error("500 Internal Server Error", recorded.error().message());
    return answer_json(Json{{"ok", true}});
  }
  if (operation == "mkdir") {
    fs::create_directories(normal, ec);
    if (ec) return answer_json_error("500 Internal Server Error", web_fs_error_text(ec));
    return answer_json(Json{{"ok", true}});
  }
  if (operation == "remove") {
    // Removing "." or the workspace's own path would take every pipeline, record and key
    // with it.
    if (relative.empty())
      return answer_json_error("400 Bad Request", "the workspace folder itself cannot be removed");
    const fs::file_status status = fs::symlink_status(normal, ec);
    if (!ec && fs::is_directory(status)) {
      // A folder goes with everything in it: one that holds a protected file stays.
      if (auto kind = protected_file_inside(workspace, resolved)) return web_fs_protected(*kind);
      fs::remove_all(normal, ec);
    } else {
      ec.clear();
      if (!fs::remove(normal, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (ec) return answer_json_error("500 Internal Server Error", web_fs_error_text(ec));
    return answer_json(Json{{"ok", true}});
  }
  if (operation == "readdir") {
    Json entries = Json::array();
    fs::directory_iterator it(normal, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      const fs::file_status status = it->symlink_status(entry_ec);
      if (entry_ec) continue;
      entries.push_back(Json{{"name", it->path().filename().string()},
                             {"isFile", fs::is_regular_file(status)},
                             {"isDirectory", fs::is_directory(status)}});
    }
    return answer_json(entries);
  }
  return answer_json_error("404 Not Found", fmt::format("unknown fs op: {}", operation));
}

}  // namespace sorbel
