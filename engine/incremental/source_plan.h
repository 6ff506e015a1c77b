#pragma once
// How `source plan` shows a chunk plan: as text for a person, or as JSON for a program.

#include <string>
#include <string_view>

#include "engine/incremental/chunk_plan.h"

namespace sorbel {

// The plan as JSON indented by two spaces with a line break: "strategy", "column", "chunks"
// ({"id", "key", "predicate"} each), "concurrency", "snapshot" ("bestEffort" for a source that
// cannot pin one) and "notes".
std::string chunk_plan_json(const ChunkSet& set);

// The plan as labelled lines (labels 12 wide): strategy, connector, chunks, concurrency,
// snapshot, fallback, the notes, the first 6 predicates and how many more, and the extract
// command that runs it.
std::string chunk_plan_text(const ChunkSet& set, std::string_view component_id,
                            std::string_view pipeline_path, std::string_view node_id);

// `text` as one shell word: unchanged when it holds only characters no shell reads specially,
// else in single quotes (a single quote inside written '\''), so a printed command line can be
// pasted as it stands.
std::string shell_word(std::string_view text);

}  // namespace sorbel
