#pragma once
// The executors of this connector family (the table formats: Iceberg, its REST catalogs, Delta
// and DuckLake) live above the run loop; the program binds them into the loop's table of native
// kinds once, before its first run.

namespace sorbel {

// Binds every executor this family provides. Idempotent and thread-safe.
void register_lakehouse_connectors();

}  // namespace sorbel
