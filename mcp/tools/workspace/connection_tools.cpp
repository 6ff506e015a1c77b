#include "mcp/tools/workspace/connection_tools.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/utf8.h"
#include "engine/base/files/workspace_containment.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/secret_fields.h"
#include "mcp/tools/repository_items.h"
#include "mcp/tools/args.h"
#include "secrets/connection_file.h"

namespace sorbel::mcp {
namespace {

namespace fs = std::filesystem;

// A connection is a handful of settings; anything near this size is not one, and is left out
// like any other file that does not read.
constexpr std::size_t kConnectionFileCap = std::size_t{1} << 20;
// Ids are drawn afresh while one names a file that exists: a server that gets the process id
// of an earlier one (usual in containers) would otherwise replace that server's connections.
constexpr int kConnectionIdDraws = 1000;

// The .json files of the connections folder, by file name. A folder that cannot be listed, and
// entries the listing cannot deliver, give nothing.
std::vector<fs::path> connection_listing_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    // Exactly ".json": a file named ".json" has no extension, and "x.JSON" is not taken.
    if (p.extension() == ".json") files.push_back(p);
  }
  // Listing order is the file system's on Linux; sorted, the list is the same on every call.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return files;
}

// Appends the connection's item to repository.json when that file holds an array. Never
// creates the file and never fails the call: false when anything on the way does not hold.
bool register_connection_in_repository(const fs::path& workspace, const std::string& id,
                                       const std::string& name) {
  return edit_repository_items(workspace, MissingRepository::Skip, [&](Json& items) {
    Json item = Json::object();
    item["id"] = id;
    item["name"] = name;
    item["type"] = "connection";
    items.push_back(std::move(item));
  });
}

}  // namespace

ToolOutcome list_connections_tool(const Json& arguments) {
  auto workspace = string_arg(arguments, "workspace");
  if (!workspace) return std::unexpected(std::string("missing 'workspace'"));
  Json items = Json::array();
  for (const fs::path& file : connection_listing_files(fs::path(*workspace) / "connections")) {
    auto text = read_utf8_text_file(file, kConnectionFileCap);
    if (!text) continue;
    auto value = parse_json_text(*text);
    if (!value) continue;
    mask_secret_members(*value);
    Json item = Json::object();
    item["file"] = utf8_lossy(file.filename().native());
    item["connection"] = std::move(*value);
    items.push_back(std::move(item));
  }
  Json result = Json::object();
  result["count"] = items.size();
  result["connections"] = std::move(items);
  return JsonValue(std::move(result));
}

ToolOutcome create_connection_tool(const Json& arguments) {
  auto workspace = string_arg(arguments, "workspace");
  if (!workspace) return std::unexpected(std::string("missing 'workspace'"));
  auto name = string_arg(arguments, "name");
  if (!name) return std::unexpected(std::string("missing 'name'"));
  const Json* connection = nullptr;
  if (arguments.is_object())
    if (auto it = arguments.find("connection"); it != arguments.end() && it->is_object()) connection = &*it;
  if (connection == nullptr) return std::unexpected(std::string("missing 'connection' object"));
  if (auto field = literal_secret_member(*connection))
    return std::unexpected(fmt::format(
        "connection field '{}' contains a literal secret; MCP-created connections must use a "
        "${{ENV:KEY}} placeholder for secret fields (the value is supplied from the environment "
        "at run time)",
        *field));

  const fs::path ws(*workspace);
  // A connections/ folder that is a link out of the workspace would take the file elsewhere.
  if (auto inside = resolve_target_inside_workspace(ws, ws / "connections"); !inside)
    return std::unexpected(fmt::format("write {}: the connections folder lies outside the workspace ({})",
                                       utf8_lossy((ws / "connections").native()), inside.error().message));
  std::error_code ec;
  fs::create_directories(ws / "connections", ec);
  if (ec) return std::unexpected(fmt::format("mkdir: {}", ec.message()));

  std::string id;
  fs::path path;
  for (int draw = 0; draw < kConnectionIdDraws; ++draw) {
    id = generate_item_id("c");
    // The id is a plain name by construction; the shared path rule keeps the file where a
    // run's connectionRef looks for it.
    auto candidate = connection_file_path(ws, id);
    if (!candidate) return std::unexpected(fmt::format("write: {}", candidate.error().message()));
    std::error_code exists_ec;
    if (!fs::exists(fs::symlink_status(*candidate, exists_ec))) {
      path = std::move(*candidate);
      break;
    }
  }
  if (path.empty())
    return std::unexpected(fmt::format("write: no free connection id under {}", (ws / "connections").string()));
  if (auto written = write_file_atomically(path, json_to_pretty(*connection), true); !written)
    return std::unexpected(fmt::format("write: {}", written.error().code.message()));

  const bool registered = register_connection_in_repository(ws, id, *name);
  Json result = Json::object();
  result["ok"] = true;
  result["id"] = id;
  result["path"] = utf8_lossy(path.native());
  result["registeredInRepository"] = registered;
  return JsonValue(std::move(result));
}

ToolRow list_connections_tool_row() {
  return {.name = "list_connections",
          .handler = list_connections_tool,
          .description =
              "List the workspace's saved connections with every secret shown as \"***\": fields the engine counts as secret (password, pwd, token, apiKey, x-api-key, authHeader, Authorization, connString, ...) and credentials inside values (a URL's password or token parameter, libpq password=, ODBC PWD=).",
          .properties = {
              {.name = "workspace", .type = "string", .description = "Workspace root (the folder holding pipelines/, state/ and .sorbel).", .required = true}},
          .read_only = true};
}

ToolRow create_connection_tool_row() {
  return {.name = "create_connection",
          .handler = create_connection_tool,
          .description =
              "Create a workspace saved connection JSON so pipelines can reference its fields. Writes connections/<id>.json and registers it in repository.json when present; a connections folder that links out of the workspace is refused. A literal secret is refused, whether in a secret field or inside a value (a URL's password or token, libpq password=, ODBC PWD=): write ${ENV:KEY} placeholders instead.",
          .properties = {
              {.name = "workspace", .type = "string", .description = "Workspace root (the folder holding pipelines/, state/ and .sorbel).", .required = true},
              {.name = "name", .type = "string", .description = "The connection's name: connections/<name>.json, the name a node's connectionRef gives.", .required = true},
              {.name = "connection", .type = "object", .description = "Fields like { kind, host, port, database, username, password }.", .required = true}}};
}

}  // namespace sorbel::mcp
