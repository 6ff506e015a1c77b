#pragma once
// The changed-files source (src.changed): probes one object (HTTP HEAD, S3 HEAD, SFTP stat) or
// lists an S3 prefix or SFTP directory, fingerprints each object's metadata and emits a row
// only for what is new or changed since the last successful run. Nothing is downloaded. The
// remembered fingerprints travel back as a StatePiece, so only a run that succeeds as a whole
// moves them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/context/s3/signing.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"
#include "engine/exec/run_types.h"
#include "engine/state/state_piece.h"

namespace sorbel {

struct ChangedSourceSettings {
  std::string node;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> suffix;
  std::optional<std::string> user, password, privateKey, keyPassphrase, hostFingerprint;
  std::optional<S3ClientConfig> s3;
  std::uint64_t maxEntries = 1000;
  bool listing = false;
  bool trackState = true;
};

// One candidate object.
struct ChangedEntry {
  std::optional<std::int64_t> size;
  std::string uri;
  std::string name;
  std::string fingerprint;
  std::optional<std::string> modified_at;
  std::optional<std::string> etag;
};

// "etag={} mtime={} size={}" from the parts that are there (blank texts count as absent), or
// "unknown-{pid}-{n}" with a process-wide counter when none is: an object without any usable
// signal never matches a remembered fingerprint, so it is offered on every run.
std::string change_fingerprint(const std::optional<std::string>& etag,
                               const std::optional<std::string>& modified_at,
                               const std::optional<std::int64_t>& size);

// The settings as the plan stores them (changed_source_settings).
Result<ChangedSourceSettings> read_changed_source_settings(const Json& settings);

// Runs the stage: lands the rows in the table named by the node id, appends one artifact record
// per candidate, pushes the state piece when there is a state path, and returns the summary
// ("\x01unchanged\x01" first when no row was emitted).
Result<std::string> run_changed_source(const EngineContext& ctx, const std::string& database,
                                       const ChangedSourceSettings& settings,
                                       const std::optional<std::string>& pipeline_name,
                                       PendingState& pending, std::vector<ArtifactRef>& artifacts);

// The native-table entry: reads the settings and calls run_changed_source.
Result<std::string> run_changed_source_stage(const NativeCall& call);

}  // namespace sorbel
