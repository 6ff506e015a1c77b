#pragma once
// The sentence a person reads for each finding of the import: the report's warning texts.

#include <string>

#include "engine/import/job_model.h"

namespace sorbel {

// The fixed sentence of the issue's variant with its fields filled in, the node first; lists
// are joined with ", ".
std::string import_issue_text(const ImportIssue& issue);

}  // namespace sorbel
