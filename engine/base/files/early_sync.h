#pragma once
// Syncing files another process is still writing, which are synced again once it is done. The
// sync after a write waits for everything written since the file's last sync to reach the disk,
// which on a disk of a virtual machine is the host's own sync: tens of milliseconds for each
// hundred megabytes, after the writer has ended. Synced while the writer goes on, in steps, the
// file leaves that last sync only what was written since the last step. Nothing here replaces
// the last sync, which alone says the whole file is on the disk.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sorbel {

// Every `every`, on a thread of its own, fdatasyncs each of `files` that holds something and grew
// or changed since the last look; a folder among them stands for the regular files below it (the
// first few thousand in a round). A file that is missing, a link or nothing else is skipped; no failure stops
// the others or reaches the caller (the last sync, the caller's, reports one). The thread starts
// only for a list that is not empty, and stop() or the destructor stops and joins it, waiting at
// most for the sync under way. Not copyable.
class EarlySync {
 public:
  explicit EarlySync(std::vector<std::filesystem::path> files,
                     std::chrono::milliseconds every = std::chrono::milliseconds(25));
  ~EarlySync();
  EarlySync(const EarlySync&) = delete;
  EarlySync& operator=(const EarlySync&) = delete;

  void stop() noexcept;
  // The syncs made so far: one for each file synced in a round.
  std::uint64_t syncs() const;

 private:
  struct Seen {
    std::int64_t size = -1;
    std::int64_t mtime_ns = -1;
  };
  void loop();
  bool sync_if_changed(const std::filesystem::path& file);

  std::vector<std::filesystem::path> roots_;
  std::unordered_map<std::string, Seen> seen_;  // the loop's own
  std::chrono::milliseconds every_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t syncs_ = 0;
  std::thread thread_;
};

}  // namespace sorbel
