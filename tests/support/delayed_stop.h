#pragma once
// A stop that arrives while a stand-in program runs: for tests of waits that must end at once
// when the run's cancel flag is set.

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace sorbel::testing_util {

// The stand-in: a /bin/sh script at `path` that writes its process id to `pid_file` and then
// becomes a 30-second sleep, so that only a kill ends it in time.
inline std::filesystem::path write_sleeping_stand_in(const std::filesystem::path& path,
                                                     const std::filesystem::path& pid_file) {
  std::ofstream(path) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 30\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The process id the stand-in wrote, or 0 when it wrote none.
inline pid_t stand_in_pid(const std::filesystem::path& pid_file) {
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Whether the process is gone for good: reaped, so not even a zombie is left.
inline bool process_reaped(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Sets `flag` from another thread once `pid_file` holds a process id and a further moment has
// passed (or after 5 s when it never does), so the flag is seen while the stand-in runs.
class DelayedStop {
 public:
  DelayedStop(std::atomic<bool>& flag, std::filesystem::path pid_file)
      : thread_([&flag, pid_file = std::move(pid_file)] {
          for (int i = 0; i < 500 && stand_in_pid(pid_file) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          flag.store(true);
        }) {}
  ~DelayedStop() { thread_.join(); }
  DelayedStop(const DelayedStop&) = delete;
  DelayedStop& operator=(const DelayedStop&) = delete;

 private:
  std::thread thread_;
};

}  // namespace sorbel::testing_util
