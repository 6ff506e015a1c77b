#include "engine/base/process/child_process.h"

#include "engine/base/bridge_module.h"
#include "engine/base/process/child_environment.h"
#include "engine/base/process/sigpipe_block.h"
#include "engine/base/process/usable_processors.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ChildSpec shell(std::string script) {
  ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::Capture;
  return spec;
}

// A process that has ended: no longer listed, or a zombie waiting for whichever process
// adopted it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
         line[close + 2] == 'X';
}

bool gone_within(pid_t pid, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!process_gone(pid)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

pid_t first_line_pid(std::string_view text) {
  pid_t pid = -1;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

struct SpawnCase {
  std::string_view name;
  ChildSpec spec;
  ChildEnd end;
  int exit_code;
  int term_signal;
  std::string out;
  std::string err;
};

class Spawn : public testing::TestWithParam<SpawnCase> {};

TEST_P(Spawn, ReportsHowTheChildEnded) {
  const SpawnCase& c = GetParam();
  auto run = run_child(c.spec);
  ASSERT_TRUE(run.has_value()) << os_error_text(run.error().os_error);
  EXPECT_EQ(run->end, c.end);
  EXPECT_EQ(run->exit_code, c.exit_code);
  EXPECT_EQ(run->term_signal, c.term_signal);
  EXPECT_EQ(run->out, c.out);
  EXPECT_EQ(run->err, c.err);
}

SpawnCase with(SpawnCase c, auto edit) {
  edit(c.spec);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Spawn,
    testing::Values(
        SpawnCase{"exit_code", shell("exit 3"), ChildEnd::Finished, 3, 0, "", ""},
        SpawnCase{"both_streams_apart", shell("echo out; echo oops >&2; exit 1"),
                  ChildEnd::Finished, 1, 0, "out\n", "oops\n"},
        with(SpawnCase{"stderr_merged", shell("echo a; echo b >&2; echo c"), ChildEnd::Finished, 0,
                       0, "a\nb\nc\n", ""},
             [](ChildSpec& s) { s.err = ChildOutput::ToStdout; }),
        with(SpawnCase{"stderr_to_null", shell("echo gone >&2"), ChildEnd::Finished, 0, 0, "", ""},
             [](ChildSpec& s) { s.err = ChildOutput::Null; }),
        SpawnCase{"signal_death", shell("kill -USR1 $$"), ChildEnd::Finished, 0, SIGUSR1, "", ""},
        // The stdin of the test program itself must not reach the child.
        SpawnCase{"null_input", shell("cat; echo end"), ChildEnd::Finished, 0, 0, "end\n", ""},
        with(SpawnCase{"input_text", shell("cat"), ChildEnd::Finished, 0, 0, "a\nb", ""},
             [](ChildSpec& s) {
               s.input = ChildInput::Text;
               s.input_text = "a\nb";
             }),
        // Only the given environment: PATH is not in it, yet the program is found on ours.
        with(SpawnCase{"folder_and_environment", shell("pwd; echo \"$GREETING ${HOME-no home}\""),
                       ChildEnd::Finished, 0, 0, "/\nhi no home\n", ""},
             [](ChildSpec& s) {
               s.working_dir = "/";
               s.clear_env = true;
               s.env_set = {"GREETING=hi"};
             })),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Spawn, OutputLimitKeepsWhatCameBeforeTheKill) {
  ChildSpec spec = shell("head -c 100000 /dev/zero; sleep 30");
  spec.out_limit = 1000;
  const auto start = Clock::now();
  auto run = run_child(spec);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->end, ChildEnd::OutputLimit);
  EXPECT_GT(run->out.size(), 1000u);
  EXPECT_LE(run->out.size(), 100000u);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(Spawn, ProgramThatCannotRunIsAStartError) {
  struct Case {
    const char* program;
    int err;
  };
  for (Case c : {Case{"/nonexistent/sorbel-no-such-program", ENOENT},
                 Case{"sorbel-no-such-program-on-path", ENOENT}, Case{"/etc/passwd", EACCES}}) {
    ChildSpec spec;
    spec.program = c.program;
    auto run = run_child(spec);
    ASSERT_FALSE(run.has_value()) << c.program;
    EXPECT_EQ(run.error().step, ChildStep::Start) << c.program;
    EXPECT_EQ(run.error().os_error, c.err) << c.program;
  }
  ChildSpec spec = shell("exit 0");
  spec.working_dir = "/nonexistent/sorbel-folder";
  auto run = run_child(spec);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().os_error, ENOENT);
}

// Input and output far beyond a pipe's buffer at once: written before reading, or read before
// writing, either would stall for good.
TEST(Spawn, LargeInputWhileLargeOutputComesBack) {
  std::string input;
  for (int i = 0; input.size() < 4 * 1024 * 1024; ++i)
    input += std::to_string(i) + " a line of input\n";
  ChildSpec spec = shell("cat; cat /dev/null >&2");
  spec.input = ChildInput::Text;
  spec.input_text = input;
  auto run = run_child(spec);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->succeeded());
  EXPECT_EQ(run->out.size(), input.size());
  EXPECT_TRUE(run->out == input);
}

// A child that exits without reading its input: the write fails and the test program lives
// on, whatever SIGPIPE would have done to it.
TEST(Spawn, ChildThatStopsReadingEndsNormally) {
  const std::string input(8 * 1024 * 1024, 'x');
  ChildSpec spec = shell("head -c 10 >/dev/null; exit 4");
  spec.input = ChildInput::Text;
  spec.input_text = input;
  auto run = run_child(spec);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->end, ChildEnd::Finished);
  EXPECT_EQ(run->exit_code, 4);
  EXPECT_EQ(run->shell_status(), 4);
}

// An input written by another thread while the call serves the child: what that thread writes,
// far beyond a pipe's buffer, comes back whole once it closes its end; and a child that goes
// away makes that thread's next write fail instead of ending the program.
TEST(Spawn, PipedInputIsWrittenByAnotherThreadAsItComes) {
  auto serve = [](const std::string& script, std::size_t bytes, bool& write_failed) {
    ChildSpec spec = shell(script);
    spec.input = ChildInput::Pipe;
    spec.out = ChildOutput::Capture;
    std::thread writer;
    ChildWatch watch;
    watch.on_input_pipe = [&](UniqueFd input) {
      writer = std::thread([&write_failed, bytes, fd = std::move(input)] {
        SigpipeBlock block;
        const std::string line(1023, 'x');
        for (std::size_t sent = 0; sent < bytes && !write_failed; sent += line.size() + 1) {
          const std::string piece = line + "\n";
          write_failed = ::write(fd.get(), piece.data(), piece.size()) != static_cast<ssize_t>(piece.size());
        }
      });
    };
    auto run = run_child(spec, watch);
    if (writer.joinable()) writer.join();
    return run;
  };
  bool failed = false;
  auto whole = serve("cat", 4u << 20, failed);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->succeeded());
  EXPECT_EQ(whole->out.size(), std::size_t{4} << 20);
  EXPECT_FALSE(failed);

  auto gone = serve("head -c 10 >/dev/null; exit 4", 64u << 20, failed);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->exit_code, 4);
  EXPECT_TRUE(failed);
}

// The grandchild ignores SIGTERM and holds the output pipe: only killing the whole group
// with SIGKILL ends the wait before its sleep does.
TEST(Spawn, DeadlineKillsTheWholeGroup) {
  ChildSpec spec = shell("sh -c 'trap \"\" TERM; echo $$; exec sleep 30' & wait");
  const auto start = Clock::now();
  ChildWatch watch;
  watch.deadline = start + 500ms;
  auto run = run_child(spec, watch);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->end, ChildEnd::TimedOut);
  EXPECT_EQ(run->term_signal, SIGKILL);
  EXPECT_EQ(run->shell_status(), 128 + SIGKILL);
  EXPECT_LT(Clock::now() - start, 10s);
  const pid_t grandchild = first_line_pid(run->out);
  ASSERT_GT(grandchild, 0) << run->out;
  EXPECT_TRUE(gone_within(grandchild, 5s));
}

TEST(Spawn, CancelFlagKillsTheChildAndTicksRunMeanwhile) {
  std::atomic<bool> cancel{false};
  int ticks = 0;
  ChildWatch watch;
  watch.cancel = &cancel;
  watch.on_tick = [&] { ++ticks; };
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  const auto start = Clock::now();
  auto run = run_child(shell("echo started; sleep 30"), watch);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->end, ChildEnd::Cancelled);
  EXPECT_EQ(run->out, "started\n");
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_GE(ticks, 2);
}

// A wake descriptor runs the tick as soon as it becomes readable, however long the tick is.
TEST(Spawn, AWakeDescriptorRunsTheTickAtOnce) {
  int wake[2];
  ASSERT_EQ(::pipe2(wake, O_CLOEXEC | O_NONBLOCK), 0);
  bool woken = false;
  ChildWatch watch;
  watch.tick = std::chrono::hours(1);
  watch.wake_fd = wake[0];
  watch.on_tick = [&] {
    char byte;
    while (::read(wake[0], &byte, 1) == 1) woken = true;
  };
  std::jthread waker([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(::write(wake[1], "x", 1), 1);
  });
  auto run = run_child(shell("sleep 2"), watch);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->end, ChildEnd::Finished);
  EXPECT_TRUE(woken) << "the tick did not run before the child's end";
  ::close(wake[0]);
  ::close(wake[1]);
}

TEST(Spawn, ExceptionFromATickKillsTheChild) {
  ChildWatch watch;
  watch.on_tick = [] { throw std::runtime_error("tick failed"); };
  const auto start = Clock::now();
  EXPECT_THROW(run_child(shell("sleep 30"), watch), std::runtime_error);
  EXPECT_LT(Clock::now() - start, 10s);
}

// Standard output reaches the caller piece by piece while the child still runs: the first line
// is seen before the child has printed the second, and an exception from the hook kills it.
TEST(Spawn, StandardOutputPiecesArriveWhileTheChildRuns) {
  std::string seen;
  ChildWatch watch;
  watch.on_stdout = [&](std::string_view piece) {
    seen.append(piece);
    if (seen.find("first\n") != std::string::npos && seen.find("second") == std::string::npos)
      throw std::runtime_error("first line seen alone");
  };
  const auto start = Clock::now();
  EXPECT_THROW(run_child(shell("echo first; sleep 30; echo second"), watch), std::runtime_error);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(seen, "first\n");

  std::string all;
  ChildWatch whole;
  whole.on_stdout = [&](std::string_view piece) { all.append(piece); };
  auto run = run_child(shell("head -c 200000 /dev/zero | tr '\\0' x; echo oops >&2"), whole);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(all, run->out);
  EXPECT_EQ(all.size(), 200000u);
  EXPECT_EQ(run->err, "oops\n");
}

// A process the child left behind holds the pipes open: with a quiet time after the exit the
// run ends with the child's own status, and the leftover dies with the group.
TEST(Spawn, QuietTimeAfterTheExitEndsTheReadingAndKillsLeftovers) {
  namespace fs = std::filesystem;
  const fs::path pid_file = fs::temp_directory_path() / ("sorbel-quiet-" + std::to_string(::getpid()));
  ChildWatch watch;
  watch.after_exit_quiet = 200ms;
  watch.deadline = Clock::now() + 20s;
  const auto start = Clock::now();
  auto run = run_child(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; echo done; exit 3"), watch);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->end, ChildEnd::Finished);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, "done\n");
  EXPECT_LT(Clock::now() - start, 5s);
  std::ifstream in(pid_file);
  pid_t leftover = 0;
  in >> leftover;
  fs::remove(pid_file);
  ASSERT_GT(leftover, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(leftover, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// How the intermediate below starts its child: by run_child; with the guard started ahead and
// the child started at once, while the guard may still be starting; or parked.
enum class SleeperStart { Run, GuardAhead, Parked };

// An intermediate process starts `sh -c script` through the module (the script prints the pid
// of a `sleep 60` on its first line) and is then killed with SIGKILL, which leaves it no chance
// to clean up. Whether that sleep was gone within 5 s (it is killed here when it was not).
bool sleeper_dies_with_its_starter(const std::string& script, SleeperStart how = SleeperStart::Run) {
  int report[2];
  if (::pipe(report) != 0) return false;
  const pid_t intermediate = ::fork();
  if (intermediate < 0) return false;
  if (intermediate == 0) {
    ::dup2(report[1], STDOUT_FILENO);
    ::close(report[0]);
    ::close(report[1]);
    ChildSpec spec;
    spec.program = "sh";
    spec.args = {"-c", script};
    spec.out = ChildOutput::Inherit;
    if (how == SleeperStart::GuardAhead) start_child_guard();
    if (how == SleeperStart::Parked) {
      // Parked and never taken over: it waits for its input until the starter dies.
      spec.input = ChildInput::Text;
      auto child = park_child(spec);
      if (child) ::pause();
      ::_exit(1);
    }
    (void)run_child(spec);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string line;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(report[0]);
  const pid_t sleeper = first_line_pid(line);
  ::kill(intermediate, SIGKILL);
  int status = 0;
  ::waitpid(intermediate, &status, 0);
  EXPECT_GT(sleeper, 0) << line;
  if (sleeper <= 0) return false;
  const bool gone = gone_within(sleeper, 5s);
  if (!gone) ::kill(sleeper, SIGKILL);
  return gone;
}

// The child itself: the kernel must end the sleep.
TEST(Spawn, ChildDiesWithTheProcessThatStartedIt) {
  EXPECT_TRUE(sleeper_dies_with_its_starter("echo $$; exec sleep 60"));
}

// A grandchild in the child's own process group: the kernel's parent-death signal reaches only
// the child, so it is the child guard, seeing its input end when the intermediate dies, that
// must kill the group. So too when the guard was started ahead and the child right after it,
// before the guard's program has finished its own start-up, and when the starter is killed as
// soon as the sleep runs.
TEST(Spawn, GrandchildInTheGroupDiesWithTheProcessThatStartedIt) {
  EXPECT_TRUE(sleeper_dies_with_its_starter("sleep 60 & echo $!; wait"));
  for (int round = 0; round < 5; ++round)
    EXPECT_TRUE(sleeper_dies_with_its_starter("sleep 60 & echo $!; wait", SleeperStart::GuardAhead))
        << "round " << round;
}

// A process made by fork without exec, from one whose guard was started ahead, is watched by a
// guard of its own: killing it takes its child's group down while the process that started the
// first guard lives on. The script prints its sleep's pid and its parent's, the forked copy.
TEST(Spawn, ForkedCopyOfAProcessWithAGuardGetsItsOwn) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::setpgid(0, 0);  // with the copy, one group for the test to kill whatever happens
    start_child_guard();
    const pid_t copy = ::fork();
    if (copy == 0) {
      ::dup2(report[1], STDOUT_FILENO);
      ::close(report[0]);
      ::close(report[1]);
      ChildSpec spec;
      spec.program = "sh";
      spec.args = {"-c", "sleep 60 & echo $! $PPID; wait"};
      spec.out = ChildOutput::Inherit;
      (void)run_child(spec);
      ::_exit(0);
    }
    ::close(report[0]);
    ::close(report[1]);
    ::pause();  // until the test kills it
    ::_exit(0);
  }
  ::close(report[1]);
  std::string line;
  char c;
  // Bounded: a copy that waited for a start only its parent's thread could finish never prints.
  for (pollfd ready{report[0], POLLIN, 0}; ::poll(&ready, 1, 20000) == 1 && ::read(report[0], &c, 1) == 1 && c != '\n';)
    line += c;
  ::close(report[0]);
  const pid_t sleeper = first_line_pid(line);
  const pid_t copy = first_line_pid(std::string_view(line).substr(std::min(line.find(' ') + 1, line.size())));
  bool gone = false;
  if (sleeper > 0 && copy > 0) {
    ::kill(copy, SIGKILL);
    gone = gone_within(sleeper, 5s);
    EXPECT_FALSE(process_gone(owner)) << "the test needs the first guard's owner alive";
    if (!gone) ::kill(sleeper, SIGKILL);
  }
  ::kill(-owner, SIGKILL);
  int status = 0;
  ::waitpid(owner, &status, 0);
  ASSERT_GT(sleeper, 0) << "the forked copy never started its child: " << line;
  EXPECT_TRUE(gone) << "the forked copy's grandchild outlived it";
}

// Where the guard's program is missing, starting it ahead says nothing and changes nothing: the
// children run without it, and the first child that needed it says so, once.
// A descriptor this process holds without close-on-exec (a client library's socket, say) is not
// the program's to hold: the child gets its standard streams and nothing else.
TEST(Spawn, TheChildHoldsNoDescriptorButItsStandardStreams) {
  int plain[2];
  ASSERT_EQ(::pipe(plain), 0);  // neither end is close-on-exec
  for (const bool own_group : {true, false}) {
    ChildSpec spec = shell(fmt::format("for n in {} {}; do test -e /proc/self/fd/$n && echo \"held $n\"; done; echo done",
                                       plain[0], plain[1]));
    spec.own_process_group = own_group;
    auto ran = run_child(spec);
    ASSERT_TRUE(ran) << own_group;
    EXPECT_EQ(ran->out, "done\n") << own_group;
  }
  ::close(plain[0]);
  ::close(plain[1]);
}

TEST(Spawn, GuardStartedAheadWhereItIsMissing) {
  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  const pid_t fresh = ::fork();
  ASSERT_GE(fresh, 0);
  if (fresh == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    set_bridge_folder((std::filesystem::temp_directory_path() / "sorbel-no-such-folder").string());
    start_child_guard();
    std::fputs("ahead\n", stderr);
    std::fflush(stderr);
    int ok = 0;
    for (int i = 0; i < 2; ++i) {
      ChildSpec spec;
      spec.program = "/bin/true";
      if (auto ran = run_child(spec); ran && ran->succeeded()) ++ok;
    }
    std::fflush(stderr);
    ::_exit(ok == 2 ? 0 : 1);
  }
  ::close(err_pipe[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(fresh, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  ASSERT_EQ(err.rfind("ahead\n", 0), 0u) << err;
  const std::string after = err.substr(6);
  EXPECT_NE(after.find("sorbel-child-guard could not be started"), std::string::npos) << err;
  EXPECT_EQ(after.find("could not be started"), after.rfind("could not be started")) << err;
}

// The first children of a process start the guard, or meet it being started ahead by another
// thread; no start may wait for another child's exec, which waits for its registration with the
// guard. Each round runs in a fresh process made by fork, where no guard runs yet, and must end
// within its time limit.
TEST(Spawn, ConcurrentFirstChildrenStartTheGuardOnce) {
  for (int round = 0; round < 10; ++round) {
    const pid_t fresh = ::fork();
    ASSERT_GE(fresh, 0);
    if (fresh == 0) {
      std::vector<std::thread> threads;
      std::atomic<int> ok{0};
      if (round % 2 == 1) threads.emplace_back([] { start_child_guard(); });
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&ok] {
          ChildSpec spec;
          spec.program = "/bin/true";
          ChildWatch watch;
          watch.deadline = Clock::now() + 20s;
          if (auto ran = run_child(spec, watch); ran && ran->succeeded()) ++ok;
        });
      }
      for (auto& t : threads) t.join();
      ::_exit(ok == 8 ? 0 : 1);
    }
    int status = 0;
    bool ended = false;
    for (auto until = Clock::now() + 60s; Clock::now() < until;) {
      if (::waitpid(fresh, &status, WNOHANG) == fresh) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!ended) {
      ::kill(fresh, SIGKILL);
      ::waitpid(fresh, &status, 0);
    }
    ASSERT_TRUE(ended) << "round " << round << ": the children never started";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
  }
}

// ----- parked children -----

// A parked child runs before its input exists, and the first matching run on the same thread
// feeds it and collects it; a run that starts differently, or comes from another thread, starts
// its own and leaves it parked.
TEST(ParkedChild, RunsAheadAndIsTakenOverOnlyByAMatchingRunOfItsThread) {
  namespace fs = std::filesystem;
  const fs::path mark = fs::temp_directory_path() / ("sorbel-parked-" + std::to_string(::getpid()));
  fs::remove(mark);
  ChildSpec spec = shell("echo $$ > '" + mark.string() + "'; echo started $$; cat");
  spec.input = ChildInput::Text;
  auto parked = park_child(spec);
  ASSERT_TRUE(parked.has_value()) << os_error_text(parked.error().os_error);
  const auto until = Clock::now() + 20s;
  while (!fs::exists(mark) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  std::string recorded;
  std::getline(std::ifstream(mark), recorded);
  fs::remove(mark);
  const pid_t parked_pid = first_line_pid(recorded);
  ASSERT_GT(parked_pid, 0) << "the parked child did not run before its input was given";

  ChildSpec other = shell("echo other");
  other.input = ChildInput::Text;
  other.input_text = "ignored";
  auto unrelated = run_child(other);
  ASSERT_TRUE(unrelated.has_value());
  EXPECT_EQ(unrelated->out, "other\n");
  ChildSpec same = spec;
  same.input_text = "from another thread\n";
  std::string elsewhere;
  std::thread([&] {
    if (auto r = run_child(same)) elsewhere = r->out;
  }).join();
  EXPECT_EQ(elsewhere.rfind("started ", 0), 0u);
  EXPECT_NE(elsewhere, "started " + std::to_string(parked_pid) + "\nfrom another thread\n");
  EXPECT_FALSE(parked->taken());

  same.input_text = "the input\n";
  auto taken = run_child(same);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->succeeded());
  EXPECT_EQ(taken->out, "started " + std::to_string(parked_pid) + "\nthe input\n");
  EXPECT_TRUE(parked->taken());
  EXPECT_TRUE(process_gone(parked_pid));
  // Taken over once: the next run starts a child of its own.
  auto again = run_child(same);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->out, taken->out);
}

// A parked child nobody took is killed with its whole group when dropped, and with its starter
// when that dies by SIGKILL.
TEST(ParkedChild, UntakenGoesWithItsGroupWhenDroppedOrWhenItsStarterDies) {
  namespace fs = std::filesystem;
  const fs::path mark = fs::temp_directory_path() / ("sorbel-parked-group-" + std::to_string(::getpid()));
  fs::remove(mark);
  ChildSpec spec = shell("sleep 60 & echo $! > '" + mark.string() + "'; cat");
  spec.input = ChildInput::Text;
  {
    auto parked = park_child(spec);
    ASSERT_TRUE(parked.has_value());
    const auto until = Clock::now() + 20s;
    std::error_code ec;
    while ((fs::file_size(mark, ec) == 0 || ec) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  }
  std::string recorded;
  std::getline(std::ifstream(mark), recorded);
  fs::remove(mark);
  const pid_t sleeper = first_line_pid(recorded);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(gone_within(sleeper, 5s));

  EXPECT_TRUE(sleeper_dies_with_its_starter("sleep 60 & echo $!; wait", SleeperStart::Parked));
}

// The engine's own secrets never reach a child from this process's environment; what the caller
// hands over by name does, secrets included, and replaces what the environment had.
TEST(ChildEnvironment, SecretsStayBehindAndGivenValuesPass) {
  testing_util::ScopedEnv passphrase("SORBEL_BUNDLE_PASSPHRASE", "bundle-pass");
  testing_util::ScopedEnv token("SORBEL_CONSOLE_TOKEN", "console-token");
  testing_util::ScopedEnv context("SORBEL_CONTEXT_SECRET", "context-secret");
  testing_util::ScopedEnv lance("SORBEL_LANCE_API_KEY", "lance-key");
  testing_util::ScopedEnv visible("SORBEL_TEST_VISIBLE", "seen");
  testing_util::ScopedEnv replaced("SORBEL_TEST_REPLACED", "old");
  // Our DuckDB program's row-text switch, set by a user, must not change every child's output.
  testing_util::ScopedEnv row_texts("SORBEL_DUCKDB_ROW_TEXTS", "");
  struct Case {
    const char* name;
    std::vector<std::string> set;
    bool clear;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<std::string> secrets = {"SORBEL_BUNDLE_PASSPHRASE=", "SORBEL_CONSOLE_TOKEN=",
                                            "SORBEL_CONTEXT_SECRET=", "SORBEL_LANCE_API_KEY="};
  const Case cases[] = {
      {"inherited", {}, false, {"SORBEL_TEST_VISIBLE=seen", "SORBEL_TEST_REPLACED=old"}, secrets},
      {"row_text_switch", {}, false, {"SORBEL_TEST_VISIBLE=seen"}, {"SORBEL_DUCKDB_ROW_TEXTS="}},
      {"row_text_switch_given", {"SORBEL_DUCKDB_ROW_TEXTS=key"}, false, {"SORBEL_DUCKDB_ROW_TEXTS=key"}, {}},
      {"given_values", {"SORBEL_TEST_REPLACED=new", "SORBEL_TEST_ADDED=added"}, false,
       {"SORBEL_TEST_VISIBLE=seen", "SORBEL_TEST_REPLACED=new", "SORBEL_TEST_ADDED=added"},
       {"SORBEL_TEST_REPLACED=old", "SORBEL_BUNDLE_PASSPHRASE=", "SORBEL_CONSOLE_TOKEN="}},
      {"a_secret_handed_over", {"SORBEL_LANCE_API_KEY=for-this-child"}, false,
       {"SORBEL_LANCE_API_KEY=for-this-child"}, {"SORBEL_LANCE_API_KEY=lance-key", "SORBEL_CONSOLE_TOKEN="}},
      {"cleared", {"ONLY=this"}, true, {"ONLY=this"}, {"SORBEL_TEST_VISIBLE=", "SORBEL_BUNDLE_PASSPHRASE="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildSpec spec;
    spec.program = "/usr/bin/env";
    spec.out = ChildOutput::Capture;
    spec.env_set = c.set;
    spec.clear_env = c.clear;
    auto run = run_child(spec);
    ASSERT_TRUE(run.has_value());
    const std::string lines = "\n" + run->out;
    for (const std::string& entry : c.present) EXPECT_NE(lines.find("\n" + entry + "\n"), std::string::npos) << entry;
    for (const std::string& entry : c.absent) EXPECT_EQ(lines.find("\n" + entry), std::string::npos) << entry;
  }
}

TEST(ChildEnvironment, TheEngineSecretsListedForItsOwnProgramsOnly) {
  testing_util::ScopedEnv passphrase("SORBEL_BUNDLE_PASSPHRASE", "bundle-pass");
  testing_util::ScopedEnv token("SORBEL_CONSOLE_TOKEN", std::nullopt);
  const auto entries = engine_secret_environment();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "SORBEL_BUNDLE_PASSPHRASE=bundle-pass"), entries.end());
  for (const std::string& e : entries) EXPECT_TRUE(is_engine_secret_variable(environment_entry_name(e))) << e;
  EXPECT_FALSE(is_engine_secret_variable("SORBEL_WORKSPACE"));
}

// The memory limit reaches the program as its address space limit (ulimit -v counts KiB), and a
// program that allocates past it fails instead of growing.
TEST(Spawn, MemoryLimitBoundsTheProgram) {
  ChildSpec spec = shell("ulimit -v");
  spec.memory_limit = std::size_t{256} << 20;
  auto run = run_child(spec);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "262144\n");
  ChildSpec hungry = shell("python3 -c 'x = bytearray(1 << 30)'");
  hungry.memory_limit = std::size_t{256} << 20;
  auto failed = run_child(hungry);
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->succeeded());
  EXPECT_NE(failed->err.find("MemoryError"), std::string::npos) << failed->err;
}

// Streamed standard output goes to the hook alone and still counts against the output limit.
TEST(Spawn, StreamedOutputIsHandedOverNotKept) {
  std::string seen;
  ChildWatch watch;
  watch.on_stdout = [&](std::string_view piece) { seen.append(piece); };
  ChildSpec spec = shell("head -c 100000 /dev/zero | tr '\\0' y");
  spec.out = ChildOutput::Stream;
  auto run = run_child(spec, watch);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->succeeded());
  EXPECT_TRUE(run->out.empty());
  EXPECT_EQ(seen, std::string(100000, 'y'));
  spec.out_limit = 1000;
  auto limited = run_child(spec, watch);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->end, ChildEnd::OutputLimit);
}

// Starting processes by hand again elsewhere would bring back what this module guarantees
// once: no inherited pipe ends, no child outliving the runner, no group left running.
TEST(Spawn, NoOtherSourceStartsProcesses) {
  namespace fs = std::filesystem;
  const fs::path root = SORBEL_SOURCE_DIR;
  const fs::path home = root / "engine" / "base" / "process" / "child_process.cpp";
  for (const char* area : {"engine", "runner", "secrets", "duckdb-shell"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / area)) {
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      if (entry.path() == home) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      for (const char* call : {"posix_spawn", "fork(", "waitpid(", "waitid(", "execv", "popen("})
        EXPECT_EQ(text.str().find(call), std::string::npos)
            << entry.path().string() << " calls " << call << ": use engine/base/process/child_process.h";
    }
  }
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

// A control group's CPU quota, as processors rounded up.
TEST(UsableProcessors, QuotasReadAsWholeProcessors) {
  EXPECT_EQ(processors_of_cpu_max("200000 100000"), 2u);
  EXPECT_EQ(processors_of_cpu_max("150000 100000\n"), 2u);
  EXPECT_EQ(processors_of_cpu_max("50000 100000"), 1u);
  EXPECT_EQ(processors_of_cpu_max("max 100000"), std::nullopt);
  EXPECT_EQ(processors_of_cpu_max(""), std::nullopt);
  EXPECT_EQ(processors_of_quota(-1, 100000), std::nullopt);
  EXPECT_EQ(processors_of_quota(400000, 100000), 4u);
  EXPECT_GE(usable_processors(), 1u);
}

}  // namespace
}  // namespace sorbel
