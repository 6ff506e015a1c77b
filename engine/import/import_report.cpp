/*
 * Turns the per-job reports of an import into a readable text, a JSON document and a process exit
 * code. The three functions share no state: they read the same JobReport list and take their
 * totals from the count_* helpers, so the text, the JSON and the exit code agree on which jobs
 * need attention or failed. Nothing is printed or saved here; callers get strings and a number.
 */
#include "engine/import/import_report.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/base/json_text.h"
#include "engine/base/utf8.h"

namespace sorbel {
namespace {

Json unmapped_json(const std::map<std::string, std::size_t>& counts) {
  Json out = Json::object();
  for (const auto& [name, count] : counts) out[name] = count;
  return out;
}

Json optional_text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::string import_report_text(const std::vector<JobReport>& reports, std::string_view out_as_typed) {
  std::string out;
  for (const JobReport& r : reports) {
    // The order ranks the outcomes: an error hides a skip, and a skip hides the "review" label.
    // The warnings themselves are still listed below, whatever the outcome.
    if (r.error)
      out += fmt::format("  FAILED  {}  {}\n", r.name, *r.error);
    else if (r.skipped)
      out += fmt::format("  skip    {}  {}\n", r.name, *r.skipped);
    else if (!r.warnings.empty())
      out += fmt::format("  review  {}  ({} to resolve)\n", r.name, r.warnings.size());
    else
      out += fmt::format("  ok      {}\n", r.name);
    for (const std::string& w : r.warnings) out += fmt::format("            {}\n", w);
  }
  const std::size_t clean = count_clean(reports), review = count_needs_attention(reports),
                    failed = count_failed(reports), skipped = count_skipped(reports);
  // Skipped files were not jobs, so they stay out of this sum: 5 clean, 2 to review, 1 failed and
  // 4 skipped give 8 jobs.
  const std::size_t jobs = clean + review + failed;
  out += fmt::format("\n{} file(s): {} held a job, {} were not jobs\n{} job(s): {} clean, {} need review, {} failed -> {}\n",
                     reports.size(), jobs, skipped, jobs, clean, review, failed, out_as_typed);
  const auto totals = total_unmapped_counts(reports);
  if (!totals.empty()) {
    std::vector<std::pair<std::string, std::size_t>> ranked(totals.begin(), totals.end());
    // Stable, so that names with equal counts keep the map's name order: a=2, b=5, c=2 prints b,
    // a, c.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    out += "\nno equivalent yet, most used first:\n";
    for (const auto& [name, count] : ranked) out += fmt::format("  {:>4}  {}\n", count, name);
  }
  return out;
}

std::string import_report_json(const std::vector<JobReport>& reports) {
  Json jobs = Json::array();
  for (const JobReport& r : reports) {
    Json job = Json::object();
    // A path may hold bytes that are not UTF-8, which JSON text cannot carry.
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
  summary["unmapped"] = unmapped_json(total_unmapped_counts(reports));
  Json doc = Json::object();
  doc["jobs"] = std::move(jobs);
  doc["summary"] = std::move(summary);
  return json_to_pretty(doc) + "\n";
}

int import_exit_code(const std::vector<JobReport>& reports, bool strict) {
  // Only strict mode can give 1, and skipped files alone never do.
  return strict && (count_needs_attention(reports) > 0 || count_failed(reports) > 0) ? 1 : 0;
}

}  // namespace sorbel
