#pragma once
// xf.ai.dedupe: drops rows whose embedding vector is nearly the same (cosine similarity at or
// above a threshold) as that of an earlier kept row. Calls no endpoint: the vectors are read
// from a column an embedding step or another producer filled.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The most rows the step compares: every row is compared with all kept rows.
inline constexpr std::size_t kDedupeMaxRows = 25000;

// The vector of an embedding value: the numbers of a JSON array (other items skipped), or of
// the array a JSON string holds; none for anything else.
std::optional<std::vector<double>> embedding_vector(const Json& value);

// The positions of the rows kept, in order: a row is dropped when its similarity with a kept row
// reaches `threshold`. Rows without a vector are kept and compared with nothing. Cancelled when
// `cancel` (may be null) is set before a row.
Result<std::vector<std::size_t>> dedupe_kept_rows(const std::vector<JsonValue>& rows, const std::string& column,
                                                  double threshold, const std::atomic<bool>* cancel);

// Settings: node_id, upstream, embedding_column, threshold. Summary
// "ai.dedupe: {in} -> {out} row(s) (threshold {t}) into {relation}".
Result<std::string> run_ai_dedupe(const NativeCall& call);

}  // namespace sorbel
