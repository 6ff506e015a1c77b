#include "engine/base/process/liveness.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace sorbel {

bool process_is_alive(std::uint32_t pid) {
  if (pid == static_cast<std::uint32_t>(::getpid())) return true;
  // kill(0, ...) signals our own group and a negative pid a whole group: neither asks about
  // the one process the id names.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace sorbel
