#pragma once
// The id of a process that has exited and been reaped: a writer provably gone, for the tests of
// what a stopped writer leaves behind.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace sorbel::testing_support {

inline std::uint32_t gone_process_id() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<std::uint32_t>(pid);
}

}  // namespace sorbel::testing_support
