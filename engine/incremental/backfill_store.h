#pragma once
// The backfill store: one record file per backfill under <workspace>/.sorbel/backfills, and the
// operations on slice states that the backfill, sequence and source commands share. Every
// change of a stored record is a read-modify-write under the store lock "backfill-<id>".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/forms/operational_forms.h"

namespace sorbel {

// <workspace>/.sorbel/backfills
std::filesystem::path backfills_dir(const std::filesystem::path& workspace);
// <workspace>/.sorbel/backfills/<id>.json
std::filesystem::path backfill_path(const std::filesystem::path& workspace, std::string_view id);

// The name of the store lock that guards one record: "backfill-<id>".
std::string backfill_lock_name(std::string_view id);

// "bf-{slug}-{unix ms}": ASCII letters, digits and "_" of `name` stay, every other character
// (a multi-byte one counting once) becomes "-". Ids made by this process never repeat: a second
// id in the same millisecond takes the next free millisecond.
std::string new_backfill_id(std::string_view name);

// A new id for `name` whose record file does not exist yet, reserved by creating the file
// exclusively (empty) so that no other process can be handed the same id; the first save
// replaces it. Error: the operating system's text.
std::expected<std::string, std::string> reserve_backfill_id(const std::filesystem::path& workspace,
                                                            std::string_view name);

// Gives `backfill` a new id reserved for `name` (reserve_backfill_id) and saves it with
// save_new_backfill. The id is claimed on disk before the record is written, so that two creates
// in one millisecond (in this process or another) never share a record file. Errors: the texts
// of reserve_backfill_id and save_new_backfill.
std::expected<void, std::string> store_new_backfill(const std::filesystem::path& workspace,
                                                    Backfill& backfill, std::string_view name);

// The first save of a record whose id was reserved: its `pipelinePath` is made absolute (against
// the current folder, where the creating command read the pipeline), so that a retry or resume
// started from another folder reads the same pipeline, and the record is written under its store
// lock, as every later change is. When the save fails the reserved file is removed again.
// Errors: the store lock's text, or save_backfill's.
std::expected<void, std::string> save_new_backfill(const std::filesystem::path& workspace, Backfill& backfill);

// Errors: "{path}: {reason}"; an id that is no plain file name is refused before anything is
// read ("backfill id {id} is not a plain file name").
std::expected<Backfill, std::string> load_backfill(const std::filesystem::path& workspace,
                                                   std::string_view id);
// Replaces the record file of backfill.id through ".<id>.tmp" and a rename. Errors carry no
// path: the operating system's text (or the refusal of an unusable id).
std::expected<void, std::string> save_backfill(const std::filesystem::path& workspace,
                                               const Backfill& backfill);
// Every readable record, newest `createdAt` first (a stable sort). Never fails.
std::vector<Backfill> list_backfills(const std::filesystem::path& workspace);

using ProcessAliveTest = std::function<bool(std::uint32_t)>;

// When the owner is gone and slices are still running: under the store lock, on the reloaded
// record, the running slices become interrupted and the owner is cleared. True when slices were
// interrupted and the record was saved. Never reports errors.
bool reconcile_backfill_owner(const std::filesystem::path& workspace, const Backfill& backfill,
                              const ProcessAliveTest& alive);
// load_backfill, then reconcile_backfill_owner with process_is_alive, then load again when
// that repaired the record.
std::expected<Backfill, std::string> load_backfill_reconciled(
    const std::filesystem::path& workspace, std::string_view id);

// Failed and interrupted slices (only the one with `key` when given) go back to requested with
// their error cleared. Returns how many changed.
std::uint64_t retry_failed_partitions(std::vector<PartitionRun>& slices,
                                      const std::optional<std::string>& key = std::nullopt);
// Requested, failed and interrupted slices become cancelled. Returns how many changed.
std::uint64_t cancel_pending_partitions(std::vector<PartitionRun>& slices);
// State word -> count, only states that occur, ordered by the word.
std::map<std::string, std::uint64_t> count_partition_states(const std::vector<PartitionRun>& slices);
// "{n} {state}" per entry of count_partition_states, joined by ", ".
std::string partition_state_summary(const std::vector<PartitionRun>& slices);
// True when a slice failed.
bool any_partition_failed(const std::vector<PartitionRun>& slices);
// True when no slice is requested, failed or interrupted.
bool all_partitions_settled(const std::vector<PartitionRun>& slices);

// Whether the slice may be claimed: requested, and its `requires` (when any) names a slice of
// `slices` that succeeded.
bool slice_is_runnable(const PartitionRun& slice, const std::vector<PartitionRun>& slices);

// The release the workspace has active in the process's environment (SORBEL_ENVIRONMENT, else
// "default"); none when nothing is active there or the environment name is invalid. Backfills record it and digest it into
// their slices' occurrences, so that a new release never takes over an older one's results.
std::optional<std::string> current_release_id(const std::filesystem::path& workspace);

// The key digest that gives a slice its `occurrence`: SHA-256 over the four parts, each fed as
// its byte length (64-bit little-endian) then its bytes; an absent part counts as empty. The
// first 16 bytes as 32 lower-case hex digits.
std::string digest_key_parts(std::string_view a, std::string_view b,
                             const std::optional<std::string>& c,
                             const std::optional<std::string>& d);

}  // namespace sorbel
