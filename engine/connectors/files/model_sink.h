#pragma once
// The model registry sink (snk.model): the single upstream row becomes a model card, a JSON
// file <path>/<name>/<version>.json with latest.json beside it. Both are handed to the run as
// pending state, so they are written only when the whole run succeeds.

#include <chrono>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"
#include "engine/state/state_piece.h"

namespace sorbel {

struct ModelCardSettings {
  std::string relation;        // the node's id (unused by the stage)
  std::string input_relation;  // the upstream relation
  std::string path = "models";
  std::string name;
};

// RFC 3339 text of a UTC instant: "+00:00" offset, 0, 3, 6 or 9 fraction digits as the
// sub-second part needs.
std::string utc_rfc3339(std::chrono::system_clock::time_point instant);

// Builds the card from the upstream rows and pushes <folder>/<version>.json, then
// <folder>/latest.json, name and version made file-name safe with sanitize_file_name.
// Errors (Query): "snk.model: expected exactly one upstream row ...", "snk.model: the upstream row is not a record: {}", "snk.model: the upstream row needs a
// non-empty `version` column ...", and "snk.model: the model name {} leaves no folder name
// ..." for a name that is "." or ".." once made file-name safe.
Result<std::string> register_model_card(const ModelCardSettings& settings,
                                        const std::vector<JsonValue>& rows,
                                        std::chrono::system_clock::time_point now,
                                        PendingState& pending);

// The executor: reads "SELECT * FROM {input};" and registers the card.
Result<std::string> run_model_sink(const NativeCall& call);

}  // namespace sorbel
