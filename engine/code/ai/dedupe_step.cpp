/*
 * Drops rows whose embedding is too similar to that of an earlier kept row. run_ai_dedupe checks
 * the row limit, lets dedupe_kept_rows pick positions using embedding_vector, then copies those
 * rows unchanged and in order to the output. Which rows survive depends on upstream order, since
 * the first of a similar group is the one kept.
 */
#include "engine/code/ai/dedupe_step.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include <fmt/format.h>

#include "engine/code/chunk_frame.h"

namespace sorbel {

namespace {

// Empty values mark a kept row that takes part in no comparison. The norm is stored so that it is
// not computed again for each later row.
struct KeptVector {
  std::vector<double> values;
  double norm = 0;
};

std::vector<double> embedding_numbers(const Json& array) {
  std::vector<double> out;
  out.reserve(array.size());
  for (const Json& item : array)
    if (item.is_number()) out.push_back(item.get<double>());
  return out;
}

}  // namespace

// Parsing runs without exceptions, so a string that is not valid JSON gives no vector instead of
// failing the step.
std::optional<std::vector<double>> embedding_vector(const Json& value) {
  if (value.is_array()) return embedding_numbers(value);
  if (value.is_string()) {
    Json parsed = Json::parse(value.get_ref<const std::string&>(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_array()) return embedding_numbers(parsed);
  }
  return std::nullopt;
}

// Rows are compared with kept rows only, so similarity does not chain: if B is close to A, and C
// is close to B but not to A, B is dropped and C stays.
Result<std::vector<std::size_t>> dedupe_kept_rows(const std::vector<JsonValue>& rows, const std::string& column,
                                                  double threshold, const std::atomic<bool>* cancel) {
  std::vector<KeptVector> kept;
  std::vector<std::size_t> positions;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (cancel && cancel->load()) return cancelled_error();
    std::optional<std::vector<double>> s;
    if (rows[r]->is_object())
      if (auto it = rows[r]->find(column); it != rows[r]->end()) s = embedding_vector(*it);
    if (!s) {
      kept.push_back({});
      positions.push_back(r);
      continue;
    }
    double squared = 0;
    for (double v : *s) squared += v * v;
    const double norm = std::sqrt(squared);
    bool duplicate = false;
    for (const KeptVector& q : kept) {
      if (q.values.empty()) continue;
      double similarity = 0;
      // Different lengths or a zero norm leave the similarity at 0, which avoids reading past the
      // shorter vector and dividing by zero. Such a pair matches only at a threshold of 0 or
      // below.
      if (q.values.size() == s->size() && squared != 0 && q.norm != 0) {
        double dot = 0;
        for (std::size_t i = 0; i < s->size(); ++i) dot += q.values[i] * (*s)[i];
        similarity = dot / (q.norm * norm);
      }
      if (similarity >= threshold) {  // false for NaN
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    kept.push_back({std::move(*s), norm});
    positions.push_back(r);
  }
  return positions;
}

Result<std::string> run_ai_dedupe(const NativeCall& call) {
  const Json& s = call.settings.get();
  std::string column = row_step_setting(s, "embedding_column");
  if (column.empty()) column = "embedding";
  double threshold = 0.95;
  if (auto it = s.find("threshold"); it != s.end() && it->is_number()) threshold = it->get<double>();

  TRY_ASSIGN(RowStepInput start, start_row_step(call));
  const std::string& output = start.output;
  if (!start.rows) return fmt::format("ai.dedupe: 0 upstream rows -> {}", output);
  auto& read = start.rows;
  const std::vector<JsonValue>& rows = *read;
  // Checked before any comparison: 25000 rows pass and can already need about 312 million pairs.
  if (rows.size() > kDedupeMaxRows) {
    return config_error(fmt::format(
        "ai.dedupe compares every row against all kept rows (O(N^2)); {} input rows exceeds the {} row limit. "
        "Pre-filter or aggregate upstream, or split the input before semantic dedupe.",
        rows.size(), kDedupeMaxRows));
  }
  TRY_ASSIGN(auto positions, dedupe_kept_rows(rows, column, threshold, call.ctx.cancel.get()));
  std::vector<JsonValue> out;
  out.reserve(positions.size());
  for (std::size_t p : positions) out.push_back(rows[p]);
  TRY(land_row_step_output(call, output, out));
  return fmt::format("ai.dedupe: {} -> {} row(s) (threshold {}) into {}", rows.size(), out.size(), threshold, output);
}

}  // namespace sorbel
