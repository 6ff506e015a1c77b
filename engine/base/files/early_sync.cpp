/*
 * Runs a background thread that wakes at a fixed interval, walks the given roots and pushes
 * changed file data to disk ahead of the caller's final sync. The loop holds the mutex only while
 * it waits and while it adds to the counter, so stop() and syncs() are not held up by disk work.
 * The map of sizes and times needs no lock, since only the loop's thread touches it.
 */
#include "engine/base/files/early_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/base/unique_fd.h"

namespace sorbel {

namespace {

// Files looked at in one round below a folder: a write of many thousand files is synced by its
// last sync alone past them.
constexpr std::size_t kFilesPerRound = 4096;

}  // namespace

EarlySync::EarlySync(std::vector<std::filesystem::path> files, std::chrono::milliseconds every)
    : roots_(std::move(files)), every_(every) {
  if (!roots_.empty()) thread_ = std::thread([this] { loop(); });
}

EarlySync::~EarlySync() { stop(); }

// May be called again, as the destructor does after an explicit stop: the joined thread is no
// longer joinable.
void EarlySync::stop() noexcept {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t EarlySync::syncs() const {
  std::lock_guard lock(mu_);
  return syncs_;
}

bool EarlySync::sync_if_changed(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  // Taken before the sync, so data written while it runs shows up as a change in the next round.
  const Seen now{static_cast<std::int64_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  auto [it, added] = seen_.try_emplace(file.string(), now);
  if (!added) {
    if (it->second.size == now.size && it->second.mtime_ns == now.mtime_ns) return false;
    it->second = now;
  }
  return ::fdatasync(fd.get()) == 0;
}

void EarlySync::loop() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, every_, [this] { return stopping_; })) {
    lock.unlock();
    std::uint64_t made = 0;
    for (const std::filesystem::path& root : roots_) {
      struct stat st {};
      if (::lstat(root.c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        made += sync_if_changed(root) ? 1 : 0;
        continue;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      std::error_code ec;
      std::size_t looked = 0;
      for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end && looked < kFilesPerRound;
           it.increment(ec)) {
        // is_regular_file follows links, hence the second test.
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        ++looked;
        made += sync_if_changed(it->path()) ? 1 : 0;
      }
    }
    lock.lock();
    syncs_ += made;
  }
}

}  // namespace sorbel
