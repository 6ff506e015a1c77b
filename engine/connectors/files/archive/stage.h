#pragma once
// The archive extraction stage (xf.archive.extract): every upstream row names an archive; its
// members land at the destination and the stage's relation lists them, one row per member.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Reads the upstream rows (the secret setup SQL in front), builds every archive item before
// opening any, extracts them in order (cancel checked before each), applies onError ("skip"
// passes over an archive whose error is not Config, naming it on standard error), and lands
// the member rows in the relation. Summary: "archive.extract: {} member(s) from {} archive(s)
// to {}" with " ({} archive(s) skipped)" when any was; the unchanged marker in front when no
// member landed but some archive was listed.
// Errors: Query "no '{}' to read on an upstream row. Set the URI column to whichever column
// names the artifact.", the errors of extract_archive and DuckDB, Cancelled.
Result<std::string> run_archive_extract(const NativeCall& call);

}  // namespace sorbel
