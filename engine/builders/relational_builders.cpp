/*
 * Supplies an empty builder table, so it contributes no entries.
 */
#include "engine/builders/builder_groups.h"

namespace sorbel::builders {

std::span<const BuilderEntry> relational_builder_table() { return {}; }

}  // namespace sorbel::builders
