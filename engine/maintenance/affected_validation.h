#pragma once
// `validate --affected`: the working-tree pipeline files that a change since a base revision
// affects, chosen so that a clean report means the whole affected set was checked.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace sorbel {

struct AffectedValidationChoice {
  std::string base;  // the revision compared against; required
  std::string head;  // must stay empty: only the working tree has files to validate
  bool include_uncertain = false;
};

// The files of the affected pipelines (run order first, then those caught in cycles), then the
// pipeline files that no longer read or parse and so look deleted: a broken file must fail the
// check, not pass unseen. Empty when nothing is affected.
// Errors (texts for "sorbel-runner validate --affected: {}"): "--base <rev> is required" for a
// blank base; the refusal of a non-blank head; the comparison's error (run_affected_command);
// "selected but could not be located: {names}. Refusing rather than reporting a clean run."
// when a selected pipeline has no file, since a clean report over part of the set would be a
// false all-clear.
std::expected<std::vector<std::string>, std::string> affected_validation_files(
    const std::filesystem::path& workspace, const AffectedValidationChoice& choice);

}  // namespace sorbel
