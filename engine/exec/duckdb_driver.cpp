/*
 * Starts the DuckDB command-line program as a child process, feeds it SQL on standard input and
 * turns its JSON output into rows. run_duckdb_cli and run_duckdb_sql screen the SQL against
 * policy, build the argument list and call run_child, which writes the script while two reader
 * threads drain the outputs, then waits for the exit. Row queries pass the collected text to
 * JsonStreamReader, a hand-written parser for JSON values printed one after another. Process-wide
 * state is limited to the one-time SIGPIPE setup, a cached locale for number parsing and the
 * cached list of function names.
 */
#include "engine/exec/duckdb_driver.h"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/context/policy.h"
#include "engine/context/sql_screen.h"
#include "engine/base/sql_text.h"
#include "engine/base/utf8.h"
#include "engine/base/text.h"

extern char** environ;

namespace sorbel {

// ---------------------------------------------------------------------------------------------
// Policy hooks

Result<void> screen_sql_policy_hook(std::string_view sql) {
  // A refusal text becomes a query error, which both runners return before they start a process.
  if (auto refusal = screen_sql_for_policy(sql)) return query_error(std::move(*refusal));
  return {};
}
bool restricted_network_mode_hook() { return restricted_network_mode(); }
bool policy_allows_unsigned_hook() { return policy_allows_unsigned_extensions(); }

namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// ---------------------------------------------------------------------------------------------
// Child processes

class Fd {
 public:
  // Sole owner of one file descriptor, with -1 for none. A second close could hit a file that
  // another thread has since opened under the same number, so copying is deleted and a moved-from
  // object is left at -1.
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A pipe whose ends are close-on-exec and above the standard streams, so that a child started
// by another thread never inherits them (an inherited write end would keep a DuckDB process
// waiting for the end of its script forever) and dup2 onto 0-2 never clobbers a sibling end.
bool open_pipe(Fd& read_end, Fd& write_end, int& err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return false;
  }
  for (int& fd : fds) {
    // Numbers 0 to 2 come back when this process runs with a standard stream closed.
    // F_DUPFD_CLOEXEC picks the lowest free number from 3 up, so an end that arrived as 0 may
    // become 5, and 0 is closed again.
    if (fd < 3) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) {
        err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
      }
      ::close(fd);
      // Stored back through the reference, so that if moving the second end fails, the closes
      // above hit the first end's new number.
      fd = moved;
    }
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// DuckDB may exit before it has read its whole script (for instance after an error with
// -bail); writing the rest must then fail with EPIPE rather than kill this process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // Only the default disposition is replaced, so a handler installed by the host program stays.
    // The setting applies to the whole process, hence the single check.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

// Reads one pipe to its end on its own thread; joined before the buffer is used.
class PipeReader {
 public:
  explicit PipeReader(Fd fd)
      : thread_([this, fd = std::move(fd)] {
          char buf[65536];
          for (;;) {
            // read returns 0 only once every copy of the write end is closed, so run_child has to
            // close its own copies before it joins this thread.
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
              data_.append(buf, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
              continue;
            } else {
              break;  // end of output, or a read error: keep what was read
            }
          }
        }) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string take() {
    join();
    return std::move(data_);
  }

 private:
  std::string data_;  // written only by the thread, read only after join
  // Declared after data_ because members are built in declaration order and the thread may append
  // to data_ as soon as it starts.
  std::thread thread_;
};

struct ChildOutcome {
  int exit_code = 0;  // a death by signal counts as a failure code
  std::string out;
  std::string err;
};

struct ChildFailure {
  enum class Kind { Start, Wait, Cancelled } kind;
  std::string os_text;
};

// pid must be a child that has not been waited for yet, since a reaped number can be reused by an
// unrelated process. The loop blocks until the killed child is collected, so no zombie remains.
void kill_and_reap(pid_t pid) {
  // The child leads its own process group: killing the group also ends anything it started,
  // which would otherwise hold the output pipes open.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool is_cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

constexpr auto kPollStep = std::chrono::milliseconds(40);

// Starts `program` with `args`, feeds `input` on standard input, collects both outputs on two
// reader threads and waits for the exit. With a cancel flag the wait polls it every 40 ms and a
// set flag kills and reaps the child. Whatever the outcome, no child is left running except
// when the exit query itself fails.
std::expected<ChildOutcome, ChildFailure> run_child(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args,
                                                    std::string_view input,
                                                    const std::atomic<bool>* cancel) {
  ignore_sigpipe();
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  int err = 0;
  if (!open_pipe(in_r, in_w, err) || !open_pipe(out_r, out_w, err) || !open_pipe(err_r, err_w, err))
    return std::unexpected(ChildFailure{ChildFailure::Kind::Start, os_error_text(err)});

  const std::string program_text = program.string();
  // argv borrows pointers into program_text and args, so both must stay unchanged until the spawn
  // call. The null at the end marks the end of the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // dup2 clears close-on-exec on its target, so of these pipe ends the child keeps just the copies
  // at 0, 1 and 2.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  // Ignored signals and the signal mask survive exec. Without the reset the child would start with
  // SIGPIPE ignored, as set by ignore_sigpipe, and with whatever the calling thread had blocked.
  // Process group 0 makes the child the leader of a group numbered like its own pid, which
  // kill_and_reap relies on when it signals -pid.
  sigset_t defaults, empty;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  // A bare program name is looked up on PATH, as a shell would.
  int rc = program_text.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ)
               : ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(ChildFailure{ChildFailure::Kind::Start, os_error_text(rc)});

  // The parent drops the child's ends. With out_w or err_w still open here the readers would never
  // see the end of the output, and an open in_r would keep writes from failing with EPIPE after
  // the child exits.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  // The readers start before any input is sent. Otherwise a script with much output could fill its
  // pipe, DuckDB would block and stop reading, and each process would wait for the other.
  PipeReader out_reader(std::move(out_r));
  PipeReader err_reader(std::move(err_r));

  // Standard input is written without blocking so that a cancel is seen even while DuckDB is
  // busy with an early statement of a long script and not reading.
  ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = ::write(in_w.get(), input.data() + written, input.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (is_cancelled(cancel)) {
        in_w.reset();
        // The kill has to come before the return: the readers' destructors join their threads,
        // which end only when the child's output ends are closed.
        kill_and_reap(pid);
        return std::unexpected(ChildFailure{ChildFailure::Kind::Cancelled, {}});
      }
      pollfd p{in_w.get(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(kPollStep.count()));
      continue;
    }
    break;  // DuckDB stopped reading (it exited): its exit status tells the outcome
  }
  // Closing standard input tells DuckDB that the script is over; without it the child would wait
  // for more and the loop below would not end.
  in_w.reset();

  // Between two looks at the cancel flag the wait sleeps on a process descriptor where the
  // kernel offers one, so that a quick statement is not held back by a whole polling step.
  Fd pidfd(cancel != nullptr ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
  int status = 0;
  for (;;) {
    // Without a cancel flag this call blocks until the exit. With one, WNOHANG returns 0 while the
    // child runs and the loop goes on to the flag. The exit is looked at first, so a child that
    // has already finished counts as finished even if the flag is set.
    pid_t r = ::waitpid(pid, &status, cancel != nullptr ? WNOHANG : 0);
    if (r == pid) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ChildFailure{ChildFailure::Kind::Wait, os_error_text(errno)});
    }
    if (is_cancelled(cancel)) {
      kill_and_reap(pid);
      return std::unexpected(ChildFailure{ChildFailure::Kind::Cancelled, {}});
    }
    // The descriptor turns readable when the process exits, which ends the sleep early. If
    // pidfd_open failed it is -1, and a plain sleep may add up to one step to the wait.
    if (pidfd.get() >= 0) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(kPollStep.count()));
    } else {
      std::this_thread::sleep_for(kPollStep);
    }
  }

  ChildOutcome outcome;
  outcome.out = out_reader.take();
  outcome.err = err_reader.take();
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else {
    // Follows the shell convention: a child ended by SIGKILL, signal 9, is reported as 137.
    outcome.exit_code = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// JSON output reader

class JsonStreamReader {
 public:
  // Recursive-descent parser over a borrowed text, which must outlive the reader. A read function
  // for a value starts with pos_ on its first character and on success leaves it just past the
  // last one. On failure fail sets error_, and false is passed straight up.
  explicit JsonStreamReader(std::string_view text) : s_(text) {}

  // DuckDB prints a separate array for each statement that returns rows, so values are read until
  // the text ends. Arrays are kept; other values are checked and dropped. After an error the
  // arrays finished so far remain: "[1] 5 [2" gives the array [1] plus an error.
  DuckdbJsonArrays read_all() {
    DuckdbJsonArrays result;
    skip_ws();
    while (pos_ < s_.size()) {
      if (s_[pos_] == '[') {
        std::vector<JsonValue> items;
        if (!read_array_items(items, 1)) break;
        result.arrays.push_back(std::move(items));
      } else {
        Json ignored;
        char first = s_[pos_];
        if (!read_value(ignored, 0)) break;
        // Objects and strings end with their own closing mark, so the next value may follow at
        // once. Numbers and words do not: "12abc" stops after 12 and is refused, whereas "12[3]"
        // is read as two values.
        bool self_delimiting = first == '{' || first == '"';
        if (!self_delimiting && pos_ < s_.size() && !may_follow_scalar(s_[pos_])) {
          fail("trailing characters");
          break;
        }
      }
      skip_ws();
    }
    if (!error_.empty()) result.error = error_;
    return result;
  }

 private:
  // Bounds the recursion and with it the stack use. An outermost array or object counts as depth
  // 1, so 128 nested levels pass and the 129th fails.
  static constexpr int kMaxDepth = 128;

  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool may_follow_scalar(char c) {
    return is_ws(c) || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ':' || c == '"';
  }

  void skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }

  bool fail(std::string_view what) { return fail_at(what, pos_); }
  // The position is worked out only on failure, by scanning from the start; columns count bytes.
  // At the end of the text there is no character to point at, so no 1 is added: "[1" fails at
  // column 2, and "[x" also at column 2, where the x stands.
  bool fail_at(std::string_view what, std::size_t at) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    std::size_t column = at >= s_.size() ? at - line_start : at - line_start + 1;
    error_ = fmt::format("{} at line {} column {}", what, line, column);
    return false;
  }

  bool read_value(Json& out, int depth) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    char c = s_[pos_];
    switch (c) {
      case '[': {
        std::vector<JsonValue> items;
        if (!read_array_items(items, depth + 1)) return false;
        out = Json::array();
        for (auto& item : items) out.push_back(std::move(*item));
        return true;
      }
      case '{': return read_object(out, depth + 1);
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return read_literal("true", out, Json(true));
      case 'f': return read_literal("false", out, Json(false));
      case 'n': return read_literal("null", out, Json(nullptr));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
        return fail("expected value");
    }
  }

  bool read_literal(std::string_view word, Json& out, Json value) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) {
        pos_ = s_.size();
        return fail("EOF while parsing a value");
      }
      if (s_[pos_ + i] != word[i]) return fail_at("expected ident", pos_ + i);
    }
    pos_ += word.size();
    out = std::move(value);
    return true;
  }

  bool read_array_items(std::vector<JsonValue>& items, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;  // '['
    skip_ws();
    if (pos_ >= s_.size()) return fail("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Json item;
      if (!read_value(item, depth)) return false;
      items.emplace_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return fail("expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') return fail("trailing comma");
    }
  }

  bool read_object(Json& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;  // '{'
    out = Json::object();
    skip_ws();
    if (pos_ >= s_.size()) return fail("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] != '"') return fail("key must be a string");
      std::string key;
      if (!read_string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      Json value;
      if (!read_value(value, depth)) return false;
      // A repeated key overwrites the earlier value: {"a":1,"a":2} is read as a = 2.
      out[key] = std::move(value);
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return fail("expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') return fail("trailing comma");
    }
  }

  bool read_hex4(unsigned& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      char c = s_[pos_];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
      value = value * 16 + d;
      ++pos_;
    }
    return true;
  }

  static void append_utf8(std::string& out, unsigned cp) { sorbel::utf8_append(out, cp); }

  bool read_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      std::size_t start = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        // Plain ASCII is appended as one run. A quote, a backslash, a control character or a byte
        // from 0x80 up ends the run and is handled below.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.substr(start, pos_ - start));
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        Utf8Char ch = utf8_decode_strict(s_, pos_);
        if (!ch.valid) return fail("invalid unicode code point");
        out.append(s_.substr(pos_, ch.len));
        pos_ += ch.len;
        continue;
      }
      // backslash
      ++pos_;
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return fail("unexpected end of hex escape");
            pos_ += 2;
            unsigned low;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          --pos_;
          return fail("invalid escape");
      }
    }
  }

  bool read_number(Json& out) {
    std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    auto digit_at = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    if (!digit_at(pos_)) return pos_ >= s_.size() ? fail("EOF while parsing a value") : fail("invalid number");
    // JSON allows no leading zeros. After a 0 no further integer digits are read, so in [01] the 1
    // is left over and the array reader refuses it.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit_at(pos_)) ++pos_;
    }
    bool integral = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (!digit_at(pos_)) return pos_ >= s_.size() ? fail("EOF while parsing a value") : fail("invalid number");
      while (digit_at(pos_)) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit_at(pos_)) return pos_ >= s_.size() ? fail("EOF while parsing a value") : fail("invalid number");
      while (digit_at(pos_)) ++pos_;
    }
    std::string_view text = s_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // Whole numbers stay exact while they fit 64 bits: up to 18446744073709551615 without a sign,
    // down to -9223372036854775808 with one. Beyond that they fall through to double and may lose
    // low digits.
    if (integral) {
      if (!negative) {
        std::uint64_t u = 0;
        if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
          out = u;
          return true;
        }
      } else {
        std::int64_t i = 0;
        if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
          out = i;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars reports underflow and overflow alike; only overflow is an error.
      static locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
      // The copy supplies the terminating null that strtod_l needs, and the fixed locale keeps the
      // point as decimal mark whatever the process locale is. 1e-400 comes back as 0 or close to
      // it and is kept; 1e400 becomes infinite and fails.
      std::string copy(text);
      d = ::strtod_l(copy.c_str(), nullptr, c_locale);
      if (std::isinf(d)) return fail_at("number out of range", start);
    } else if (r.ec != std::errc() || r.ptr != last) {
      return fail_at("invalid number", start);
    }
    out = d;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

// The error of a row read whose output was not valid JSON. DuckDB prints non-finite floats
// as bare tokens, the usual cause, so that case gets a message that says what to change.
EngineError duckdb_json_error(std::string_view parse_error, std::string_view output) {
  // This search only picks the wording: the parse has already failed when it runs.
  bool non_finite = output.find("NaN") != std::string_view::npos ||
                    output.find("Infinity") != std::string_view::npos;
  if (non_finite)
    return EngineError::query(fmt::format(
        "the result contains a non-finite number (NaN or Infinity), which DuckDB prints as a bare "
        "token that is not valid JSON, so the rows cannot be carried to this node. Replace them "
        "upstream - for example `CASE WHEN isfinite(x) THEN x END` in a Select or Custom SQL node "
        "- or cast the column to VARCHAR. ({})",
        parse_error));
  return EngineError::query(fmt::format("the DuckDB output could not be read as JSON: {}", parse_error));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public entry points

bool allow_unsigned_extensions() {
  // Two conditions must hold: the variable opts in and the policy agrees. " Yes " is trimmed and
  // lowered to "yes" and passes the first; an unset variable, invalid UTF-8 or another word gives
  // false without asking the policy.
  const char* raw = std::getenv("SORBEL_ALLOW_UNSIGNED_EXTENSIONS");
  if (raw == nullptr) return false;
  std::string_view value(raw);
  if (!is_valid_utf8(value)) return false;
  std::string lowered = ascii_lower(trim_view(value));
  if (lowered != "1" && lowered != "true" && lowered != "yes" && lowered != "on") return false;
  return policy_allows_unsigned_hook();
}

Result<std::string> run_duckdb_cli(const EngineContext& ctx, const std::optional<std::string>& database,
                                   std::string_view sql, bool json) {
  TRY(screen_sql_policy_hook(sql));
  std::error_code ec;
  if (!std::filesystem::exists(ctx.duckdb_bin, ec))
    return config_error(fmt::format("DuckDB engine isn't installed (expected at {}). Open Setup to install it.",
                                    ctx.duckdb_bin.string()));

  std::vector<std::string> args;
  if (database) {
    // -no-init keeps DuckDB from running the user's init file, whose settings could change the
    // output.
    args = {*database, "-storage-version", "v1.5.0", "-no-init"};
  } else {
    args = {":memory:", "-no-init"};
  }
  if (json) args.emplace_back("-json");
  if (allow_unsigned_extensions()) args.emplace_back("-unsigned");
  // Ends the script at the first failing statement, so that later ones do not run on a half-done
  // state.
  args.emplace_back("-bail");

  auto child = run_child(ctx.duckdb_bin, args, sql, ctx.cancel.get());
  if (!child) {
    switch (child.error().kind) {
      case ChildFailure::Kind::Start: return other_error("could not start duckdb: " + child.error().os_text);
      case ChildFailure::Kind::Wait: return other_error(child.error().os_text);
      case ChildFailure::Kind::Cancelled: return cancelled_error();
    }
  }
  if (child->exit_code == 0) return utf8_lossy(child->out);
  std::string err = utf8_lossy(child->err);
  // The error text is the first that is not blank: standard error, then standard output, then a
  // fixed sentence. The caller thus gets a message even when the child was killed without printing
  // one.
  if (auto t = trim_view(err); !t.empty()) return query_error(std::string(t));
  std::string out = utf8_lossy(child->out);
  if (auto t = trim_view(out); !t.empty()) return query_error(std::string(t));
  return query_error("DuckDB CLI exited with an error");
}

Result<void> run_duckdb_sql(const std::filesystem::path& duckdb_bin,
                            const std::filesystem::path& database, std::string_view sql) {
  TRY(screen_sql_policy_hook(sql));
  // The statement goes on standard input rather than after -c: an argument list is visible to
  // every user of the machine, and these statements may carry credentials. -bail keeps the
  // one-shot meaning of -c: the first failing statement ends the script.
  std::vector<std::string> args = {utf8_lossy(database.string()), "-storage-version", "v1.5.0", "-no-init"};
  if (allow_unsigned_extensions()) args.emplace_back("-unsigned");
  args.emplace_back("-bail");
  // No cancel flag is passed, so the wait simply blocks and Cancelled cannot occur; failures to
  // start and to wait both become query errors.
  auto child = run_child(duckdb_bin, args, sql, nullptr);
  if (!child) return query_error("duckdb CLI: " + child.error().os_text);
  if (child->exit_code == 0) return {};
  std::string err = utf8_lossy(child->err);
  return query_error(fmt::format("duckdb statement failed: {}", utf8_prefix(err, 500)));
}

DuckdbJsonArrays parse_duckdb_json(std::string_view output) {
  if (trim_view(output).empty()) return {};
  return JsonStreamReader(output).read_all();
}

// Drops the parse error, so the result may be just the arrays that came before a malformed part.
// Use parse_duckdb_json where that difference matters.
std::vector<std::vector<JsonValue>> parse_duckdb_json_result(std::string_view output) {
  return parse_duckdb_json(output).arrays;
}

Result<std::vector<JsonValue>> duckdb_query_json_rows(const EngineContext& ctx,
                                                      const std::optional<std::string>& database,
                                                      std::string_view sql) {
  TRY_ASSIGN(std::string output, run_duckdb_cli(ctx, database, sql, true));
  DuckdbJsonArrays parsed = parse_duckdb_json(output);
  // A parse error anywhere in the output refuses the whole result, even if the first array was
  // read completely.
  if (parsed.error) return std::unexpected(duckdb_json_error(*parsed.error, output));
  if (parsed.arrays.empty()) return std::vector<JsonValue>{};
  return std::move(parsed.arrays.front());
}

const std::vector<std::string>& list_duckdb_functions(const EngineContext& ctx) {
  static std::once_flag once;
  static std::vector<std::string> names;
  // The first call fills the list for the life of the process, with whatever context it was given;
  // concurrent callers wait for it. Nothing changes names afterwards, so the returned reference
  // can be read without a lock. A failed query returns normally from the lambda, which counts as
  // done: the list stays empty and is not asked for again.
  std::call_once(once, [&] {
    auto output = run_duckdb_cli(ctx, std::nullopt,
                                 "SELECT DISTINCT function_name FROM duckdb_functions() ORDER BY 1;", true);
    if (!output) return;
    auto arrays = parse_duckdb_json_result(*output);
    if (arrays.empty()) return;
    for (const JsonValue& row : arrays.back()) {
      // Rows without a text function_name are passed over.
      if (!row->is_object()) continue;
      auto it = row->find("function_name");
      if (it != row->end() && it->is_string()) names.push_back(it->get<std::string>());
    }
  });
  return names;
}

}  // namespace sorbel
