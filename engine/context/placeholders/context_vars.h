#pragma once
// Placeholders in node properties, `${...}`, and the passes that share their grammar: the
// workspace's context variables and the process environment (`${ENV:NAME}`). The vault pass
// (vault.h), the date pass (date_tokens.h) and the run parameters (run_params.h) build on
// the scanning helpers declared here.
//
// Grammar: "${", one or more characters other than "}", "}"; matches are found left to right
// without overlap and a name ends at the first "}". A name is the text between the braces
// with white space trimmed at both ends, compared exactly and case-sensitively.
//
// Every pass rewrites only the strings inside each node's "properties" (array elements and
// object member values, at any depth); keys, numbers, booleans and null never change. A
// value a pass inserts is not scanned again by that pass, and a placeholder a pass cannot
// fill stays exactly as written.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
// is_unicode_space, is_valid_utf8 and utf8_lossy, which the placeholder passes' callers use.
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"

namespace sorbel {

struct PipelineNode;

// ---- Text helpers shared by the placeholder passes ----

// The text without Unicode white space at either end. Invalid UTF-8 bytes are not space.
std::string_view trim_unicode_space(std::string_view text);
// The text without Unicode white space at its end only.
std::string_view trim_unicode_space_end(std::string_view text);
// The words of a text split at runs of Unicode white space; no quoting.
std::vector<std::string> split_unicode_space(std::string_view text);

// ---- Scanning ----

// Which placeholders a pass looks for: every `${...}`, or only `${ENV:...}` / `${VAULT:...}`
// (prefix directly after "${", upper case, and at least one character after it).
enum class PlaceholderForm { Any, Env, Vault };

// One match in a text: the byte range of the whole `${...}` and its trimmed name (for Env
// and Vault, the trimmed text after the prefix). `name` points into the scanned text.
struct PlaceholderMatch {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the closing "}"
  std::string_view name;
};

std::vector<PlaceholderMatch> find_placeholders(std::string_view text, PlaceholderForm form);

// Decides one match: the text to write, or nullopt to copy the match unchanged. Gets the
// trimmed name and the whole match as written.
using PlaceholderFill =
    std::function<std::optional<std::string>(std::string_view name, std::string_view match)>;

// The text rebuilt left to right with `fill` deciding each match. Inserted text is not
// scanned again.
std::string rewrite_placeholders(std::string_view text, PlaceholderForm form,
                                 const PlaceholderFill& fill);

// Visits every string inside a JSON value (array elements and object member values, at any
// depth; never keys) in document order. `key` is the nearest object member key holding the
// string (array elements take the key of the member holding the array); null for a string
// with no enclosing member. Returning false stops the walk; the result says whether it ran
// to the end.
using PropertyStringVisitor = std::function<bool(std::string& text, const std::string* key)>;
bool for_each_property_string(Json& value, const PropertyStringVisitor& visit);

// rewrite_placeholders over every string of a JSON value; strings without a match are left
// untouched.
void rewrite_json_placeholders(Json& value, PlaceholderForm form, const PlaceholderFill& fill);

// ---- Context variables ----

// Name -> value; inserting a present name replaces its value.
using ContextVars = std::map<std::string, std::string>;

// The workspace's context variables, later sources overriding earlier ones: "workspace" and
// "projectroot" (the folder with "/" separators), the five plain date tokens at one reading
// of the clock, the variables of the repository contexts (by priority, each key also as
// "<context name>.<key>"), then the settings context file. Reads the files afresh on every
// call; unreadable or malformed files contribute nothing. Never fails.
ContextVars build_context_vars(const std::filesystem::path& workspace);
// The same at a given time (Unix seconds), so that the date entries can be checked.
ContextVars build_context_vars_at(const std::filesystem::path& workspace, std::int64_t now);

// The variables of the file named by "context_file" in `<workspace>/.sorbel/settings.json`:
// a JSON object (extension "json", any case) or KEY=VALUE / KEY: VALUE lines ("csv": split at
// ","). Empty when there is none or it cannot be read. Never fails.
// The file `.sorbel/settings.json` names as "context_file" (trimmed; joined to the workspace
// when relative), whether or not it exists; none when the settings name none. Its values are
// the workspace's own configuration and may well be secrets: below admin no face shows them.
std::optional<std::filesystem::path> settings_context_file_path(const std::filesystem::path& workspace);
std::map<std::string, std::string> load_settings_context_file(
    const std::filesystem::path& workspace);

// The trimmed "name" of every "ctl.setvar" node: variables set during the run, whose
// placeholders the context pass leaves to the run.
std::set<std::string> runtime_variable_names(const std::vector<PipelineNode>& nodes);

// The context pass: fills every placeholder named by a context variable, except the names
// set at run time by ctl.setvar nodes, in the properties of every node.
void apply_context_vars(std::vector<PipelineNode>& nodes, const std::filesystem::path& workspace);
// The same with variables already built.
void apply_context_vars_with(std::vector<PipelineNode>& nodes, const ContextVars& vars);

// The plain variant: every placeholder whose trimmed name is in `vars` is replaced, with no
// name exempt. Over a JSON value, and over one text.
void substitute_vars_in_value(Json& value, const std::map<std::string, std::string>& vars);
std::string substitute_vars_in_text(std::string_view text,
                                    const std::map<std::string, std::string>& vars);

// ---- Environment references ----

// The environment pass over one JSON value: each `${ENV:NAME}` whose variable is set to valid
// UTF-8 is replaced by that value exactly; every other reference stays as written.
void expand_env_refs(Json& value);
// The process environment's value of `name` when it is set and valid UTF-8; none for a name
// getenv cannot look up faithfully (empty, holding NUL or "=").
std::optional<std::string> environment_value(std::string_view name);
// The environment pass over the properties of every node.
void apply_env_refs(std::vector<PipelineNode>& nodes);

}  // namespace sorbel
