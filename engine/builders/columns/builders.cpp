#include <vector>

#include "engine/builders/builder_groups.h"
#include "engine/builders/columns/internal.h"

namespace sorbel::builders {

std::span<const BuilderEntry> column_builder_table() {
  // Built once; the dispatch only reads it, so concurrent builds need no lock.
  static const std::vector<BuilderEntry> table = [] {
    std::vector<BuilderEntry> all;
    for (auto part : {geometry_builder_table(), string_builder_table(), numeric_builder_table(),
                      structured_builder_table()})
      all.insert(all.end(), part.begin(), part.end());
    return all;
  }();
  return table;
}

}  // namespace sorbel::builders
