#include "engine/builders/builder_groups.h"

namespace sorbel::builders {

std::span<const BuilderEntry> source_builder_table() { return {}; }

}  // namespace sorbel::builders
