#pragma once
// Runs the built programs as a user would: in a temporary folder, with captured output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace sorbel::e2e {

namespace fs = std::filesystem;

inline fs::path bin_dir() { return fs::path(SORBEL_BIN_DIR); }
inline fs::path runner_bin() { return bin_dir() / "sorbel-runner"; }
inline fs::path duckdb_bin() { return bin_dir() / "duckdb"; }

struct ProcResult {
  int code = -1;
  std::string out, err;
};

// Starts `program` in `cwd` with `args`; `env` entries are added to (or, with a nullopt
// value, removed from) the test's own environment.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The test's own environment with `env` applied, as "NAME=value" entries.
inline std::vector<std::string> environment_with(const EnvChanges& env) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto name = kv.substr(0, kv.find('='));
    if (env.contains(name)) continue;
    env_store.push_back(kv);
  }
  for (const auto& [k, v] : env)
    if (v) env_store.push_back(k + "=" + *v);
  return env_store;
}

// Texts and the null-terminated array of pointers to them that exec-style calls take.
class CStringList {
 public:
  explicit CStringList(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (auto& t : texts_) pointers_.push_back(t.data());
    pointers_.push_back(nullptr);
  }
  CStringList(const CStringList&) = delete;
  CStringList& operator=(const CStringList&) = delete;
  char** data() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

inline ProcResult run_program(const fs::path& program, const std::vector<std::string>& args,
                              const fs::path& cwd,
                              const std::map<std::string, std::optional<std::string>>& env = {}) {
  CStringList envp(environment_with(env));
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  CStringList argv(std::move(argv_text));

  int out_p[2], err_p[2];
  if (::pipe2(out_p, O_CLOEXEC) != 0 || ::pipe2(err_p, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_p[1]);
  ::close(err_p[1]);
  ProcResult r;
  if (rc != 0) {
    ::close(out_p[0]);
    ::close(err_p[0]);
    r.err = "spawn failed";
    return r;
  }
  pollfd fds[2] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

inline ProcResult run_runner(const std::vector<std::string>& args, const fs::path& cwd,
                             const std::map<std::string, std::optional<std::string>>& env = {}) {
  return run_program(runner_bin(), args, cwd, env);
}

// A fresh folder under the system's temporary folder, removed when the test ends.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("sorbel-e2e-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The XDG_CACHE_HOME of runs whose HOME is a test's own folder: one folder for the test program,
// removed when it ends. The runner keeps its inventory of the DuckDB program's extensions there,
// keyed by the program, its library and the extensions below HOME, so each run still sees its own
// HOME while the program is asked once per test program rather than once per test.
inline std::string runs_cache_home() {
  static const TempDir cache;
  return cache.path().string();
}

inline void write_text(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Read in blocks into a string sized once from the file's length: the artifact tests read files
// of a hundred megabytes and more, which a string stream copies several times over as it grows.
// Files whose length says nothing (those under /proc) are still read to their end.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string text;
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (!ec) text.reserve(static_cast<std::size_t>(size));
  char block[65536];
  while (in.read(block, sizeof block) || in.gcount() > 0) text.append(block, static_cast<std::size_t>(in.gcount()));
  return text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// orders.csv -> filter (amount >= ${min}, default 20) -> out.csv, all relative to the runner's folder.
inline const char* kParamFilterPipeline = R"({"parameters": {"min": {"default": "20"}},
  "nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
    {"id": "keep", "type": "transform", "position": {"x": 1, "y": 0},
     "data": {"label": "Big", "componentId": "xf.filter", "properties": {"predicate": "amount >= ${min}"}}},
    {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
  "edges": [{"id": "e1", "source": "src", "target": "keep"}, {"id": "e2", "source": "keep", "target": "out"}]})";

// orders.csv -> a filter whose predicate runs for minutes unless stopped -> out.csv.
inline const char* kEndlessFilterPipeline = R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
    {"id": "keep", "type": "transform", "position": {"x": 1, "y": 0},
     "data": {"label": "Slow", "componentId": "xf.filter",
              "properties": {"predicate": "(SELECT sum(hash(i)) FROM range(50000000000) t(i)) <> 0"}}},
    {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
   "edges": [{"id": "e1", "source": "src", "target": "keep"}, {"id": "e2", "source": "keep", "target": "out"}]})";

// A daily partitioned pipeline: each day reads in-<day>.csv into out-<day>.csv, so a day whose
// file is missing fails until it is there.
inline const char* kDailyPartitionPipeline = R"({"parameters": {"window_start": {"default": "x"},
   "window_end": {"default": "y"}, "partition_key": {"default": "k"}},
 "partition": {"type": "time", "cadence": "day"},
 "nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in-${partition_key}.csv"}}},
  {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out-${partition_key}.csv"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]})";

// The run id a headless run printed ("run id   : {id}"); empty when it printed none.
inline std::string printed_run_id(const std::string& out) {
  const std::string marker = "run id   : ";
  auto at = out.find(marker);
  if (at == std::string::npos) return {};
  auto end = out.find('\n', at);
  return out.substr(at + marker.size(), end - at - marker.size());
}

// Polls `done` every 20 ms for at most `limit`; true once it holds.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A program left running while the test acts on it (signals it, watches its children). Its
// standard input is the null device and its outputs go to `out_file` and `err_file`. Dropped
// while still running, it is killed and reaped.
class BackgroundProgram {
 public:
  BackgroundProgram(const fs::path& program, const std::vector<std::string>& args,
                    const fs::path& cwd, const EnvChanges& env, const fs::path& out_file,
                    const fs::path& err_file)
      : out_file_(out_file), err_file_(err_file) {
    CStringList envp(environment_with(env));
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    CStringList argv(std::move(argv_text));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // The program starts with the stop signals at their defaults and none blocked, as from a
    // terminal, whatever the test program was started with: a test run as a background job has
    // SIGINT ignored, and a program keeps a signal it was started with ignored.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  ~BackgroundProgram() {
    if (pid_ <= 0 || result_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool signal(int sig) const { return pid_ > 0 && !result_ && ::kill(pid_, sig) == 0; }

  // Waits at most `limit` for the program to end; absent while it still runs. `code` is the
  // exit code, or 128 + the number of the signal that ended it.
  std::optional<ProcResult> wait_for(std::chrono::milliseconds limit) {
    if (result_ || pid_ <= 0) return result_;
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return std::nullopt;
    ProcResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_text(out_file_);
    r.err = read_text(err_file_);
    result_ = std::move(r);
    return result_;
  }

 private:
  fs::path out_file_, err_file_;
  pid_t pid_ = -1;
  std::optional<ProcResult> result_;
};

// Stands in for DuckDB: a script that holds `marker` makes it run `first` (shell commands, with
// the script's file in $script), announce its process id in duckdb.pid and work for 30 s (in
// steps, so a kill never waits on a long sleep); any other script goes to the real DuckDB. For
// tests that stop or kill a run part way through a write.
inline fs::path slow_writing_duckdb(const fs::path& dir, const std::string& marker, const std::string& first = "") {
  const fs::path program = dir / "writing-duckdb";
  const std::string d = dir.string();
  write_text(program, "#!/bin/sh\n"
                      "script='" + d + "/script.'$$\n"
                      "cat > \"$script\"\n"
                      "if grep -q '" + marker + "' \"$script\"; then\n" + first +
                      "  echo $$ > '" + d + "/duckdb.pid.tmp'\n"
                      "  mv '" + d + "/duckdb.pid.tmp' '" + d + "/duckdb.pid'\n"
                      "  i=0\n"
                      "  while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                      "fi\n"
                      "exec '" + duckdb_bin().string() + "' \"$@\" < \"$script\"\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// slow_writing_duckdb for the scripts that write into a sink's partial file.
inline fs::path partial_writing_duckdb(const fs::path& dir) { return slow_writing_duckdb(dir, "sorbel-partial-"); }

// The live processes of process group `group` (zombies left out).
inline std::vector<pid_t> live_group_members(pid_t group) {
  std::vector<pid_t> members;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z') members.push_back(static_cast<pid_t>(std::stol(entry.path().filename())));
  }
  return members;
}

// Whether process `pid` is gone: no such process, or one that has ended and waits only to be
// reaped by its new parent.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// One node of a pipeline document: its type (source, sink or transform) follows its component
// id's prefix, its label is its id, `props` is its properties as JSON text.
inline std::string pipeline_node(const std::string& id, const std::string& component, const std::string& props) {
  const char* type = component.starts_with("src.") ? "source" : component.starts_with("snk.") ? "sink" : "transform";
  return R"({"id": ")" + id + R"(", "type": ")" + type + R"(", "position": {"x": 0, "y": 0}, "data": {"label": ")" + id +
         R"(", "componentId": ")" + component + R"(", "properties": )" + props + "}}";
}

// One edge, from the main output of `from` into the port `port` of `to`.
inline std::string pipeline_edge(const std::string& from, const std::string& to, const std::string& port = "main") {
  return R"({"id": ")" + from + "-" + to + R"(", "source": ")" + from + R"(", "target": ")" + to +
         R"(", "sourceHandle": "main", "targetHandle": ")" + port + R"("})";
}

// The summary line of one node, after its id: "ok (2 rows)" from
// "  keep                 ok (2 rows)"; "(no line)" when there is none.
inline std::string node_line(const std::string& out, const std::string& id) {
  std::string padded = id;
  if (padded.size() < 20) padded.append(20 - padded.size(), ' ');
  for (const auto& line : lines_of(out))
    if (line.starts_with("  " + padded + " ")) return line.substr(padded.size() + 3);
  return "(no line)";
}

}  // namespace sorbel::e2e
