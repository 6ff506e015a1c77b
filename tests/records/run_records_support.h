#pragma once
// Scratch workspaces, a lock held by a second process (flock(1)), ids of exited processes and
// small run records for the run-record tests.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/records/run_history.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/gone_process.h"

namespace sorbel::run_records_support {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// flock(1) holding an exclusive lock on `path` from another process until this is dropped
// or kill_holder() is called. The command it runs does not inherit the lock (-o), so the flock
// process is the only holder.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::string cmd = "exec /usr/bin/flock -o '" + path.string() + "' sh -c 'echo $PPID $$; exec sleep 60'";
    pipe_ = ::popen(cmd.c_str(), "r");
    if (pipe_ && std::fscanf(pipe_, "%d %d", &holder_, &child_) != 2) holder_ = child_ = -1;
  }
  ~LockHolder() {
    kill_holder();
    if (child_ > 0) ::kill(child_, SIGKILL);
    if (pipe_) ::pclose(pipe_);
  }
  bool holding() const { return holder_ > 0; }
  // Kills the holding process outright, as a crash would.
  void kill_holder() {
    if (holder_ > 0) ::kill(holder_, SIGKILL);
    if (pipe_) {
      ::pclose(pipe_);
      pipe_ = nullptr;
    }
    holder_ = -1;
  }

 private:
  std::FILE* pipe_ = nullptr;
  int holder_ = -1;
  int child_ = -1;
};

// The id of a process that has exited and been reaped.
inline std::uint32_t exited_pid() { return testing_support::gone_process_id(); }

inline RunRecord record_at(std::string at, std::string status = "ok") {
  RunRecord r;
  r.at = std::move(at);
  r.status = std::move(status);
  r.trigger = "manual";
  return r;
}

class Workspace : public testing::Test {
 protected:
  fs::path ws() const { return dir_.path(); }
  ScratchDir dir_;
};

}  // namespace sorbel::run_records_support
