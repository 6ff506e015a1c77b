// The fuzz program holds the one bridge its grammars reach, RE2 for parameter patterns,
// compiled in and sanitized with the rest, instead of loading modules from beside the program:
// the patterns are fuzzed through the same table the programs load.

#include <fmt/format.h>

#include "engine/base/bridge_module.h"

extern "C" const void* sorbel_bridge_re2();

namespace sorbel {

Result<const void*> load_bridge(std::string_view name) {
  if (name == "re2") return sorbel_bridge_re2();
  return std::unexpected(
      EngineError::other(fmt::format("{} support could not be loaded: not in the fuzz program", name)));
}

}  // namespace sorbel
