#pragma once
// The functions our `duckdb` program adds to every connection it opens: stand-ins for what
// DuckDB extensions give where those cannot be loaded (docs/architecture.md, the extension
// layers). Their names begin with "sorbel_" so they never meet an extension's own.

#include "engine/base/duckdb_capi.h"

namespace sorbel {

// Registers every function; false when DuckDB refused one (the others are still registered).
bool register_sorbel_functions(duckdb_connection connection);

}  // namespace sorbel
