#pragma once
// The sentence a person reads for each finding of the import: the report's warning texts.

#include <cstddef>
#include <string>

#include "engine/import/job/model.h"

namespace sorbel {

// The most characters of an untranslated expression a finding shows.
inline constexpr std::size_t kShownExpressionChars = 200;

// The fixed sentence of the issue's variant with its fields filled in, the node first; lists
// are joined with ", ". An untranslated expression longer than kShownExpressionChars is cut
// there, with a note that says so and how long it was.
std::string import_issue_text(const ImportIssue& issue);

}  // namespace sorbel
