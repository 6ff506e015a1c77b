#pragma once
// The stage result cache of nodes whose property "cache" is true. It works entirely by
// rewriting SQL while the plan is built: a stage whose key (its SQL, its main input's key and
// the size and age of the local files it names) has a saved result reads that Parquet file;
// otherwise it saves its result there after computing it. Files live in
// <SORBEL_WORKSPACE>/.sorbel/sorbel_cache and are never deleted here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// SipHash-1-3 with both keys 0 over `data`.
std::uint64_t siphash13(std::string_view data);
// The same family with any key and round counts; SipHash-2-4 is the reference one.
std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c_rounds,
                      int d_rounds);

// 16 lower-case hex digits: the key of a stage's result, from its SQL, the key of its main
// input when known, and the size and modification second of every existing local file named
// between single quotes in the SQL (a text with "/" and without "*").
std::string stage_result_key(std::string_view sql, const std::optional<std::string>& upstream_key);

// The relation with every character that is not a letter or digit (any script) made "_": the
// first part of a cache file name.
std::string cache_file_stem(std::string_view relation);

// Applies the cache to the cached stages in plan order. Needs SORBEL_WORKSPACE; creates the
// cache folder; never fails (a folder that cannot be made leaves the remaining stages as they
// are).
void apply_stage_result_cache(std::vector<PlanStage>& stages, const std::vector<PipelineNode>& nodes);

}  // namespace sorbel
