#pragma once
// Where a sequence stands: the pipeline's `sequence` block is read, its collection listed, each
// object's name read as a delta's or a full snapshot's key (or refused), the effective baseline
// and epoch found from the snapshots already applied, the chain walked from there, and the
// chain compared with the sequence ledgers of the workspace. Nothing is written.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/incremental/sequence_def.h"
#include "engine/incremental/sequences.h"

namespace sorbel {

enum class SequenceState { Complete, WaitingForNext, Blocked };
// "complete", "waiting_for_next", "blocked".
const char* sequence_state_name(SequenceState state);

enum class SequenceBlockReason { SequenceGap, PredecessorFailed };
// "sequence_gap", "predecessor_failed".
const char* sequence_block_reason_name(SequenceBlockReason reason);

enum class SequenceRefusalCode { PatternMismatch, InvalidDate, InvalidInteger, DuplicateSequenceKey };
// "pattern_mismatch", "invalid_date", "invalid_integer", "duplicate_sequence_key".
const char* sequence_refusal_code_name(SequenceRefusalCode code);

// An object of the collection that produced no key.
struct SequenceRefusal {
  SequenceRefusalCode code = SequenceRefusalCode::PatternMismatch;
  std::string uri, expectedPattern, detail;
};

struct SequenceObject {
  std::string key, uri;
};

struct SequenceStatus {
  std::string pipelinePath;  // as given
  std::string pipeline;      // its name for backfills
  SequenceDef def;           // as declared
  SequenceState state = SequenceState::Complete;
  std::optional<std::string> position;      // the last link applied without a gap before it
  std::optional<std::string> expected;      // the link after it (not complete)
  bool observed = false;                    // waiting: the expected link is published
  std::optional<std::string> nextObserved;  // blocked: the next published link after a hole
  std::optional<SequenceBlockReason> reason;  // blocked
  // Effective: the newest applied full snapshot replaces the declared baseline and epoch.
  std::optional<std::string> baseline, epoch;
  std::vector<SequenceLink> links;
  std::vector<SequenceRefusal> refusals;
  std::vector<SequenceObject> snapshots;  // every published full snapshot, in key order
  // The oldest published snapshot past the baseline that has not succeeded: planned ahead of
  // the deltas it replaces.
  std::optional<SequenceObject> candidate;
};

// Reads the pipeline file (at most 64 MiB of UTF-8) and works out its sequence's status.
// Errors, in the order they are checked: "{path}: {reason}" (unreadable, not JSON), "{path}
// declares no `sequence`, so its objects are independent rather than a chain. That is the
// ordinary case and needs nothing here.", the block's errors (read_sequence_def), "the sequence
// declares no `uri`, so there is no collection to list", the listing's errors, the patterns'
// errors (delta, then snapshot) and the chain's.
std::expected<SequenceStatus, std::string> read_sequence_status(const std::filesystem::path& workspace,
                                                                const std::string& pipeline_path);

// The status as one JSON document indented by two spaces, with a line break.
std::string sequence_status_json(const SequenceStatus& status);
// The status as aligned "label: value" lines, the holes, and the refused objects with the
// expected pattern.
std::string sequence_status_text(const SequenceStatus& status);

// Whether a scheduled check should fail on this status: an object produced no key, or the chain
// is blocked and the sequence requires continuity.
bool sequence_status_fails(const SequenceStatus& status);

}  // namespace sorbel
