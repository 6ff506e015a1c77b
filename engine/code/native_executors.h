#pragma once
// Every native executor of the engine, bound in one call: the code runtimes and each connector
// family. Every program that runs pipelines calls this one function at start, so a family
// added later is bound in all of them or in none.

namespace sorbel {

// Binds the executors of this area and of every connector family below it. Idempotent and
// thread-safe, as each family's own register function is.
void register_native_executors();

}  // namespace sorbel
