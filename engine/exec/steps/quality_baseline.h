#pragma once
// The data baseline check: profiles its input, compares the metrics its rules name with the
// median of the profiles accepted on earlier runs, and lands one row per comparison. The
// accepted history moves through the run's pending state; the observed profile is written
// whatever the outcome, for inspection and for `baseline accept`.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Settings: node_id, input_relation, columns, group_by, rules, mode, history,
// require_existing_groups. Fails the run (Query) on a violation in mode "gate".
Result<std::string> run_quality_baseline(const NativeCall& call);

}  // namespace sorbel
