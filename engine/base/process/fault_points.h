#pragma once
// Test-only stops at named points of a write, so that a test can stop a process, or hold it, at
// an exact step instead of after a guessed delay. Two variables of the environment, read once per
// process:
//   SORBEL_TEST_KILL_AT=<point>:<n>          the process kills itself with SIGKILL (as a kill -9
//                                            or a lost machine would stop it) right before it
//                                            reaches <point> for the n-th time (counted from 1);
//   SORBEL_TEST_HOLD_AT=<point>:<n>:<file>   at the n-th time, the process makes "<file>.held"
//                                            and waits until <file> exists (at most two minutes),
//                                            then goes on, so that another process can act
//                                            between two steps of this one.
// Points: "placing" (each rename that places a written set), "commit" (each commit of a
// lakehouse table or a DuckLake maintenance, after its files are written and before the catalog
// or the table's metadata is changed).
// Without the variables a point costs one comparison.

#include <string_view>

namespace sorbel {

void test_fault_point(std::string_view point);

}  // namespace sorbel
