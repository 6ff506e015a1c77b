#pragma once
// Which rows of a legacy mapper (tMap) reach one of its output tables. An ordinary output takes
// the joined rows that pass its filter; a reject output catches other rows: those no ordinary
// output took (an output reject), the main rows an inner-join lookup found no match for (an
// inner-join reject), or the rows whose expressions failed (an error reject).

#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/import/job/model.h"

namespace sorbel {

struct MapperOutputRouting {
  // The SQL condition the output's rows meet, or none for every joined row.
  std::optional<std::string> filter;
  // The output reads the inner-join lookups as left joins: it takes main rows without a match.
  bool innerLookupsAsLeft = false;
};

// The routing of output table `table` of `mapper`:
// - an ordinary output: its own filter (mapper_output_filter);
// - an output reject: the rows for which no ordinary output's filter holds (none at all when an
//   ordinary output has no filter), and its own filter;
// - an inner-join reject: the main rows for which some inner-join lookup found no match (its
//   first key column is NULL after a left join), and its own filter; with the output reject's
//   rows too when the table is both;
// - an error reject: the rows whose expressions fail (mapper_row_failures), with a finding that
//   failures other than conversions (a method called on a missing value) are not told apart;
//   no rows when the mapper dies on its errors.
// Every other output leaves the failing rows out, and no output takes the main rows its input
// filter keeps out. What cannot be told (a filter of another output that does not translate, an
// inner-join lookup without keys) gives the output no rows and a finding, never every row.
MapperOutputRouting mapper_output_routing(const TalendComponent& mapper, const MapperOutputTable& table,
                                          std::vector<ImportIssue>& issues, std::string_view job_name = {});

// The routing applied to the properties of the mapper's node for that table: "filter" set or
// removed, and the inner lookups of "lookups" made left joins when the routing asks for it.
void apply_mapper_output_routing(const MapperOutputRouting& routing, Json& props);

}  // namespace sorbel
