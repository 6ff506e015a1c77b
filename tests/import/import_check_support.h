#pragma once
// The check every fixture of the import's tests goes through: a job the import calls clean
// (no finding) must pass what `validate` checks, for the job and each of its loop bodies. A
// clean import that validate refuses is a fault of the import.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/doc/doc_reader.h"
#include "engine/import/command.h"
#include "engine/import/job/model.h"
#include "engine/maintenance/pipeline_validation.h"

namespace sorbel::import_test {

// A component this build of the engine leaves out (a database client not installed here) is a
// fact of the machine, not of the import.
inline bool refused_for_the_build(const PipelineCheck& check) {
  return check.error && check.error->ends_with("is not available in this build yet") && !check.dead_properties() &&
         !check.value_problems();
}

// Why `validate` refuses the documents of `job`, one line per document that fails ("{name}:
// {failure}"); empty when every one passes, or when the job has findings (those come first).
inline std::string clean_job_refusals(const TalendJob& job) {
  if (!job.issues.empty()) return {};
  std::string out;
  auto check = [&](const TalendJob& part) {
    PipelineDoc doc;
    doc.nodes = part.nodes;
    doc.edges = part.edges;
    doc.parameters = part.parameters;
    const PipelineCheck result = check_pipeline_doc(doc);
    if (result.failed() && !refused_for_the_build(result)) out += part.name + ": " + result.failure_text(doc.nodes) + "\n";
  };
  check(job);
  for (const TalendJob& body : job.bodies) check(body);
  return out;
}

// The same over the documents an import run wrote: each clean report's document (a loop body
// of it is not listed in the report, and is checked with the job in clean_job_refusals).
inline std::string clean_report_refusals(const std::vector<JobReport>& reports) {
  std::string out;
  for (const JobReport& report : reports) {
    if (report.error || report.skipped || !report.warnings.empty() || !report.written) continue;
    std::ifstream in(*report.written, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = parse_pipeline_doc(text.str());
    if (!doc) {
      out += report.name + ": " + doc.error() + "\n";
      continue;
    }
    const PipelineCheck result = check_pipeline_doc(*doc);
    if (result.failed() && !refused_for_the_build(result)) out += report.name + ": " + result.failure_text(doc->nodes) + "\n";
  }
  return out;
}

}  // namespace sorbel::import_test
