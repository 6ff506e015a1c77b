/*
 * Applies a partial change to a stored pipeline: the file is read, the patch is merged in memory,
 * the result is checked, and the whole document is written back. Nothing is written until every
 * check has passed, which is why the merge works on a value and not on the file. Nodes and edges
 * go through a merge by id, everything else through the plain recursive merge. The repository
 * entry is touched last, after the file is in place.
 */
#include "mcp/tools/pipelines/update_tools.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/pipelines/create_tools.h"
#include "mcp/tools/pipelines/file_access.h"
#include "mcp/tools/args.h"

namespace sorbel::mcp {
namespace {

ToolOutcome update_refusal(std::string text) { return std::unexpected(std::move(text)); }

// Returns a pointer into element, valid only while that element stays where it is and keeps its
// id. An element that is no object, or whose id is not a string, gives null and so never matches:
// the number 7 and the string "7" are different here.
const std::string* update_element_id(const Json& element) {
  if (!element.is_object()) return nullptr;
  auto it = element.find("id");
  return it != element.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Elements appended here take part in the search for later patch elements, so two patch
// elements with the same new id give one element.
void merge_listed_by_id(Json& stored, const Json& patch_list) {
  // With stored ids a, b and patch ids b, c, c, the first step merges into b, the second appends
  // c, and the third finds that new c and merges into it, leaving three elements. An element
  // without an id is appended each time, so repeating such a patch adds it again.
  for (const Json& element : patch_list) {
    const std::string* id = update_element_id(element);
    // Looked up afresh for each patch element, because push_back may move the array's storage and
    // leave an older pointer dangling.
    Json* match = nullptr;
    if (id) {
      for (Json& existing : stored) {
        const std::string* existing_id = update_element_id(existing);
        if (existing_id && *existing_id == *id) {
          match = &existing;
          break;
        }
      }
    }
    if (match)
      merge_patch(*match, element);
    else
      stored.push_back(element);
  }
}

}  // namespace

// Arrays are replaced whole at this level, not joined. Merging {"p": {"x": 2}, "l": [3]} into
// {"p": {"x": 1, "y": 5}, "l": [1, 2]} gives {"p": {"x": 2, "y": 5}, "l": [3]}.
void merge_patch(Json& target, const Json& patch) {
  if (!target.is_object() || !patch.is_object()) {
    target = patch;
    return;
  }
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    auto existing = target.find(it.key());
    if (existing != target.end() && existing->is_object() && it->is_object())
      merge_patch(*existing, *it);
    else
      target[it.key()] = *it;
  }
}

void merge_pipeline_patch(Json& stored, const Json& patch) {
  if (!stored.is_object()) {
    stored = patch;
    return;
  }
  // Unlike merge_patch, a patch that is not an object is ignored here, so it cannot wipe out a
  // stored pipeline.
  if (!patch.is_object()) return;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& key = it.key();
    // Only an array is merged by id. Any other value for these keys, null included, takes the
    // general path below and replaces the stored list.
    if ((key == "nodes" || key == "edges") && it->is_array()) {
      // Starting from an empty array sends a first list through the merge as well, so two patch
      // elements with the same id still become one. Without it, stored[key] would create a null
      // and the patch list would be copied as it is.
      if (!stored.contains(key)) stored[key] = Json::array();
      Json& list = stored[key];
      if (!list.is_array())
        list = *it;
      else
        merge_listed_by_id(list, *it);
      continue;
    }
    auto existing = stored.find(key);
    if (existing != stored.end() && existing->is_object() && it->is_object())
      merge_patch(*existing, *it);
    else
      stored[key] = *it;
  }
}

ToolOutcome update_pipeline_tool(const Json& arguments) {
  auto given = arguments.is_object() ? arguments.find("patch") : arguments.end();
  if (!arguments.is_object() || given == arguments.end() || !given->is_object())
    return update_refusal("missing 'patch' object");
  const bool validate = bool_arg(arguments, "validate", true);
  auto workspace = string_arg(arguments, "workspace");
  auto id = string_arg(arguments, "id");
  auto path_arg = string_arg(arguments, "path");

  std::filesystem::path file;
  // A given path decides which file is changed even when workspace and id are present; those two
  // then still choose the repository item and the connection files.
  if (path_arg) {
    file = *path_arg;
  } else {
    if (!workspace || !id) return update_refusal("provide 'path', or 'workspace' + 'id'");
    file = std::filesystem::path(*workspace) / "pipelines" / (*id + ".json");
  }
  // The id names the file under pipelines/ and the repository item; both must stay one plain
  // name, or the repository would no longer read back.
  if (id && workspace) {
    if (auto plain = check_plain_pipeline_id(*id, "'id'"); !plain) return update_refusal(std::move(plain.error()));
  }

  auto stored = read_pipeline_json_file(file, file.string());
  if (!stored) return update_refusal(std::move(stored.error()));
  Json document = std::move(**stored);
  merge_pipeline_patch(document, *given);
  // Looks at the merged document, not just the patch, and runs even when validate is false.
  if (auto unmasked = check_no_masked_secret(document); !unmasked) return update_refusal(std::move(unmasked.error()));

  JsonValue validation;
  if (validate) {
    std::optional<std::filesystem::path> merge_from;
    // With only a path there is no workspace to take connection files from, so the document is
    // checked as it stands.
    if (workspace) merge_from = std::filesystem::path(*workspace);
    auto checked = check_pipeline_before_write(document, merge_from, "merged pipeline did not validate (not written)");
    if (!checked) return update_refusal(std::move(checked.error()));
    validation = std::move(*checked);
  }
  if (auto written = write_pipeline_text(file, json_to_pretty(document)); !written)
    return update_refusal(std::move(written.error()));

  // The pipeline file is already written here, so a failed registration does not undo it or fail
  // the call; it shows only as "registeredInRepository" false. The name comes from the merged
  // document, so a patch that changes only nodes enters the stored name again.
  bool registered = false;
  if (workspace && id && document.is_object()) {
    if (auto name = document.find("name"); name != document.end() && name->is_string())
      registered = register_in_repository(*workspace, *id, name->get_ref<const std::string&>());
  }

  Json result = Json::object();
  result["ok"] = true;
  result["path"] = shown_path(file);
  result["registeredInRepository"] = registered;
  result["validation"] = std::move(*validation);
  return JsonValue(std::move(result));
}

ToolRow update_pipeline_tool_row() {
  return {.name = "update_pipeline",
          .handler = update_pipeline_tool,
          .description =
              "Merge a PARTIAL change into an existing pipeline (no need to resend the whole thing). Deep-merges 'patch' into the on-disk pipeline (nodes/edges merged by id, so you can patch one node's property), validates, then writes. Locate it via 'workspace'+'id' or a direct 'path'.",
          .properties = {
              {.name = "workspace", .type = "string", .description = "Workspace root (with 'id' -> pipelines/<id>.json)."},
              {.name = "id", .type = "string", .description = "Pipeline id under the workspace."},
              {.name = "path", .type = "string", .description = "Direct path to the pipeline .json (use instead of workspace+id)."},
              {.name = "patch", .type = "object", .description = "Partial pipeline to merge, e.g. {\"nodes\":[{\"id\":\"k1\",\"data\":{\"properties\":{\"path\":\"out2.csv\"}}}]} or {\"name\":\"New\"}.", .required = true},
              {.name = "validate", .type = "boolean", .description = "Compile-check the merged result before writing. Default true."}},
          .choices = {{{"path"}, {"workspace", "id"}}}};
}

}  // namespace sorbel::mcp
