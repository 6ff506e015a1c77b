/*
 * Keeps each backfill as one JSON file in the workspace and moves its slices between states. A new
 * record first claims its id by creating an empty file, then is written under its store lock;
 * later loads parse that file back. Saving and loading take no lock themselves, so a caller that
 * changes a stored record must hold the lock from its load through its save. The slice helpers
 * further down work on a list in memory, and their changes reach disk only when the caller saves
 * the record. Failures come back as error values or, in the listing and owner repair, as a skipped
 * record or false.
 */
#include "engine/incremental/backfill_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "engine/base/files/file_text.h"
#include "engine/base/process/liveness.h"
#include "engine/base/sha256.h"
#include "engine/base/unix_clock.h"
#include "engine/context/workspace/environments.h"
#include "engine/exec/run_records/store_lock.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// A record file is a few kilobytes per hundred slices; anything far beyond is not a record.
constexpr std::size_t kMaxBackfillFileBytes = 256u * 1024 * 1024;

bool plain_file_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The NUL byte needs its own search because the character list is a C string, which ends at its
  // first NUL. An id containing one would be cut short when the path is handed to the operating
  // system, and so name another file.
  return id.find_first_of("/\\:") == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::string refused_id(std::string_view id) {
  return fmt::format("backfill id \"{}\" is not a plain file name", id);
}

// Non-ASCII characters are replaced once, at their lead byte: "Daily é_2" gives "Daily--_2", one
// "-" for the space and one for the two-byte letter. An empty name gives an empty slug.
std::string slug_of(std::string_view name) {
  std::string slug;
  for (unsigned char c : name) {
    if ((c & 0xC0) == 0x80) continue;  // continuation bytes: one "-" per character
    bool keep = (c < 0x80 && (std::isalnum(c) != 0)) || c == '_';
    slug += keep ? static_cast<char>(c) : '-';
  }
  return slug;
}

std::int64_t now_ms() { return static_cast<std::int64_t>(unix_time_ms()); }

// Guards the set below. Ids are never removed from it, so an id stays taken for the life of the
// process even if its record file is deleted.
std::mutex g_backfill_ids_mu;
std::set<std::string> g_backfill_ids;  // ids handed out by this process

bool state_is(const PartitionRun& s, PartitionState st) { return s.state == st; }

}  // namespace

fs::path backfills_dir(const fs::path& workspace) { return workspace / ".sorbel" / "backfills"; }

fs::path backfill_path(const fs::path& workspace, std::string_view id) {
  return backfills_dir(workspace) / (std::string(id) + ".json");
}

std::string backfill_lock_name(std::string_view id) { return fmt::format("backfill-{}", id); }

std::string new_backfill_id(std::string_view name) {
  const std::string slug = slug_of(name);
  std::int64_t ms = now_ms();
  // Held from the lookup to the insert, so that two threads cannot both find the same id free.
  std::lock_guard lock(g_backfill_ids_mu);
  std::string id = fmt::format("bf-{}-{}", slug, ms);
  // Two backfills created in one millisecond would share a file: the later takes the next.
  while (g_backfill_ids.contains(id)) id = fmt::format("bf-{}-{}", slug, ++ms);
  g_backfill_ids.insert(id);
  return id;
}

std::expected<std::string, std::string> reserve_backfill_id(const fs::path& workspace,
                                                            std::string_view name) {
  std::error_code ec;
  fs::create_directories(backfills_dir(workspace), ec);
  if (ec) return std::unexpected(ec.message());
  // Each attempt gets an id this process has not tried, since new_backfill_id remembers what it
  // handed out. If ms 500 is taken on disk and the clock still reads 500, the next attempt tries
  // 501. The bound keeps the loop finite.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string id = new_backfill_id(name);
    const fs::path p = backfill_path(workspace, id);
    // O_EXCL makes the existence check and the creation one atomic step, which is what settles a
    // race between processes.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return id;
    }
    // Only an existing file is worth another attempt; other errors, such as a missing permission,
    // would just repeat.
    if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
    // Another process holds that millisecond's id: new_backfill_id moves on.
  }
  return std::unexpected(std::string("no free backfill id"));
}

std::expected<void, std::string> store_new_backfill(const fs::path& workspace, Backfill& backfill,
                                                    std::string_view name) {
  auto id = reserve_backfill_id(workspace, name);
  if (!id) return std::unexpected(id.error());
  backfill.id = *id;
  return save_new_backfill(workspace, backfill);
}

// Changes the caller's record too: pipelinePath stays rewritten even when the save fails. If no
// absolute path can be formed, the path is kept as given.
std::expected<void, std::string> save_new_backfill(const fs::path& workspace, Backfill& backfill) {
  // Removal errors are dropped so that the caller sees the error that made the save fail.
  auto remove_reserved = [&] {
    std::error_code ec;
    fs::remove(backfill_path(workspace, backfill.id), ec);
  };
  if (!backfill.pipelinePath.empty()) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(backfill.pipelinePath, ec);
    if (!ec) backfill.pipelinePath = absolute.lexically_normal().string();
  }
  // Readers of the store take this lock before they load a record to change it: one that came
  // between the reservation and this save would find the empty reserved file.
  auto lock = acquire_store_lock(workspace, backfill_lock_name(backfill.id));
  if (!lock) {
    remove_reserved();
    return std::unexpected(lock.error().message());
  }
  if (auto saved = save_backfill(workspace, backfill); !saved) {
    remove_reserved();
    return std::unexpected(saved.error());
  }
  return {};
}

// Takes no lock. The result is a snapshot that another process may already have changed, so reload
// under the lock before modifying.
std::expected<Backfill, std::string> load_backfill(const fs::path& workspace, std::string_view id) {
  if (!plain_file_name(id)) return std::unexpected(refused_id(id));
  const fs::path p = backfill_path(workspace, id);
  auto text = read_utf8_text_file(p, kMaxBackfillFileBytes);
  if (!text) return std::unexpected(fmt::format("{}: {}", p.string(), text.error().reason));
  auto record = backfill_from_json(*text);
  if (!record) return std::unexpected(fmt::format("{}: {}", p.string(), record.error()));
  return record;
}

std::expected<void, std::string> save_backfill(const fs::path& workspace, const Backfill& backfill) {
  if (!plain_file_name(backfill.id)) return std::unexpected(refused_id(backfill.id));
  std::error_code ec;
  const fs::path dir = backfills_dir(workspace);
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  const std::string text = backfill_to_json_pretty(backfill);
  // The temporary file sits in the same folder as the record, so the rename stays within one file
  // system. Its name depends on the id alone, so two unlocked saves of one record would write to
  // the same temporary file.
  auto written = replace_file_contents(dir / fmt::format(".{}.tmp", backfill.id),
                                       backfill_path(workspace, backfill.id), text, false);
  if (!written) return std::unexpected(written.error().code.message());
  return {};
}

std::vector<Backfill> list_backfills(const fs::path& workspace) {
  std::vector<Backfill> out;
  std::error_code ec;
  fs::directory_iterator it(backfills_dir(workspace), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // Also passes over the ".<id>.tmp" files of saves in progress, whose extension is ".tmp".
    if (p.extension() != ".json") continue;
    auto text = read_utf8_text_file(p, kMaxBackfillFileBytes);
    if (!text) continue;
    auto record = backfill_from_json(*text);
    if (!record) continue;
    out.push_back(std::move(*record));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Backfill& a, const Backfill& b) { return a.createdAt > b.createdAt; });
  return out;
}

// The caller's copy serves only for a cheap check without the lock; the decision that counts is
// made on the reloaded record. A record without a pid counts as having no living owner.
bool reconcile_backfill_owner(const fs::path& workspace, const Backfill& backfill,
                              const ProcessAliveTest& alive) {
  if (backfill.pid && alive(*backfill.pid)) return false;
  const auto running = [](const PartitionRun& s) { return s.state == PartitionState::Running; };
  if (std::none_of(backfill.partitions.begin(), backfill.partitions.end(), running)) return false;
  auto lock = acquire_store_lock(workspace, backfill_lock_name(backfill.id));
  if (!lock) return false;
  auto fresh = load_backfill(workspace, backfill.id);
  if (!fresh) return false;
  bool changed = false;
  // Asked again because a new owner may have taken the record between the caller's load and the
  // lock; its running slices must then be left alone.
  if (!(fresh->pid && alive(*fresh->pid))) {
    for (auto& s : fresh->partitions) {
      if (s.state != PartitionState::Running) continue;
      s.state = PartitionState::Interrupted;
      changed = true;
    }
    if (changed) fresh->pid.reset();
  }
  auto saved = save_backfill(workspace, *fresh);
  return changed && saved.has_value();
}

std::expected<Backfill, std::string> load_backfill_reconciled(const fs::path& workspace,
                                                              std::string_view id) {
  auto first = load_backfill(workspace, id);
  if (!first) return first;
  // False also covers a repair that could not lock or save, so the returned record may still show
  // running slices of a dead owner.
  if (!reconcile_backfill_owner(workspace, *first, process_is_alive)) return first;
  return load_backfill(workspace, id);
}

// A `key` that matches no slice, or one in another state, changes nothing and gives 0.
std::uint64_t retry_failed_partitions(std::vector<PartitionRun>& slices,
                                      const std::optional<std::string>& key) {
  std::uint64_t n = 0;
  for (auto& s : slices) {
    if (key && *key != s.key) continue;
    if (!state_is(s, PartitionState::Failed) && !state_is(s, PartitionState::Interrupted)) continue;
    s.state = PartitionState::Requested;
    s.error.reset();
    ++n;
  }
  return n;
}

// Running and succeeded slices are left as they are. A cancelled slice keeps the error it had.
std::uint64_t cancel_pending_partitions(std::vector<PartitionRun>& slices) {
  std::uint64_t n = 0;
  for (auto& s : slices) {
    if (s.state != PartitionState::Requested && s.state != PartitionState::Failed &&
        s.state != PartitionState::Interrupted) {
      continue;
    }
    s.state = PartitionState::Cancelled;
    ++n;
  }
  return n;
}

std::map<std::string, std::uint64_t> count_partition_states(const std::vector<PartitionRun>& slices) {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& s : slices) ++counts[partition_state_name(s.state)];
  return counts;
}

std::string partition_state_summary(const std::vector<PartitionRun>& slices) {
  std::string out;
  for (const auto& [state, n] : count_partition_states(slices)) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", n, state);
  }
  return out;
}

bool any_partition_failed(const std::vector<PartitionRun>& slices) {
  return std::any_of(slices.begin(), slices.end(),
                     [](const PartitionRun& s) { return s.state == PartitionState::Failed; });
}

// Running slices do not count against it, so true does not mean that work has ended. An empty list
// is settled.
bool all_partitions_settled(const std::vector<PartitionRun>& slices) {
  return std::none_of(slices.begin(), slices.end(), [](const PartitionRun& s) {
    return s.state == PartitionState::Requested || s.state == PartitionState::Failed ||
           s.state == PartitionState::Interrupted;
  });
}

// A `requires_` key that matches no slice in the list keeps the slice from ever being runnable.
// Chained slices therefore become runnable one after another, as each predecessor succeeds.
bool slice_is_runnable(const PartitionRun& slice, const std::vector<PartitionRun>& slices) {
  if (slice.state != PartitionState::Requested) return false;
  if (!slice.requires_) return true;
  return std::any_of(slices.begin(), slices.end(), [&](const PartitionRun& other) {
    return other.key == *slice.requires_ && other.state == PartitionState::Succeeded;
  });
}

std::optional<std::string> current_release_id(const fs::path& workspace) {
  std::optional<std::string> release;
  if (auto env = current_environment_name())
    if (auto active = read_active_environment(workspace, *env)) release = *active;
  return release;
}

// The length prefixes keep the part boundaries in the digest: "ab","c" and "a","bc" join to the
// same text but are fed as 2,"ab",1,"c" and 1,"a",2,"bc". An absent part and an empty one give the
// same digest.
std::string digest_key_parts(std::string_view a, std::string_view b,
                             const std::optional<std::string>& c,
                             const std::optional<std::string>& d) {
  std::string fed;
  auto feed = [&](std::string_view part) {
    std::uint64_t n = part.size();
    // Written byte by byte, lowest first, so the digest does not depend on the machine's byte
    // order.
    for (int i = 0; i < 8; ++i) fed += static_cast<char>((n >> (8 * i)) & 0xFF);
    fed += part;
  };
  feed(a);
  feed(b);
  feed(c ? std::string_view(*c) : std::string_view());
  feed(d ? std::string_view(*d) : std::string_view());
  Sha256Digest digest = sha256_digest(fed);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

}  // namespace sorbel
