#pragma once
// The engine entry of the legacy job import for one job file: the file's text in, the job's
// pipeline nodes and edges, its loop bodies and its findings out.

#include <string_view>

#include "engine/error.h"
#include "engine/import/job/model.h"

namespace sorbel {

// Converts the whole text of one job (or joblet) file into a TalendJob named `name`: reads the
// model, counts the components, emits their nodes and the connections' edges, splits
// multi-output mappers, rewrites assignment-only Java, file-iteration sources and triggers,
// marks child-job calls whose rows are used, and splits loop bodies off into `bodies`. Touches
// no file and no shared state. Fails only when the XML is malformed (read_talend_job_model);
// every other problem becomes an ImportIssue of the job.
Result<TalendJob> import_talend_job(std::string_view text, std::string_view name);

}  // namespace sorbel
