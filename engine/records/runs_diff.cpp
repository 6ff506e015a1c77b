/*
 * Loads the receipts of two recorded runs, looks up the history record belonging to each, and
 * passes all four to the comparison. The result is a structured diff, which a separate step turns
 * into text without touching the disk again.
 */
#include "engine/records/runs_diff.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/records/receipt_history.h"
#include "engine/records/run_comparison.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

namespace {

std::expected<RunReceipt, std::string> load_compared_receipt(const std::filesystem::path& workspace,
                                                             const std::string& run_id) {
  auto loaded = load_run_receipt(workspace, run_id);
  if (!loaded) return std::unexpected(fmt::format("{}: {}", run_id, loaded.error()));
  if (!*loaded)
    return std::unexpected(fmt::format(
        "no receipt for {}. Runs started before receipts existed, and runs whose receipt has been "
        "pruned, cannot be compared.",
        run_id));
  // The receipt sits inside an optional inside the expected, so a plain return would copy it; the
  // move hands it over.
  return std::move(**loaded);
}

std::string run_side_line(const RunSide& side) {
  return fmt::format("{}  {}  {}  {}\n", side.runId, side.at, side.status, side.trigger);
}

}  // namespace

std::expected<Diff, std::string> diff_recorded_runs(const std::filesystem::path& workspace,
                                                    const std::string& run_a,
                                                    const std::string& run_b) {
  auto a = load_compared_receipt(workspace, run_a);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = load_compared_receipt(workspace, run_b);
  if (!b) return std::unexpected(std::move(b.error()));
  // Lookup starts from the loaded receipt, so both loads must have succeeded. A run without a
  // history record is still compared, with an empty optional in its place.
  std::optional<RunRecord> history_a = find_run_record_for_receipt(workspace, *a);
  std::optional<RunRecord> history_b = find_run_record_for_receipt(workspace, *b);
  return compare_runs(*a, history_a, *b, history_b);
}

std::string runs_diff_text(const Diff& diff) {
  std::string out = run_side_line(diff.a) + run_side_line(diff.b) + "\n";
  if (diff.differences.empty()) out += "nothing this build compares is different\n";
  // Points at the previous row's area, null before the first row. Rows are not sorted here: areas
  // x, x, y, x print the headings x, y, x.
  const std::string* area = nullptr;
  for (const Difference& d : diff.differences) {
    if (!area || *area != d.area) out += fmt::format("{}:\n", d.area);
    area = &d.area;
    out += fmt::format("  {:<38} {}  ->  {}\n", d.field, d.a, d.b);
  }
  out += "\n";
  for (const std::string& e : diff.explanations) out += fmt::format("* {}\n", e);
  out += "\nnot compared:\n";
  for (const std::string& n : diff.notCompared) out += fmt::format("  {}\n", n);
  return out;
}

}  // namespace sorbel
