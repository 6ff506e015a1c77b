#pragma once
// The workspace repository: `repository.json` at the workspace root lists the items saved in
// the workspace (pipelines, folders, contexts, routines, and kinds this system ignores); the
// content of a pipeline, context or routine item lives in `<folder>/<id>.json`.
//
// Strict reading: one JSON value with only white space around it; records are objects (keys
// matched exactly, unknown keys skipped, a repeated key refused) or arrays of their values in
// declaration order. Errors are the reader's texts ("missing field `{}`", "duplicate field
// `{}`", "invalid type: {}, expected {}", "invalid value: {}, expected {}", "invalid length
// {}, expected {}", or a JSON syntax error), each ending in " at line {} column {}".
//
// Context files hold secret values, so no error about a context payload shows a text value
// that the file holds: where one stands in the wrong place, the found part reads "string".
//
// An item's id becomes a file name, so every place that turns an id into a path refuses an id
// that could leave its folder (check_repository_id). Nothing here keeps state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

// Item kinds this system gives a meaning to ("type", compared exactly).
inline constexpr std::string_view kRepoTypePipeline = "pipeline";
inline constexpr std::string_view kRepoTypeFolder = "folder";
inline constexpr std::string_view kRepoTypeContext = "context";
inline constexpr std::string_view kRepoTypeRoutine = "routine";

// One element of repository.json.
struct RepoItem {
  std::string id;    // stem of the payload file's name; unique within the repository
  std::string name;  // shown to users; qualifies context variables
  std::string type;
  // The folder holding the item when "parentId" is a text. It is carried for the editor and is
  // no field of the record: any value is accepted, and one that is not a text stays in `extra`.
  std::optional<std::string> parentId;
  // Every other member of the item's object, in file order, kept so that a document read and
  // written again loses nothing: null when there were none, else a JSON object.
  JsonValue extra;
  bool operator==(const RepoItem&) const = default;
};

struct ContextVariable {
  std::string key;
  std::string value;
  bool secret = false;
  bool operator==(const ContextVariable&) const = default;
};

// The content of contexts/<id>.json.
struct ContextPayload {
  std::vector<ContextVariable> variables;
  std::int64_t priority = 0;  // lower applies first, so a higher priority wins
  bool operator==(const ContextPayload&) const = default;
};

// The content of routines/<id>.json.
struct RoutinePayload {
  std::string language;  // only "sql" is used by this system
  std::string code;
  bool operator==(const RoutinePayload&) const = default;
};

// Why a workspace file gave no records: it could not be read (Read: `message` is the system's
// error text) or it failed strict reading (Parse: `message` is the reading error).
struct RepositoryFileError {
  enum class Kind { Read, Parse };
  Kind kind = Kind::Read;
  std::filesystem::path path;
  std::string message;
  // "read {path}: {message}" or "parse {path}: {message}".
  std::string display() const;
};

// ---- Names that become paths ----

// Refuses an id that is not one plain file-name component: empty, "." or "..", or holding
// "/", "\" or a NUL byte. Config error "invalid {what} '{id}': it names a file, so it must
// not be empty, '.' or '..', nor hold '/', '\' or NUL" (control characters of the id shown
// escaped).
Result<void> check_repository_id(std::string_view id, std::string_view what = "repository id");

// <workspace>/<folder>/<id>.json after check_repository_id; `folder` is "pipelines",
// "contexts" or "routines".
Result<std::filesystem::path> repository_payload_path(const std::filesystem::path& workspace,
                                                      std::string_view folder,
                                                      std::string_view id);

// ---- Strict reading ----

std::expected<std::vector<RepoItem>, std::string> parse_repository(std::string_view text);
std::expected<ContextPayload, std::string> parse_context_payload(std::string_view text);
std::expected<RoutinePayload, std::string> parse_routine_payload(std::string_view text);

// The same from a JSON value already parsed (no positions; a value cannot repeat a key).
std::expected<std::vector<RepoItem>, std::string> repository_from_value(const Json& value);

// <workspace>/repository.json as its items in file order. A missing file is an empty
// repository, not an error.
std::expected<std::vector<RepoItem>, RepositoryFileError> read_repository(
    const std::filesystem::path& workspace);
// One context or routine file; a missing file is a Read error.
std::expected<ContextPayload, RepositoryFileError> read_context_payload(
    const std::filesystem::path& path);
std::expected<RoutinePayload, RepositoryFileError> read_routine_payload(
    const std::filesystem::path& path);

// ---- Writing ----

// The records as JSON, keys in declaration order: an item's "parentId" only when present, its
// extra members after it; a variable's "secret" always.
Json serialize_repository(const std::vector<RepoItem>& items);
Json serialize_repo_item(const RepoItem& item);
Json serialize_context_payload(const ContextPayload& payload);
Json serialize_routine_payload(const RoutinePayload& payload);

// Writes <workspace>/repository.json, indented by two spaces, after checking that every id
// passes check_repository_id and that no id is given twice (config error "duplicate
// repository id '{}'"). The text goes to a temporary file beside it that is then renamed over
// it, so a failure leaves the previous file as it was. Write failures are config errors
// "write {path}: {reason}".
Result<void> write_repository(const std::filesystem::path& workspace,
                              const std::vector<RepoItem>& items);
// The same for a repository held as a JSON value (which must read strictly as one); the
// value is written as it is, so members this system does not know keep their place.
Result<void> write_repository_value(const std::filesystem::path& workspace, const Json& value);

// ---- Context items as variables ----

// A context item taken for its variables: the name that qualifies its keys, and its payload.
struct NamedContext {
  std::string name;
  ContextPayload payload;
};

// Applies the contexts to `vars`: stable-sorted by priority (ascending, repository order among
// equals), then each variable in order sets its key and then "{name}.{key}", a later setting
// replacing an earlier one. Values are taken as written. When `secret_values` is given, the
// value of every secret variable that is not empty is appended to it, once per variable, in
// the order applied.
void apply_context_variables(std::vector<NamedContext> contexts,
                             std::map<std::string, std::string>& vars,
                             std::vector<std::string>* secret_values = nullptr);

}  // namespace sorbel
