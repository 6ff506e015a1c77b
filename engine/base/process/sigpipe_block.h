#pragma once
// SIGPIPE held back on the calling thread for the life of the object, so that writing to a pipe
// or socket whose reader has gone fails with EPIPE instead of ending the process. A SIGPIPE raised
// meanwhile is taken off before the thread's mask is restored; a thread that had the signal
// blocked already keeps it blocked and pending as it was.

#include <pthread.h>
#include <signal.h>

namespace sorbel {

class SigpipeBlock {
 public:
  SigpipeBlock() {
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (::sigismember(&previous_, SIGPIPE)) return;
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_UNBLOCK, &pipe_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

}  // namespace sorbel
