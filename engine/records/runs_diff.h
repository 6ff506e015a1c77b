#pragma once
// `runs diff`: two recorded runs compared from their receipts and history records, and the
// comparison's text form.

#include <expected>
#include <filesystem>
#include <string>

#include "engine/records/forms/run_forms.h"

namespace sorbel {

// Loads both receipts (run a first; run b is not read when run a fails), finds each run's
// history record and compares them. The error is the message after the command's prefix:
// "no receipt for {}. ..." when a receipt file does not exist, "{run id}: {reason}" when one
// cannot be read or parsed.
std::expected<Diff, std::string> diff_recorded_runs(const std::filesystem::path& workspace,
                                                    const std::string& run_a,
                                                    const std::string& run_b);

// The comparison as people read it: both runs, the differences grouped under their area
// whenever the area changes, the explanations and what was not compared.
std::string runs_diff_text(const Diff& diff);

}  // namespace sorbel
