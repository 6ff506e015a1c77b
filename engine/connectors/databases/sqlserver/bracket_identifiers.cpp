/*
 * Builds a MERGE's update assignments, quoting each name once for both sides: columns id and name
 * with key id leave only name's assignment.
 */
#include "engine/connectors/databases/sqlserver/bracket_identifiers.h"

namespace sorbel {

std::vector<std::string> merge_update_assignments_bracket(const std::vector<std::string>& columns,
                                                          const std::set<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& c : columns) {
    if (keys.contains(c)) continue;
    std::string q = quote_ident_bracket(c);
    out.push_back("t." + q + " = s." + q);
  }
  return out;
}

}  // namespace sorbel
