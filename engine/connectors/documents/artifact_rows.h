#pragma once
// The upstream rows of a document reader (PDF, HTML): copied into a numbered work table of the
// run database and read back in batches, so that the upstream is never held whole, each row
// handed on with the document URI and hash it names.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

// "sorbel_artifacts_{relation}" with every character other than an ASCII letter or digit as "_".
std::string artifact_work_table(std::string_view relation);

// SORBEL_ARTIFACT_BATCH, trimmed, as an unsigned whole number; unset, unreadable or 0 gives 5000.
std::uint64_t artifact_batch_size();

// One upstream row: the URI text (as found, untrimmed), the hash when the hash column holds a
// text that is not blank, and the row without its "sorbel_rn" key.
using ArtifactRowFn =
    std::function<Result<void>(const std::string& uri, const std::optional<std::string>& sha, const Json& row)>;

// Runs `secrets_sql` followed by "CREATE OR REPLACE TABLE {work} AS SELECT row_number() OVER ()
// AS sorbel_rn, * FROM {upstream}", then, until a batch comes back short: the cancel check
// (Cancelled), "SELECT * FROM {work} WHERE sorbel_rn > {lo} AND sorbel_rn <= {hi} ORDER BY
// sorbel_rn", and `fn` for each row in order. A row whose URI cell is missing, not a text or blank
// fails with Query "no '{uri column}' to read on an upstream row. Set the URI column to whichever
// column names the artifact.". The first error ends the walk. The work table is dropped at the
// end whatever happened (that drop's own failure is ignored).
Result<void> for_each_artifact_row(const EngineContext& ctx, const std::string& database,
                                   std::string_view secrets_sql, std::string_view relation,
                                   const DocumentInputOptions& input, const ArtifactRowFn& fn);

}  // namespace sorbel
