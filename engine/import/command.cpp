#include "engine/import/command.h"

#include <algorithm>
#include <set>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/utf8.h"
#include "engine/doc/doc_writer.h"
#include "engine/import/across_jobs/child_job_returns.h"
#include "engine/import/across_jobs/joblet_expansion.h"
#include "engine/import/across_jobs/snowflake_mirror.h"
#include "engine/import/across_jobs/staging_mirror_selection.h"
#include "engine/import/graph/unfed_outputs.h"
#include "engine/import/job/reader.h"
#include "engine/import/output/documents.h"
#include "engine/import/output/issue_text.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

// One job file on its way through the import.
struct ImportWorkRecord {
  JobReport report;
  fs::path output;  // the document's path below the output folder
  std::optional<TalendJob> job;
};

// "1.2": digits, one point, digits, nothing else.
bool is_version_suffix(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return false;
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(text.substr(0, dot)) && digits(text.substr(dot + 1));
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

// The job name and the document path (below the output folder) of a job file. Versions of one
// job share a name: the first in path order takes the bare name, a later one keeps its full
// file name, so no two files are written to one document.
void name_job_file(const fs::path& dir, ImportWorkRecord& record, std::set<fs::path>& taken) {
  fs::path relative = record.report.source.lexically_relative(dir);
  if (relative.empty()) relative = record.report.source;
  const std::string stem = utf8_lossy(relative.stem().string());
  const fs::path folder = relative.parent_path();
  if (const std::size_t cut = stem.rfind('_'); cut != std::string::npos && is_version_suffix(std::string_view(stem).substr(cut + 1))) {
    const std::string candidate = stem.substr(0, cut);
    fs::path output = folder / (import_file_component(candidate) + ".json");
    if (taken.insert(output).second) {
      record.report.name = candidate;
      record.output = std::move(output);
      return;
    }
  }
  record.report.name = stem;
  record.output = folder / (import_file_component(stem) + ".json");
  taken.insert(record.output);
}

void convert_job_file(ImportWorkRecord& record, const ImportSettings& settings) {
  auto text = read_utf8_text_file(record.report.source, settings.max_job_bytes);
  if (!text) {
    record.report.error = fmt::format("read: {}", text.error().reason);
    return;
  }
  if (text->find("ProcessType") == std::string::npos && text->find("JobletProcess") == std::string::npos) {
    record.report.skipped = "not a job (no process declaration)";
    return;
  }
  auto job = import_talend_job(*text, record.report.name);
  if (!job) {
    record.report.error = job.error().display();
    return;
  }
  if (job->nodes.empty()) {
    record.report.skipped = "holds no job (routine, context or metadata)";
    return;
  }
  record.job = std::move(*job);
}

std::string document_text(const TalendJob& job) { return json_to_pretty(imported_job_to_json(job)); }

// Writes the job's document and then its loop bodies beside it; the first failure becomes the
// report's error.
void write_job(ImportWorkRecord& record, const fs::path& out, std::set<fs::path>& taken) {
  JobReport& report = record.report;
  const TalendJob& job = *record.job;
  auto opened = open_import_folder(out, record.output.parent_path());
  if (!opened) {
    report.error = opened.error().message();
    return;
  }
  const ImportFolder& folder = *opened;
  if (auto written = write_import_document(folder, record.output.filename().string(), document_text(job)); !written) {
    report.error = written.error().message();
    return;
  }
  report.written = out / record.output;
  for (const TalendJob& body : job.bodies) {
    const std::string file = import_file_component(body.name) + ".json";
    // A body named like another document of this run (a job file of that name, or a body whose
    // name differs only in characters a file name cannot hold) must not replace it.
    if (!taken.insert(record.output.parent_path() / file).second) {
      report.error = fmt::format("write {}: another document of this import has that name",
                                 path_text(folder.path / file));
      return;
    }
    if (auto written = write_import_document(folder, file, document_text(body)); !written) {
      report.error = written.error().message();
      return;
    }
  }
}

}  // namespace

std::size_t count_failed(const std::vector<JobReport>& reports) {
  return std::count_if(reports.begin(), reports.end(), [](const JobReport& r) { return r.error.has_value(); });
}
std::size_t count_skipped(const std::vector<JobReport>& reports) {
  return std::count_if(reports.begin(), reports.end(), [](const JobReport& r) { return !r.error && r.skipped; });
}
std::size_t count_needs_attention(const std::vector<JobReport>& reports) {
  return std::count_if(reports.begin(), reports.end(),
                       [](const JobReport& r) { return !r.error && !r.skipped && !r.warnings.empty(); });
}
std::size_t count_clean(const std::vector<JobReport>& reports) {
  return std::count_if(reports.begin(), reports.end(),
                       [](const JobReport& r) { return !r.error && !r.skipped && r.warnings.empty(); });
}

std::map<std::string, std::size_t> total_unmapped_counts(const std::vector<JobReport>& reports) {
  std::map<std::string, std::size_t> total;
  for (const JobReport& r : reports)
    for (const auto& [name, count] : r.unmapped) total[name] += count;
  return total;
}

Result<void> walk_job_folder(const fs::path& folder, std::vector<fs::path>& paths) {
  // An explicit stack rather than recursion: a deep folder tree cannot exhaust the stack.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    const fs::directory_iterator end;
    std::vector<fs::path> below;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      // A link to a folder is not followed: it could lead out of the folder being imported or
      // round in a circle.
      const fs::file_status status = entry.symlink_status(ec);
      if (ec) break;
      if (fs::is_directory(status)) {
        below.push_back(entry.path());
      } else if (!fs::is_symlink(status) || !fs::is_directory(entry.status(ec))) {
        ec.clear();
        if (entry.path().extension() == ".item") paths.push_back(entry.path());
      }
    }
    if (ec) return other_error(fmt::format("read {}: {}", path_text(current), ec.message()));
    // Depth first, in listing order.
    for (auto b = below.rbegin(); b != below.rend(); ++b) pending.push_back(std::move(*b));
  }
  std::sort(paths.begin(), paths.end());
  return {};
}

Json imported_job_to_json(const TalendJob& job) {
  Json doc = Json::object();
  doc["name"] = job.name;
  Json nodes = Json::array();
  for (const PipelineNode& n : job.nodes) nodes.push_back(serialize_pipeline_node(n));
  Json edges = Json::array();
  for (const PipelineEdge& e : job.edges) edges.push_back(serialize_pipeline_edge(e));
  doc["nodes"] = std::move(nodes);
  doc["edges"] = std::move(edges);
  if (!job.parameters.empty()) doc["parameters"] = serialize_param_specs(job.parameters);
  return doc;
}

Result<ImportRun> run_import_command(const fs::path& dir, const fs::path& out, const ImportSettings& settings) {
  std::vector<fs::path> paths;
  TRY(walk_job_folder(dir, paths));

  std::vector<ImportWorkRecord> records(paths.size());
  std::set<fs::path> taken;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    records[i].report.source = paths[i];
    name_job_file(dir, records[i], taken);
  }
  for (ImportWorkRecord& record : records) convert_job_file(record, settings);

  std::vector<TalendJob*> jobs;
  std::vector<PlacedJob> placed;
  for (ImportWorkRecord& record : records) {
    if (!record.job) continue;
    jobs.push_back(&*record.job);
    placed.push_back({&*record.job, record.output.parent_path()});
  }
  const std::set<std::string> expanded = expand_joblets(jobs);
  check_child_job_returns(placed);
  if (const std::set<std::string> mirror = select_staging_mirror(jobs); !mirror.empty())
    for (TalendJob* job : jobs) rewrite_snowflake_to_local_mirror(*job, mirror);

  ImportRun run;
  std::vector<JobReport>& reports = run.reports;
  reports.reserve(records.size());
  for (ImportWorkRecord& record : records) {
    if (record.job) {
      if (expanded.contains(record.report.name + ".json")) {
        ++run.expandedJoblets;
        continue;
      }
      check_unfed_outputs(*record.job);
      // A finding reached by two paths (a joblet used twice brings its findings twice) is
      // one point to look at, listed once.
      std::set<std::string> listed;
      for (const ImportIssue& issue : record.job->issues) {
        if (const auto* unmapped = issue.as<ImportIssue::Unmapped>()) ++record.report.unmapped[unmapped->component];
        std::string text = import_issue_text(issue);
        if (listed.insert(text).second) record.report.warnings.push_back(std::move(text));
      }
      write_job(record, out, taken);
    }
    reports.push_back(std::move(record.report));
  }
  return run;
}

}  // namespace sorbel
