// The readers' own name for extension loading, kept apart so that files of this folder can
// say extension_load_sql without seeing the run-wide declaration.
#include "engine/exec/session_preamble.h"
#include "engine/readers/readers_internal.h"

namespace sorbel::readers_detail {

std::string policy_extension_load_sql(std::string_view name, bool community) {
  return ::sorbel::extension_load_sql(name, community);
}

}  // namespace sorbel::readers_detail
