#pragma once
// The artifact copy stage (xf.artifact.copy): lands the artifacts its upstream rows name (one
// URI per row) at an s3:// prefix or in a local folder, one row per upstream row describing the
// landed copy, and an "input" and an "output" artifact record per row.

#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The source's own name: the URI's last piece split at "/" and "\" (one empty piece at the very
// end skipped, so ".../dir/" gives "dir"); "artifact" when that piece is empty.
std::string artifact_source_name(std::string_view uri);

// The name under the destination for naming "path": the URI after "://" without its first
// segment (host or bucket), "\" as "/", leading "/" removed and a drive letter ("C:") dropped.
std::string artifact_path_name(std::string_view uri);

// The executor. Summary: "artifact.copy: {n} copied ({bytes}), {m} already there, to
// {destination}", with the unchanged marker in front when rows came in and none was copied.
// The first failing row stops the stage (Query texts beginning "artifact.copy: ", or the errors
// of the copy services unchanged); Cancelled when the run's cancel flag is seen between rows.
Result<std::string> run_artifact_copy(const NativeCall& call);

}  // namespace sorbel
