/*
 * Checks the choice, runs the comparison and gathers the paths to validate. A step that fails
 * returns its text at once, so the caller gets either a list or an error, not a partial list.
 */
#include "engine/maintenance/affected_validation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/base/text.h"
#include "engine/lineage/affected_command.h"

namespace sorbel {

std::expected<std::vector<std::string>, std::string> affected_validation_files(
    const std::filesystem::path& workspace, const AffectedValidationChoice& choice) {
  if (trim_view(choice.base).empty()) return std::unexpected(std::string("--base <rev> is required"));
  if (!trim_view(choice.head).empty())
    return std::unexpected(std::string(
        "--head names a committed revision, which has no files on disk to validate. Check it "
        "out and pass --base only."));
  // The head goes in as empty text rather than as choice.head, which may still hold blanks that
  // passed the test above.
  auto result = run_affected_command(workspace, choice.base, "", choice.include_uncertain);
  if (!result) return std::unexpected(result.error());
  AffectedFiles chosen = affected_pipeline_files(*result);
  if (!chosen.missing.empty())
    return std::unexpected(fmt::format(
        "selected but could not be located: {}. Refusing rather than reporting a clean run.",
        fmt::join(chosen.missing, ", ")));
  std::vector<std::string> files = std::move(chosen.files);
  // Added even when no pipeline was selected, so broken files alone still make the list non-empty.
  for (std::string& file : unreadable_pipeline_files(*result, workspace))
    files.push_back(std::move(file));
  return files;
}

}  // namespace sorbel
