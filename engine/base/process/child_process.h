#pragma once
// Child processes: the one place that starts a program, feeds it, collects what it prints and
// makes sure it never outlives its caller.
//
// The child gets:
// - its standard streams as asked (the null device, this process's own, or pipes to us);
// - every other descriptor of this process closed at exec, as long as that descriptor was
//   opened close-on-exec (every descriptor the engine opens is);
// - default dispositions for signals this process handles and for SIGPIPE, and an empty mask;
// - this process's environment without the engine's secrets, plus what the caller hands it by
//   name (engine/base/process/child_environment.h);
// - optionally its own process group, so that killing it also kills what it started;
// - a parent-death signal: the kernel sends it SIGKILL when the thread that started it ends.
//   That thread is the caller of run_child, which returns only after the child is reaped, so
//   the signal fires only when this whole process dies, even by SIGKILL. A caller must never
//   start a child on a thread that may end before the child does.
// - with its own process group, a watch over that group that outlives this process: the signal
//   above reaches only the child itself, never what the child started (a shell's `sleep 100 &`).
//   So each such group is registered, before the child may run its program, with the child guard,
//   a small program of ours (lib/sorbel/sorbel-child-guard) that this process starts once (at
//   the first such child, or earlier through start_child_guard) and
//   that holds the read end of a pipe whose write end only this process holds. When this process
//   ends in any way, SIGKILL included, the kernel closes that end; the guard reads the end of its
//   input and kills every group still registered. A group is struck off when its child is reaped
//   (a process the child left behind in its group after exiting by itself is then on its own, as
//   without the guard). A child that leaves its group (setsid, setpgid) escapes the watch. Where
//   the guard program is missing, children run without it, as said once on standard error.
//
// Thread safety: run_child may be called from several threads at once; each call owns its
// child. Between fork and exec the child makes only async-signal-safe calls.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/unique_fd.h"

namespace sorbel {

// Where the child's standard input comes from.
enum class ChildInput {
  Null,     // the null device: the child sees an empty input
  Inherit,  // this process's standard input
  Text,     // ChildSpec::input_text, then end of input
  // A pipe whose write end ChildWatch::on_input_pipe receives: the caller writes the input as it
  // comes (from a thread of its own: the call serves the child meanwhile) and closes it at the end.
  Pipe,
};

// Where a standard output stream of the child goes.
enum class ChildOutput {
  Null,      // the null device
  Inherit,   // this process's own stream of the same number
  Capture,   // collected whole into ChildResult::out or ::err
  ToStdout,  // standard error only: the same place as standard output (2>&1)
  Stream,    // standard output only: handed to ChildWatch::on_stdout piece by piece, not kept
};

struct ChildSpec {
  // A name without '/' is looked up on this process's PATH, as a shell would; anything else
  // is taken as a path. Argument 0 is `program` as written.
  std::filesystem::path program;
  std::vector<std::string> args;  // the arguments after argument 0
  // "NAME=value" entries the child gets on top of this process's environment (which never brings
  // the engine's secrets), each replacing a variable of the same name. What a child needs beyond
  // what this process has, a secret in particular, reaches it only this way.
  std::vector<std::string> env_set;
  // The child gets env_set alone, nothing of this process's environment.
  bool clear_env = false;
  std::filesystem::path working_dir;  // empty: this process's
  ChildInput input = ChildInput::Null;
  std::string_view input_text;  // with ChildInput::Text; must outlive the call
  ChildOutput out = ChildOutput::Null;
  ChildOutput err = ChildOutput::Null;
  // With Capture or Stream: once more than this many bytes have come, the child is killed and
  // the run ends as ChildEnd::OutputLimit.
  std::optional<std::size_t> out_limit;
  std::optional<std::size_t> err_limit;
  // The most address space the program may take (RLIMIT_AS, in bytes): past it its allocations
  // fail, so a runaway program fails instead of taking the machine's memory.
  std::optional<std::size_t> memory_limit;
  // The child leads a new process group, and a kill reaches the whole group, also the kill by
  // the child guard when this process dies. Off for a child that shares the terminal with us: a
  // background group reading the terminal would be stopped, and Ctrl-C should reach it as it
  // reaches us; such a child still dies with us, what it starts may not.
  bool own_process_group = true;
};

// How run_child waits. Every field is optional; with none the call waits as long as it takes.
struct ChildWatch {
  // Polled while the child runs; once set, the child is killed and the run ends as Cancelled.
  const std::atomic<bool>* cancel = nullptr;
  // Past it, the child is killed and the run ends as TimedOut.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Called on the calling thread right after the start and then about every `tick` while the
  // child runs, to follow its progress. An exception from it kills and reaps the child and
  // passes on to the caller.
  std::function<void()> on_tick;
  // How often on_tick runs and how long a cancel may go unseen.
  std::chrono::milliseconds tick{20};
  // With on_tick: a descriptor (say an inotify one) whose becoming readable runs on_tick at once
  // rather than at the next tick; on_tick reads it empty. -1: none.
  int wake_fd = -1;
  // With ChildOutput::Capture or Stream on standard output: called on the calling thread with each piece
  // of standard output as it arrives (pieces split anywhere, also inside a line or a UTF-8
  // sequence), for a caller that follows the child's messages while it runs. The cancel flag
  // and the deadline are checked between two pieces, so a flood of output never hides them.
  // An exception from it kills and reaps the child and passes on to the caller.
  std::function<void(std::string_view)> on_stdout;
  // With ChildInput::Pipe: called once on the calling thread right after the start with the
  // blocking write end of the child's standard input. Whoever holds it writes with SIGPIPE
  // blocked on that thread (sigpipe_block.h): once the child has gone, a write fails with EPIPE.
  // Not called when the child cannot be started.
  std::function<void(UniqueFd)> on_input_pipe;
  // Once the child has exited, how long its captured outputs may stay silent before the reading
  // stops and whatever is left of its process group (with own_process_group) is killed; the run
  // then ends as Finished with the child's own status. Absent: the reading lasts until every
  // captured stream has ended, however long a process the child left behind keeps it open.
  std::optional<std::chrono::milliseconds> after_exit_quiet;
};

// Why the run ended.
enum class ChildEnd {
  Finished,     // the child ended by itself (by exiting, or by a signal not sent by us)
  Cancelled,    // killed after ChildWatch::cancel was set
  TimedOut,     // killed at ChildWatch::deadline
  OutputLimit,  // killed after printing more than a capture limit
};

struct ChildResult {
  ChildEnd end = ChildEnd::Finished;
  // How the child ended, as its reaped status tells: its exit code, or the number of the
  // signal that ended it (0 when it exited). A child we killed normally shows SIGKILL.
  int exit_code = 0;
  int term_signal = 0;
  // What was captured, whole, or up to the kill. A stream not captured (or streamed) stays empty.
  std::string out;
  std::string err;

  // The status as a shell reports it: the exit code, or 128 + the signal's number.
  int shell_status() const { return term_signal != 0 ? 128 + term_signal : exit_code; }
  bool succeeded() const { return end == ChildEnd::Finished && term_signal == 0 && exit_code == 0; }
};

// What could not be done; `os_error` is the errno of the failure.
enum class ChildStep {
  Stdin,   // setting up the standard input (a pipe or the null device)
  Stdout,  // setting up the standard output
  Stderr,  // setting up the standard error
  Start,   // forking, or preparing or executing the program (a missing program: ENOENT)
  Wait,    // asking for the child's exit; the child has been killed
};
struct ChildError {
  ChildStep step;
  int os_error;
};

// Starts the program of `spec`, writes its input, collects its outputs and waits for it as
// `watch` says. Input and outputs are served together from one poll loop, so a child that
// prints much while it reads its input never stalls against us. The result comes once the
// child has been reaped and every captured stream has reached its end. Whatever way the call
// ends (error, cancel, time limit, output limit, an exception from on_tick), the child, and
// with own_process_group everything in its group, has been killed and reaped. A child that
// exits by itself is not killed: a process it left behind in its group lives on.
// SIGPIPE is blocked on the calling thread while the input is written, so a child that stops
// reading makes the write fail instead of ending this process.
std::expected<ChildResult, ChildError> run_child(const ChildSpec& spec,
                                                const ChildWatch& watch = {});

// A child started before its input is known, so that its start overlaps the caller's work: the
// program runs (registered with the guard like any child) and waits on its standard input,
// whose pipe this holds. The next run_child on the same thread whose spec starts the same way
// (program, arguments, environment, folder, kinds of streams, address-space limit, process
// group) takes it over instead of starting the program again, then writes its input and waits
// for it as for a child it started itself; other calls leave it parked. Dropping or stopping a
// parked child that no call took kills its group and reaps it. Must be dropped on the thread
// that parked it, and never held by a thread that ends before the child should (the parent-death
// signal follows that thread, as for run_child).
class ParkedChild {
 public:
  struct State;
  explicit ParkedChild(std::unique_ptr<State> state);
  ParkedChild(ParkedChild&& other) noexcept;
  ParkedChild& operator=(ParkedChild&& other) noexcept;
  ParkedChild(const ParkedChild&) = delete;
  ParkedChild& operator=(const ParkedChild&) = delete;
  ~ParkedChild();

  // Whether a run_child call has taken the child over.
  bool taken() const;
  // Kills and reaps the child unless a run_child call has taken it over; then does nothing.
  void stop() noexcept;

 private:
  std::unique_ptr<State> state_;
};

// Starts the program of `spec` (whose input must be ChildInput::Text; its input_text is ignored)
// and parks it. Errors: as run_child's start steps.
std::expected<ParkedChild, ChildError> park_child(const ChildSpec& spec);
// Whether this thread holds a parked child, not yet taken, that a run_child call of `spec` would
// take over.
bool holds_parked_child(const ChildSpec& spec);

// Starts the child guard now, for a program that knows it will soon start children in their own
// process groups, so that the first of them does not wait for it. Returns as soon as the guard's
// program has been executed; its own start-up goes on meanwhile. Does nothing when a guard runs
// already; where the guard cannot be started, the first such child meets that as it would
// without this call.
void start_child_guard();

// A pipe whose ends are close-on-exec and numbered above the standard streams, so that no
// child started meanwhile by another thread inherits them (an inherited write end would keep
// a reader waiting for an end that never comes), and a dup2 onto 0-2 never clobbers an end.
struct PipeEnds {
  UniqueFd read_end;
  UniqueFd write_end;
};
std::expected<PipeEnds, int> open_pipe();

// "<strerror text> (os error <n>)": how the engine reports an operating system failure.
std::string os_error_text(int err);

}  // namespace sorbel
