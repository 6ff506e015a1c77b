#include "mcp/stdio_server.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json_text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "mcp/method_outcome.h"
#include "mcp/methods.h"

namespace sorbel::mcp {
namespace {

// The protocol allows one more level than the engine's own reader.
constexpr int kMaxRequestNesting = 128;

std::string rpc_error_reply(const Json& id, std::int64_t code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = std::move(error);
  return json_to_compact(reply);
}

std::string rpc_result_reply(const Json& id, Json result) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return json_to_compact(reply);
}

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

}  // namespace

std::string overlong_line_reply() {
  return rpc_error_reply(Json(nullptr), kParseError,
                         fmt::format("parse error: line longer than {} bytes", kMaxLineBytes));
}

LineAnswer answer_line(std::string_view line) {
  if (!is_valid_utf8(line)) return {.stop = true};
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view text = trim_unicode(line);
  if (text.empty()) return {};
  auto message = parse_json_text(text, kMaxRequestNesting);
  if (!message) return {.reply = rpc_error_reply(Json(nullptr), kParseError, "parse error: " + message.error())};
  if (!message->is_object()) return {};
  auto id = message->find("id");
  if (id == message->end() || id->is_null()) return {};
  std::string_view method;
  if (auto m = message->find("method"); m != message->end() && m->is_string())
    method = m->get_ref<const std::string&>();
  Json params;
  if (auto p = message->find("params"); p != message->end()) params = std::move(*p);
  auto outcome = handle_method(method, params);
  if (!outcome) return {.reply = rpc_error_reply(*id, outcome.error().code, outcome.error().message)};
  return {.reply = rpc_result_reply(*id, std::move(*outcome.value()))};
}

void serve_fds(int in_fd, int out_fd) {
  RequestLineReader reader(in_fd);
  std::string line;
  for (;;) {
    auto status = reader.next(line);
    if (status == RequestLineReader::Status::End) return;
    if (status == RequestLineReader::Status::Overlong) {
      write_reply_line(out_fd, overlong_line_reply());
      continue;
    }
    LineAnswer answer = answer_line(line);
    if (answer.stop) return;
    if (answer.reply) write_reply_line(out_fd, std::move(*answer.reply));
  }
}

void serve_stdio() { serve_fds(STDIN_FILENO, STDOUT_FILENO); }

}  // namespace sorbel::mcp
