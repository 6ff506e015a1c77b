#pragma once
// Test-only stops at named steps, so that a test can kill a run at an exact point of a write
// (as a kill -9 or a lost machine would) instead of after a guessed delay.

#include <filesystem>
#include <string_view>

namespace sorbel {

// With SORBEL_TEST_KILL_AT="{name}:{n}" in the environment, the n-th call (counted from 1, per
// name, in this process) raises SIGKILL. Any other value, or none, makes every call do nothing.
// Names in use: "placing" (before each rename that places a written set), "lake-commit" (before
// a Delta or Iceberg table's commit file is published), "staging-table" (once a MySQL or MariaDB
// sink has made its staging table), "state" (before the run records a pending batch (1), once it
// has recorded it, before the first sink writes (2), before it promotes the batch's marks (3)),
// "commit" (right after a sink committed its rows, before the run records anything of it),
// "lake-commit" (also each commit of a DuckLake table or maintenance, and an Iceberg REST commit,
// after the files are written and before the catalog or the metadata changes), "run-folder" (once
// a run's private folder is made, before its owner record is written).
// With SORBEL_TEST_HOLD_AT="{name}:{n}:{file}", the n-th call instead writes "{file}.held" (the
// process id in it) and waits until {file} exists (at most two minutes), so that another process
// can act between two steps of this one.
void test_fault_point(std::string_view name);

// With SORBEL_TEST_REMOVE_AT="{name}:{n}", the n-th call (as test_fault_point counts) removes
// `folder` with everything in it, as someone cleaning the temporary folder under a run would.
// Names in use: "stage" (the run's private folder, before each stage a run walks).
void test_removal_point(std::string_view name, const std::filesystem::path& folder);

}  // namespace sorbel
