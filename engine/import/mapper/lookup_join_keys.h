#pragma once
// The join keys of a mapper's lookups. A mapper's first input table is its main flow and every
// further one a lookup, whose entries pair a lookup column with the Java expression over the
// other inputs that must match it.

#include <cstddef>
#include <string>
#include <vector>

#include "engine/import/job/model.h"

namespace sorbel {

// A key the job declares numeric (the lookup column's legacy type) is compared as that type on
// both sides: TRY_CAST((expression) AS T) = TRY_CAST(lookup_i."column" AS T). Other keys are
// compared as read.
struct LookupJoinKey {
  std::string leftKey;   // the translated expressions joined with ","; empty when any failed
  // The lookup's columns (or their casts) joined with ","; under the lookup table's own filter
  // (mapper_input_filter) each is CASE WHEN <filter> THEN <column> END, so that a lookup row the
  // filter keeps out matches nothing.
  std::string rightKey;
  std::size_t position = 0;  // among all input tables, the main table being 0
  bool innerJoin = false;
  std::vector<std::string> untranslated;  // the trimmed expressions that did not translate
  // The key columns (or their casts) over the lookup's own rows, unqualified: what one key of
  // the lookup is, for keeping one row of each.
  std::vector<std::string> lookupColumns;
  // A lookup without key entries: the job pairs every main row with every lookup row, so the
  // keys are empty and the join is a cross join (rightKey, under a filter, is then that filter's
  // CASE WHEN <filter> THEN TRUE END).
  bool cross = false;
};

// One key per input table after the first, in table order: a table without entries gives a
// cross key. Row names in the expressions are read as the mapper's ports: the first input
// table as "main", the i-th further one as "lookup_i".
std::vector<LookupJoinKey> lookup_join_keys(const TalendComponent& mapper,
                                            const std::vector<MapperInputTable>& input_tables);

}  // namespace sorbel
