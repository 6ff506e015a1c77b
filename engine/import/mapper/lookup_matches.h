#pragma once
// Which rows of a mapper's lookup meet a main row. A join meets every lookup row of the key; a
// legacy mapper may keep only one of them (its matching mode), so the import puts a step
// before the lookup that keeps that row of each key, in the order the lookup's rows are read.

#include <optional>
#include <string_view>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/import/job/model.h"

namespace sorbel {

enum class LookupMatch {
  All,    // every lookup row of the key (ALL_MATCHES, ALL_ROWS; also when the file names none)
  First,  // the first row read of each key (FIRST_MATCH)
  Last,   // the last row read of each key (UNIQUE_MATCH and LAST_MATCH)
};

// The match of a matching-mode word (ASCII case ignored, blanks trimmed); nothing for a word
// that is none of them.
std::optional<LookupMatch> lookup_match_of(std::string_view matching_mode);

// For every keyed lookup of a mapper node (id = the component's unique name, component id
// "xf.map") whose match is First or Last: a code.sql node "{mapper}__{port}_first" or "_last"
// that keeps that row of each key (the key as the join compares it) is put on the edge into
// the lookup's port; the edge now feeds that node and an edge "rows-{node}-{mapper}" feeds the
// port. An unknown matching mode gets a finding and joins every match. Runs before the mapper
// split, which then feeds every split node from the added node.
void keep_matched_lookup_rows(const TalendJobModel& model, std::vector<PipelineNode>& nodes,
                              std::vector<PipelineEdge>& edges, std::vector<ImportIssue>& issues);

}  // namespace sorbel
