#pragma once
// The executors of code, AI and external-component steps live above the run loop; the program
// binds them into the loop's table of native kinds once, before its first run.

namespace sorbel {

// Binds every executor this area provides. Idempotent and thread-safe.
void register_code_runtimes();

}  // namespace sorbel
