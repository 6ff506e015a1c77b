#pragma once
// The quality family's branches, one per component id (or group of ids), each in the file of
// its theme; builders.cpp lists them in the family table.

#include <string_view>
#include <vector>

#include "engine/builders/builder_groups.h"

namespace sorbel::builders::quality {

#define SORBEL_QUALITY_BRANCH(name)                                                         \
  BuildResult name(std::string_view id, const Json& props, const NodeInputs& inputs,         \
                   const std::vector<Column>& declared, bool reject_in_use)

// profiles.cpp: profile, describe, histogram, standardise, mask, sample, advanced
// profile, classification.
SORBEL_QUALITY_BRANCH(profile);
SORBEL_QUALITY_BRANCH(describe);
SORBEL_QUALITY_BRANCH(histogram);
SORBEL_QUALITY_BRANCH(standardize);
SORBEL_QUALITY_BRANCH(mask);
SORBEL_QUALITY_BRANCH(sample_adv);
SORBEL_QUALITY_BRANCH(profile_adv);
SORBEL_QUALITY_BRANCH(classify);

// rules.cpp: expectation scorecard, data contract, freshness.
SORBEL_QUALITY_BRANCH(expect);
SORBEL_QUALITY_BRANCH(contract);
SORBEL_QUALITY_BRANCH(freshness);

// matching.cpp: survivorship, match groups, fuzzy matching, blocking, reconciliation.
SORBEL_QUALITY_BRANCH(survivor);
SORBEL_QUALITY_BRANCH(matchgroup);
SORBEL_QUALITY_BRANCH(link);
SORBEL_QUALITY_BRANCH(dedupe);
SORBEL_QUALITY_BRANCH(match);
SORBEL_QUALITY_BRANCH(block);
SORBEL_QUALITY_BRANCH(reconcile);

// keys.cpp: vector search, geometry checks, surrogate keys, sessions.
SORBEL_QUALITY_BRANCH(vector_search);
SORBEL_QUALITY_BRANCH(geomvalidate);
SORBEL_QUALITY_BRANCH(geomrepair);
SORBEL_QUALITY_BRANCH(geomempty);
SORBEL_QUALITY_BRANCH(surrogatekey);
SORBEL_QUALITY_BRANCH(sessionize);

}  // namespace sorbel::builders::quality
