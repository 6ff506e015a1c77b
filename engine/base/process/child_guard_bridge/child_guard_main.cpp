// sorbel-child-guard: kills the process groups of a program's children once that program has
// ended, however it ended. engine/base/process/child_process.cpp starts it with the read end of a pipe as
// standard input and keeps the write end, which no other process holds past its exec. Through it
// come records of two 32-bit integers in the machine's byte order: 1 and a process group to
// watch, or 2 and a group to strike off. When the input ends, the program that started the
// guard has gone, SIGKILL included, and every group still watched gets SIGKILL.
//
// The guard ignores the signals a terminal or a session sends (interrupt, hang-up, terminate):
// they are meant for its starter, and the guard must outlive that one to do its work. It reads
// no environment and opens no file.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

// Reads exactly one record; false at the end of the input or on a read error.
bool read_record(std::array<std::int32_t, 2>& record) {
  char* at = reinterpret_cast<char*>(record.data());
  std::size_t left = sizeof record;
  while (left > 0) {
    const ssize_t n = ::read(STDIN_FILENO, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    ::signal(sig, SIG_IGN);
  std::vector<pid_t> groups;
  std::array<std::int32_t, 2> record{};
  while (read_record(record)) {
    const pid_t group = static_cast<pid_t>(record[1]);
    if (group <= 1) continue;  // never a group number the kill would widen
    if (record[0] == 1) {
      groups.push_back(group);
    } else if (record[0] == 2) {
      if (auto it = std::find(groups.begin(), groups.end(), group); it != groups.end()) groups.erase(it);
    }
  }
  for (pid_t group : groups) ::kill(-group, SIGKILL);
  return 0;
}
