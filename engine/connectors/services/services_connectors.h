#pragma once
// The SaaS, REST, search, vector-store and key-value connectors live above the run loop; the
// program binds their executors into the loop's table of native kinds once, before its first
// run.

namespace sorbel {

// Binds every executor this family provides. Idempotent and thread-safe.
void register_service_connectors();

}  // namespace sorbel
