#pragma once
// The affected set of a change in a workspace kept in git: the pipelines at a base revision
// against those at a head revision or in the working tree, the changed files git reports, the
// workspace-wide inputs among them (plans.json, sorbel.json, changed context variables), and
// the selection made from all of it. Shared by the `affected` command and `validate
// --affected`; nothing is written anywhere.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lineage/affected_set.h"
#include "engine/lineage/list_steps.h"

namespace sorbel {

struct AffectedResult {
  Selection selection;
  // Changed paths (relative to the workspace, "/"-separated, as git prints them) that neither
  // name a pipeline nor are a workspace-wide input; byte order, no repeats.
  std::vector<std::string> unclassified;
  // Pipeline name to its file in the working tree; only when the head is the working tree
  // (two files with one name: the later in the scan's order).
  std::map<std::string, std::filesystem::path> pipeline_files;
};

// Compares the workspace at `base` with `head`, or with the working tree when `head` is empty.
// `base` and `head` are passed to git as given. Errors: "cannot read {rev}: {listing error}"
// when a side's pipelines cannot be listed (a revision beginning with "-" is refused there,
// before git runs); git's own message when the diff fails ("git: {}" when git cannot be
// started).
std::expected<AffectedResult, std::string> run_affected_command(
    const std::filesystem::path& workspace, const std::string& base, const std::string& head,
    bool include_uncertain);

// The working-tree files of a result's selection, for validating them: the run order first,
// then the selected pipelines it leaves out (those caught in cycles), each looked up in
// `pipeline_files`. `missing` holds the names that have no file.
struct AffectedFiles {
  std::vector<std::string> files;
  std::vector<std::string> missing;
};
AffectedFiles affected_pipeline_files(const AffectedResult& result);

// The working-tree pipeline files (as the workspace scan lists them) whose pipeline the result
// counts as removed: a file that no longer reads or parses drops out of the head's pipelines
// and so looks deleted, yet it is there, and validating it is what shows the breakage.
std::vector<std::string> unreadable_pipeline_files(const AffectedResult& result,
                                                   const std::filesystem::path& workspace);

// A context file's variables: each element of the top-level `variables` array whose `key` is
// text, mapped to a hash of the compact JSON text of its `value` (an absent value hashes the
// empty text); a later key replaces an earlier one. Text that is not JSON, or has no such
// array, gives an empty map.
FingerprintMap read_context_variables(std::string_view text);

// How a reason reads in the text listing: "added", "changed", the path joined by " -> ",
// "{path} (at {node})", "{input} changed" or "{input}: {key} changed", "uncertain: {node} -
// {why}".
std::string reason_text(const Reason& reason);

// The command's text listing, every line ending in a line break.
std::string affected_text(const AffectedResult& result);
// The selection as one JSON document with `unclassified` as its last member, indented by two
// spaces, followed by a line break.
std::string affected_json(const AffectedResult& result);

}  // namespace sorbel
