#include "engine/import/output/report.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/base/json/text.h"
#include "engine/base/utf8.h"

namespace sorbel {
namespace {

Json unmapped_json(const std::map<std::string, std::size_t>& counts) {
  Json out = Json::object();
  for (const auto& [name, count] : counts) out[name] = count;
  return out;
}

Json optional_text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A text of the report on one line: each line break in it (an expression of the job, a reader's
// message) goes on in a line of its own indented under the warnings, so that no part of it
// reads as a line of the report.
std::string one_report_entry(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') {
      out += text[i];
      continue;
    }
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out += "\n              ";
  }
  return out;
}

}  // namespace

std::string import_report_text(const ImportRun& run, std::string_view out_as_typed) {
  const std::vector<JobReport>& reports = run.reports;
  std::string out;
  for (const JobReport& r : reports) {
    const std::string name = one_report_entry(r.name);
    if (r.error)
      out += fmt::format("  FAILED  {}  {}\n", name, one_report_entry(*r.error));
    else if (r.skipped)
      out += fmt::format("  skip    {}  {}\n", name, one_report_entry(*r.skipped));
    else if (!r.warnings.empty())
      out += fmt::format("  review  {}  ({} to resolve)\n", name, r.warnings.size());
    else
      out += fmt::format("  ok      {}\n", name);
    for (const std::string& w : r.warnings) out += fmt::format("            {}\n", one_report_entry(w));
  }
  const std::size_t clean = count_clean(reports), review = count_needs_attention(reports),
                    failed = count_failed(reports), skipped = count_skipped(reports);
  const std::size_t jobs = clean + review + failed;
  const std::string joblets =
      run.expandedJoblets == 0
          ? std::string()
          : fmt::format("{} held a joblet expanded into the jobs that use it, ", run.expandedJoblets);
  out += fmt::format("\n{} file(s): {} held a job, {}{} were not jobs\n{} job(s): {} clean, {} need review, {} failed -> {}\n",
                     reports.size() + run.expandedJoblets, jobs, joblets, skipped, jobs, clean, review, failed,
                     out_as_typed);
  const auto totals = total_unmapped_counts(reports);
  if (!totals.empty()) {
    std::vector<std::pair<std::string, std::size_t>> ranked(totals.begin(), totals.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    out += "\nno equivalent yet, most used first:\n";
    for (const auto& [name, count] : ranked) out += fmt::format("  {:>4}  {}\n", count, name);
  }
  return out;
}

std::string import_report_json(const ImportRun& run) {
  const std::vector<JobReport>& reports = run.reports;
  Json jobs = Json::array();
  for (const JobReport& r : reports) {
    Json job = Json::object();
    job["source"] = utf8_lossy(r.source.string());
    job["name"] = r.name;
    job["written"] = r.written ? Json(utf8_lossy(r.written->string())) : Json(nullptr);
    job["error"] = optional_text_json(r.error);
    job["skipped"] = optional_text_json(r.skipped);
    job["warnings"] = r.warnings;
    job["unmapped"] = unmapped_json(r.unmapped);
    jobs.push_back(std::move(job));
  }
  Json summary = Json::object();
  summary["total"] = reports.size();
  summary["clean"] = count_clean(reports);
  summary["needsAttention"] = count_needs_attention(reports);
  summary["failed"] = count_failed(reports);
  summary["skipped"] = count_skipped(reports);
  summary["expandedJoblets"] = run.expandedJoblets;
  summary["unmapped"] = unmapped_json(total_unmapped_counts(reports));
  Json doc = Json::object();
  doc["jobs"] = std::move(jobs);
  doc["summary"] = std::move(summary);
  return json_to_pretty(doc) + "\n";
}

int import_exit_code(const std::vector<JobReport>& reports, bool strict) {
  return strict && (count_needs_attention(reports) > 0 || count_failed(reports) > 0) ? 1 : 0;
}

}  // namespace sorbel
