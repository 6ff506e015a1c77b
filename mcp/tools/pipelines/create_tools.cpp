/*
 * Writes a pipeline file from a JSON object, either into a workspace, where it is also entered in
 * the repository list, or into a loose folder. The handler works on a copy of the object: it fills
 * in defaults, settles the id, refuses masked secrets and, unless told not to, checks the
 * pipeline, all before it makes a folder or file. In a workspace the file is written first and
 * registered after, so a failed write adds no entry to the list.
 */
#include "mcp/tools/pipelines/create_tools.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/files/pipeline_bytes.h"
#include "engine/base/text.h"
#include "engine/doc/doc_reader.h"
#include "mcp/tools/pipelines/file_access.h"
#include "mcp/tools/repository_items.h"
#include "mcp/tools/args.h"

namespace sorbel::mcp {
namespace {

ToolOutcome create_refusal(std::string text) { return std::unexpected(std::move(text)); }

// Looks at the path itself without following a link, so a link whose target is gone still counts
// as existing and is not written over unless `overwrite` is given.
bool create_path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// The repository list whose folder item holds pipelines, if the list has one.
bool repository_has_pipelines_folder(const Json& items) {
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    auto type = item.find("type");
    // Both fields must match: an item that has the id `pipelines` but another type is no folder to
    // put entries under.
    if (id != item.end() && *id == "pipelines" && type != item.end() && *type == "folder") return true;
  }
  return false;
}

}  // namespace

std::string slugify_id(std::string_view name) { return ascii_slug(name, "pipeline"); }

// Renames in place or appends. For an entry with id `p1`, name `Old` and parentId `sales`, a call
// with the name `New` changes the name alone, so the entry stays under `sales`. An id that is not
// in the list gets a new entry at the end.
bool register_in_repository(const std::filesystem::path& workspace, std::string_view id,
                            std::string_view name) {
  return edit_repository_items(workspace, MissingRepository::Create, [&](Json& items) {
    for (Json& item : items) {
      if (!item.is_object()) continue;
      auto it = item.find("id");
      if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>() != id) continue;
      item["name"] = std::string(name);
      return;
    }
    Json item = Json::object();
    item["id"] = std::string(id);
    item["name"] = std::string(name);
    item["type"] = "pipeline";
    // Set only when that folder is in the list, as the entry would otherwise name a parent that is
    // not there.
    if (repository_has_pipelines_folder(items)) item["parentId"] = "pipelines";
    items.push_back(std::move(item));
  });
}

ToolOutcome create_pipeline_tool(const Json& arguments) {
  auto name = string_arg(arguments, "name");
  if (!name) return create_refusal("missing 'name'");
  auto workspace = string_arg(arguments, "workspace");
  auto directory = string_arg(arguments, "directory");
  if (!workspace && !directory)
    return create_refusal(
        "provide 'workspace' (recommended - registers the pipeline so the GUI lists it) or 'directory'");
  auto given = arguments.is_object() ? arguments.find("pipeline") : arguments.end();
  if (!arguments.is_object() || given == arguments.end() || !given->is_object())
    return create_refusal("missing 'pipeline' object");
  const bool validate = bool_arg(arguments, "validate", true);
  const bool overwrite = bool_arg(arguments, "overwrite", false);

  Json document = *given;
  if (auto nodes = document.find("nodes"); nodes == document.end() || !nodes->is_array())
    return create_refusal("pipeline must have a 'nodes' array");
  if (!document.contains("edges")) document["edges"] = Json::array();
  if (!document.contains("version")) document["version"] = 1;
  // A name already in the object is kept: with the argument `Daily` and an object named `Old`, the
  // file says `Old` while the repository entry or the file's slug uses `Daily`.
  if (!document.contains("name")) document["name"] = *name;

  // The argument wins over the object's own id, and one is generated if neither is given. The
  // result is written back into the document, so that in a workspace the file's content agrees
  // with its name.
  std::string id;
  if (auto id_arg = string_arg(arguments, "id")) {
    id = *id_arg;
  } else if (auto own = document.find("id"); own != document.end() && own->is_string()) {
    id = own->get<std::string>();
  } else {
    id = generate_item_id("p");
  }
  document["id"] = id;
  if (auto unmasked = check_no_masked_secret(document); !unmasked) return create_refusal(std::move(unmasked.error()));

  // Only the workspace branch turns the id into a file name; the directory branch names the file
  // after the display name.
  if (workspace) {
    const bool from_argument = string_arg(arguments, "id").has_value();
    // The id is joined to the folder as part of a path, so it has to be a plain name: `../x` would
    // give `pipelines/../x.json`, which lies outside the folder.
    if (auto plain = check_plain_pipeline_id(id, from_argument ? "'id'" : "pipeline 'id'"); !plain)
      return create_refusal(std::move(plain.error()));
  }

  JsonValue validation;
  if (validate) {
    std::optional<std::filesystem::path> merge_from;
    if (workspace) merge_from = std::filesystem::path(*workspace);
    auto checked = check_pipeline_before_write(document, merge_from, "pipeline did not validate (not written)");
    if (!checked) return create_refusal(std::move(checked.error()));
    validation = std::move(*checked);
  }
  const std::string text = json_to_pretty(document);

  std::filesystem::path file;
  bool registered = false;
  if (workspace) {
    const std::filesystem::path folder = std::filesystem::path(*workspace) / "pipelines";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return create_refusal(fmt::format("mkdir: {}", ec.message()));
    file = folder / (id + ".json");
    if (!overwrite && create_path_exists(file))
      return create_refusal(fmt::format("{} already exists (pass overwrite=true to replace)", file.string()));
    if (auto written = write_pipeline_text(file, text); !written) return create_refusal(std::move(written.error()));
    // A failed registration neither undoes the write nor fails the call; it shows as
    // `registeredInRepository` false beside `ok` true.
    registered = register_in_repository(*workspace, id, *name);
  } else {
    // The file is named by the slug of the display name and not by the id, so two names with the
    // same slug meet at one file, and `overwrite` decides whether the second replaces the first.
    file = std::filesystem::path(*directory) / (slugify_id(*name) + ".json");
    if (!overwrite && create_path_exists(file))
      return create_refusal(fmt::format("{} already exists (pass overwrite=true to replace)", file.string()));
    std::error_code ec;
    std::filesystem::create_directories(*directory, ec);
    if (ec) return create_refusal(fmt::format("mkdir {}: {}", *directory, ec.message()));
    if (auto written = write_pipeline_text(file, text); !written) return create_refusal(std::move(written.error()));
  }

  Json result = Json::object();
  result["ok"] = true;
  result["id"] = id;
  result["path"] = shown_path(file);
  result["registeredInRepository"] = registered;
  result["validation"] = std::move(*validation);
  return JsonValue(std::move(result));
}

// `read_only` is left unset because this tool writes. The choices offer either target; a call that
// gives both is served by the workspace branch, and `directory` is then not used.
ToolRow create_pipeline_tool_row() {
  return {.name = "create_pipeline",
          .handler = create_pipeline_tool,
          .description =
              "Validate a pipeline and write it. Prefer 'workspace' (writes pipelines/<id>.json and registers it in repository.json so it shows in the GUI immediately); 'directory' writes a loose <name>.json (not GUI-listed). Fails (without writing) if it does not compile, unless validate=false.",
          .properties = {
              {.name = "workspace", .type = "string", .description = "Workspace root. Recommended: writes pipelines/<id>.json + registers in repository.json so the GUI lists it."},
              {.name = "directory", .type = "string", .description = "Alternative to 'workspace': write a loose <name>.json here (not registered in the GUI)."},
              {.name = "name", .type = "string", .description = "Pipeline display name.", .required = true},
              {.name = "id", .type = "string", .description = "Pipeline id (file stem under workspace). Optional; generated if absent."},
              {.name = "pipeline", .type = "object", .description = "The pipeline object with at least a 'nodes' array (and usually 'edges').", .required = true},
              {.name = "overwrite", .type = "boolean", .description = "Replace an existing file. Default false."},
              {.name = "validate", .type = "boolean", .description = "Compile-check before writing. Default true."}},
          .choices = {{{"workspace"}, {"directory"}}}};
}

}  // namespace sorbel::mcp
