#include "mcp/stdio_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <mutex>
#include <thread>
#include <vector>

#include "mcp/methods.h"
#include "mcp/rpc_lines.h"
#include "mcp/tools/progress.h"

namespace sorbel::mcp {
namespace {

// Writes the whole text and a line break; a failed write (the agent closed its end) is
// ignored, as the loop goes on reading.
void write_reply_line(int fd, std::string text) {
  text.push_back('\n');
  std::string_view rest(text);
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Lines from a descriptor, each up to kMaxLineBytes kept; a longer one is consumed to its end.
class RequestLineReader {
 public:
  explicit RequestLineReader(int fd) : fd_(fd) {}

  enum class Status { Line, Overlong, End };

  Status next(std::string& line) {
    line.clear();
    bool overlong = false;
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        if (!fill()) {
          if (!any) return Status::End;
          return overlong ? Status::Overlong : Status::Line;
        }
      }
      any = true;
      const char* start = buffer_.data() + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
      if (!overlong) {
        if (line.size() + take > kMaxLineBytes) {
          overlong = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(start, take);
        }
      }
      pos_ += take;
      if (nl) {
        ++pos_;  // the "\n" itself
        return overlong ? Status::Overlong : Status::Line;
      }
    }
  }

 private:
  // False at end of input or on a read failure, which ends the loop the same way.
  bool fill() {
    for (;;) {
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  std::vector<char> buffer_ = std::vector<char>(std::size_t{1} << 16);
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// The stop flags of tool calls, raised with client_gone_flag() when the agent goes away.
struct CallStopFlags {
  std::mutex mu;
  std::vector<std::weak_ptr<std::atomic<bool>>> flags;
};

CallStopFlags& call_stop_flags() {
  static CallStopFlags flags;
  return flags;
}

void raise_call_stop_flags() {
  CallStopFlags& all = call_stop_flags();
  std::lock_guard lock(all.mu);
  for (const auto& weak : all.flags)
    if (auto flag = weak.lock()) flag->store(true);
}

// Watches `in_fd` for the agent closing its end, on a thread of its own, so that the hang-up is
// seen while a tool call holds the protocol loop. Only hang-ups wake it (POLLIN is not asked
// for), so it never reads and never competes with the loop for input. Destroying it stops and
// joins the thread.
class HangupWatcher {
 public:
  HangupWatcher(int in_fd, std::shared_ptr<std::atomic<bool>> gone) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      wake_[0] = wake_[1] = -1;
      return;
    }
    thread_ = std::thread([in_fd, gone = std::move(gone), wake = wake_[0]] {
      pollfd fds[2] = {{in_fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
      for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents != 0) return;
        if (fds[0].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) {
          gone->store(true);
          raise_call_stop_flags();
          return;
        }
      }
    });
  }
  ~HangupWatcher() {
    if (thread_.joinable()) {
      char byte = 1;
      while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

 private:
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

std::shared_ptr<std::atomic<bool>> client_gone_flag() {
  static const auto flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

std::shared_ptr<std::atomic<bool>> call_stop_flag() {
  CallStopFlags& all = call_stop_flags();
  std::lock_guard lock(all.mu);
  std::erase_if(all.flags, [](const auto& weak) { return weak.expired(); });
  // Read under the lock that the hang-up takes after raising the shared flag: a hang-up either
  // comes before (the flag starts raised) or finds this flag in the list.
  auto flag = std::make_shared<std::atomic<bool>>(client_gone_flag()->load());
  all.flags.push_back(flag);
  return flag;
}

namespace {

void serve_lines(int in_fd, int out_fd) {
  RequestLineReader reader(in_fd);
  std::string line;
  for (;;) {
    auto status = reader.next(line);
    if (status == RequestLineReader::Status::End) return;
    if (status == RequestLineReader::Status::Overlong) {
      write_reply_line(out_fd, overlong_line_reply());
      continue;
    }
    LineAnswer answer = answer_line(line, handle_method, fixed_method_result);
    if (answer.stop) return;
    if (answer.reply) write_reply_line(out_fd, std::move(*answer.reply));
  }
}

}  // namespace

void serve_fds(int in_fd, int out_fd) {
  client_gone_flag()->store(false);
  // A tool call's progress notifications go out on the same stream, between the replies.
  set_notification_writer([out_fd](std::string text) { write_reply_line(out_fd, std::move(text)); });
  {
    HangupWatcher watcher(in_fd, client_gone_flag());
    serve_lines(in_fd, out_fd);
  }
  set_notification_writer(nullptr);
  // Calls made in this process afterwards (tests) are not stopped by an agent already gone.
  client_gone_flag()->store(false);
}

void serve_stdio() { serve_fds(STDIN_FILENO, STDOUT_FILENO); }

}  // namespace sorbel::mcp
