#pragma once
// Test-only stops: with SORBEL_TEST_KILL_AT=<name>:<n> in the environment, the process kills
// itself with SIGKILL (as a kill -9 or a lost machine would stop it) the n-th time it reaches the
// point `name`, counted from 1 per name. The names in use:
//   placing  before each rename that places a written set (file_set_placing)
//   state    before the run records a pending batch (1), once it has recorded it, before the first
//            sink writes (2), before it promotes the batch's marks (3)
//   commit   right after a sink committed its rows, before the run records anything of it
// Without the variable (or with another name) nothing happens.

#include <string_view>

namespace sorbel {

void test_fault_point(std::string_view name);

}  // namespace sorbel
