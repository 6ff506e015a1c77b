#pragma once
// The file step (ctl.file): copies, moves or deletes one file, or packs it into a zip archive,
// on the machine that runs the pipeline. It reads no rows and creates no relation.

#include <string>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

struct FileOperationSettings {
  std::string op;           // "copy", "move", "delete" or "archive"
  std::string source;       // used as configured (relative to the current folder)
  std::string destination;  // empty for "delete"
  bool overwrite = true;
  bool failOnError = false;
};

// The settings record the compiler wrote (keys op, source, destination, overwrite,
// failOnError); missing keys take the defaults above.
FileOperationSettings file_operation_settings(const Json& settings);

// Performs the operation. Success texts: "nothing to delete at {}", "deleted {}", "archived {}
// bytes to {}", "moved to {}", "moved to {} (across volumes)", "copied {} bytes to {}". A failed
// operation gives Query "ctl.file: {reason}" with failOnError on, and otherwise succeeds with
// "ctl.file: {reason} (continuing, failOnError is off)".
//
// Copies, moves that cross volumes and archives are written to a new file beside the
// destination (O_EXCL, unpredictable name) and renamed onto it once complete, so a failure
// leaves an existing destination as it was; with overwrite off the rename never replaces a
// destination that appeared meanwhile. A destination that is the source itself (the same file,
// by any name), and a destination folder for a source file, are refused before anything is
// touched. A reason names the side at fault: the source ("copy {source}: {why}") or the
// destination ("copy to {destination}: {why}", "zip write {destination}: {why}", "destination
// {destination} is a folder; ...").
Result<std::string> run_file_operation(const FileOperationSettings& settings);

// The executor bound to the kind: run_file_operation of the stage's settings.
Result<std::string> run_ctl_file(const NativeCall& call);

}  // namespace sorbel
