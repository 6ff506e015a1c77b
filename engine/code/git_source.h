#pragma once
// The git source (src.git): reads a local clone through the system's git program and lands
// either the commit log of a revision (mode "log") or its file tree (mode "files").

#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// git's standard output is read up to this many bytes; more stops git and fails the step.
inline constexpr std::size_t kGitOutputLimit = 256u << 20;

// The arguments that end every git command line: "--end-of-options", the revision and, with a
// path filter, "--" and the filter, each one argument, so a revision starting with '-' is never
// read as an option. `settings` as git_source_settings fills them.
std::vector<std::string> git_revision_args(const Json& settings);

// Rows of `git log -z` output in the tab-separated pretty format (six fields, a tab in the
// subject stays in it) and of `git ls-tree -r -z --long` output (at most `limit` rows, a size
// that is not a number is null). Malformed records are skipped.
std::vector<JsonValue> git_log_rows(std::string_view output);
std::vector<JsonValue> git_tree_rows(std::string_view output, std::uint64_t limit);

// Starts git by name with an argument list (never through a shell) and with empty standard
// input, in its own process group; cancel kills it. Errors: Config for a mode other than "log"
// and "files"; Query "git log: spawn: {}", "git log exited {}: {}" (and the same for
// "git ls-tree"), "git log: output over {} bytes"; Cancelled.
Result<std::string> run_git_source(const NativeCall& call);

}  // namespace sorbel
