#include "engine/connectors/remote/ftp/client.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/context/remote/limits.h"

namespace sorbel {

namespace {

// A reply line longer than this, or a reply of more lines than this in all, is no FTP reply.
constexpr std::size_t kFtpMaxReplyBytes = 64 * 1024;
// A name listing larger than this is refused.
constexpr std::size_t kFtpMaxListingBytes = 64u << 20;

struct FtpWaitError {
  bool timed_out = false;
  std::string text;
};

// Waits until `fd` is ready for `events`, in 100 ms slices so the cancel flag is seen.
std::expected<void, FtpWaitError> ftp_wait(int fd, short events, const std::atomic<bool>* cancel) {
  const auto limit = remote_time_limit();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (cancel != nullptr && cancel->load()) return std::unexpected(FtpWaitError{false, "cancelled"});
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return std::unexpected(FtpWaitError{false, std::strerror(errno)});
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(
          FtpWaitError{true, fmt::format("no answer from the server within {}ms", limit.count())});
  }
}

std::expected<std::size_t, FtpWaitError> ftp_recv(int fd, char* data, std::size_t size,
                                                  const std::atomic<bool>* cancel) {
  while (true) {
    if (auto ready = ftp_wait(fd, POLLIN, cancel); !ready) return std::unexpected(ready.error());
    const ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected(FtpWaitError{false, std::strerror(errno)});
  }
}

std::expected<void, std::string> ftp_send_all(int fd, std::string_view data, const std::atomic<bool>* cancel) {
  while (!data.empty()) {
    if (auto ready = ftp_wait(fd, POLLOUT, cancel); !ready) return std::unexpected(ready.error().text);
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

std::string ftp_reply_error(const FtpReply& reply) {
  return fmt::format("unexpected reply {} {}", reply.code, reply.text);
}

bool ftp_reply_in(const FtpReply& reply, std::initializer_list<int> codes) {
  for (int c : codes)
    if (reply.code == c) return true;
  return false;
}

struct FtpFdCloser {
  int fd;
  ~FtpFdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FtpConnection::FtpConnection(int fd, const std::atomic<bool>* cancel) : fd_(fd), cancel_(cancel) {}

FtpConnection::FtpConnection(FtpConnection&& other) noexcept
    : fd_(other.fd_), out_of_step_(other.out_of_step_), cancel_(other.cancel_), buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
}

FtpConnection::~FtpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FtpReply, std::string> FtpConnection::read_reply() {
  auto reply = read_one_reply();
  // A reply that did not arrive whole may still come, and would then be read as the answer to
  // the next command.
  if (!reply) out_of_step_ = true;
  return reply;
}

std::expected<FtpReply, std::string> FtpConnection::read_one_reply() {
  FtpReply reply;
  std::string code_text;
  std::size_t total = 0;
  bool first = true;
  while (true) {
    std::size_t end;
    while ((end = buffer_.find('\n')) == std::string::npos) {
      if (buffer_.size() > kFtpMaxReplyBytes) return std::unexpected(std::string("reply line too long"));
      char chunk[4096];
      auto got = ftp_recv(fd_, chunk, sizeof chunk, cancel_);
      if (!got) return std::unexpected(got.error().timed_out ? "timeout: " + got.error().text : got.error().text);
      if (*got == 0) return std::unexpected(std::string("connection closed by the server"));
      buffer_.append(chunk, *got);
    }
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    total += line.size();
    if (total > kFtpMaxReplyBytes) return std::unexpected(std::string("reply too long"));
    const bool has_code = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                          std::isdigit(static_cast<unsigned char>(line[1])) &&
                          std::isdigit(static_cast<unsigned char>(line[2]));
    if (first) {
      if (!has_code) return std::unexpected(fmt::format("malformed reply: {}", utf8_lossy(line)));
      code_text = line.substr(0, 3);
      reply.code = std::stoi(code_text);
      first = false;
    }
    const std::string text = utf8_lossy(line.size() > 4 ? std::string_view(line).substr(4) : std::string_view());
    if (!reply.text.empty()) reply.text += "\n";
    reply.text += has_code && line.starts_with(code_text) ? text : utf8_lossy(line);
    // The last line repeats the code followed by a blank (or ends right after it).
    if (line.starts_with(code_text) && (line.size() == 3 || line[3] == ' ')) return reply;
  }
}

std::expected<void, std::string> FtpConnection::send_line(std::string_view line) {
  if (out_of_step_)
    return std::unexpected(std::string("the control connection is out of step: a reply to an earlier command is "
                                       "still owed, so no further command is sent on it"));
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return std::unexpected(std::string("a line break or NUL in a command is refused"));
  return ftp_send_all(fd_, std::string(line) + "\r\n", cancel_);
}

std::expected<FtpReply, std::string> FtpConnection::command(std::string_view line) {
  if (auto sent = send_line(line); !sent) return std::unexpected(std::move(sent.error()));
  return read_reply();
}

std::expected<void, std::string> FtpConnection::login(std::string_view user, std::string_view password) {
  auto reply = command(fmt::format("USER {}", user));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->code == 230) return {};
  if (reply->code != 331) return std::unexpected(ftp_reply_error(*reply));
  reply = command(fmt::format("PASS {}", password));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->code != 230 && reply->code != 202) return std::unexpected(ftp_reply_error(*reply));
  return {};
}

std::expected<void, std::string> FtpConnection::binary_mode() {
  auto reply = command("TYPE I");
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->code != 200) return std::unexpected(ftp_reply_error(*reply));
  return {};
}

std::expected<void, std::string> FtpConnection::change_directory(std::string_view directory) {
  auto reply = command(fmt::format("CWD {}", directory));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!ftp_reply_in(*reply, {200, 250})) return std::unexpected(ftp_reply_error(*reply));
  return {};
}

std::expected<int, std::string> FtpConnection::open_passive() {
  auto reply = command("PASV");
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->code != 227) return std::unexpected(ftp_reply_error(*reply));
  // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": only the port is taken.
  std::vector<unsigned> numbers;
  unsigned current = 0;
  bool in_number = false;
  for (char c : reply->text) {
    if (c >= '0' && c <= '9') {
      current = current * 10 + static_cast<unsigned>(c - '0');
      if (current > 255) break;
      in_number = true;
    } else {
      if (in_number) numbers.push_back(current);
      current = 0;
      in_number = false;
      if (c != ',' && numbers.size() == 6) break;
      if (c != ',' && c != ' ' && !numbers.empty() && numbers.size() < 6) numbers.clear();
    }
  }
  if (in_number) numbers.push_back(current);
  if (numbers.size() < 6) return std::unexpected(fmt::format("malformed PASV reply: {}", reply->text));
  const std::size_t n = numbers.size();
  const std::uint16_t port = static_cast<std::uint16_t>(numbers[n - 2] * 256 + numbers[n - 1]);
  TcpAddress peer;
  peer.length = sizeof peer.addr;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer.addr), &peer.length) != 0)
    return std::unexpected(fmt::format("data connection: {}", std::strerror(errno)));
  if (peer.addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&peer.addr)->sin_port = htons(port);
  } else if (peer.addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&peer.addr)->sin6_port = htons(port);
  } else {
    return std::unexpected(std::string("data connection: the control connection is not TCP"));
  }
  auto data = connect_tcp(peer, std::chrono::steady_clock::now() + remote_time_limit(), cancel_);
  if (!data) return std::unexpected(fmt::format("data connection: {}", data.error().text));
  return *data;
}

std::expected<std::vector<std::string>, std::string> FtpConnection::name_list(std::size_t max_names) {
  auto data = open_passive();
  if (!data) return std::unexpected(std::move(data.error()));
  FtpFdCloser closer{*data};
  auto opened = command("NLST");
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!ftp_reply_in(*opened, {125, 150})) return std::unexpected(ftp_reply_error(*opened));
  std::string listing;
  char chunk[16384];
  while (true) {
    auto got = ftp_recv(closer.fd, chunk, sizeof chunk, cancel_);
    if (!got) {
      out_of_step_ = true;
      return std::unexpected(got.error().text);
    }
    if (*got == 0) break;
    listing.append(chunk, *got);
    if (listing.size() > kFtpMaxListingBytes) {
      abort_transfer(std::exchange(closer.fd, -1));
      return std::unexpected(fmt::format("the listing is larger than {} bytes", kFtpMaxListingBytes));
    }
  }
  ::close(closer.fd);
  closer.fd = -1;
  auto done = read_reply();
  if (!done) return std::unexpected(std::move(done.error()));
  if (!ftp_reply_in(*done, {226, 250})) return std::unexpected(ftp_reply_error(*done));
  std::vector<std::string> names;
  std::string_view rest(listing);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (names.size() >= max_names)
      return std::unexpected(fmt::format("the listing holds more than {} names", max_names));
    names.push_back(utf8_lossy(line));
  }
  return names;
}

std::expected<std::uint64_t, std::string> FtpConnection::size(std::string_view name) {
  auto reply = command(fmt::format("SIZE {}", name));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->code != 213) return std::unexpected(ftp_reply_error(*reply));
  std::string_view text = trim_view(reply->text);
  std::size_t start = text.size();
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  auto value = parse_unsigned_decimal(text.substr(start));
  if (start == text.size() || !value) return std::unexpected(fmt::format("malformed SIZE reply: {}", reply->text));
  return *value;
}

std::expected<std::string, std::string> FtpConnection::modified(std::string_view name) {
  auto reply = command(fmt::format("MDTM {}", name));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->code != 213) return std::unexpected(ftp_reply_error(*reply));
  const std::string& t = reply->text;
  for (std::size_t i = 0; i + 14 <= t.size(); ++i) {
    bool digits = true;
    for (std::size_t k = 0; k < 14 && digits; ++k) digits = t[i + k] >= '0' && t[i + k] <= '9';
    if (!digits) continue;
    auto num = [&](std::size_t at, std::size_t len) { return std::stoi(t.substr(i + at, len)); };
    const int month = num(4, 2), day = num(6, 2), hour = num(8, 2), minute = num(10, 2), second = num(12, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) break;
    return fmt::format("{}-{}-{}T{}:{}:{}Z", t.substr(i, 4), t.substr(i + 4, 2), t.substr(i + 6, 2),
                       t.substr(i + 8, 2), t.substr(i + 10, 2), t.substr(i + 12, 2));
  }
  return std::unexpected(fmt::format("malformed MDTM reply: {}", reply->text));
}

std::expected<std::string, std::string> FtpConnection::working_directory() {
  auto reply = command("PWD");
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->code != 257) return std::unexpected(ftp_reply_error(*reply));
  // 257 "/a ""quoted"" name" is the current directory: a quote inside the name is doubled.
  const std::string& t = reply->text;
  const std::size_t open = t.find('"');
  if (open == std::string::npos) return std::unexpected(fmt::format("malformed PWD reply: {}", t));
  std::string path;
  for (std::size_t i = open + 1; i < t.size(); ++i) {
    if (t[i] != '"') {
      path.push_back(t[i]);
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '"') {
      path.push_back('"');
      ++i;
      continue;
    }
    return path;
  }
  return std::unexpected(fmt::format("malformed PWD reply: {}", t));
}

std::expected<bool, std::string> FtpConnection::is_directory(std::string_view name, std::string_view home) {
  auto into = command(fmt::format("CWD {}", name));
  if (!into) return std::unexpected(std::move(into.error()));
  if (!ftp_reply_in(*into, {200, 250})) return false;
  auto back = command(fmt::format("CWD {}", home));
  if (!back) return std::unexpected(std::move(back.error()));
  if (!ftp_reply_in(*back, {200, 250}))
    return std::unexpected(fmt::format("cannot return to {}: {}", home, ftp_reply_error(*back)));
  return true;
}

void FtpConnection::abort_transfer(int data_fd) {
  // A reset rather than an orderly close: a server blocked writing the rest of the file sees
  // its write fail at once instead of after its own time limit.
  linger reset{1, 0};
  ::setsockopt(data_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(data_fd);
  out_of_step_ = true;
  // Servers differ in what they say here: a 426 for the cut transfer then a 226 or 225 for the
  // ABOR, or a 226 for a transfer that had already ended. The NOOP's 200 marks the end of it all.
  if (!ftp_send_all(fd_, "ABOR\r\nNOOP\r\n", cancel_)) return;
  constexpr int kMaxRepliesAfterAbort = 8;
  for (int i = 0; i < kMaxRepliesAfterAbort; ++i) {
    auto reply = read_one_reply();
    if (!reply) return;
    if (reply->code == 200) {
      out_of_step_ = false;
      return;
    }
  }
}

std::expected<std::string, FtpTransferError> FtpConnection::retrieve(std::string_view name, std::uint64_t max_bytes) {
  auto broken = [](std::string text) {
    return std::unexpected(FtpTransferError{FtpTransferFailure::Broken, std::move(text)});
  };
  auto refused = [](const FtpReply& reply) {
    return std::unexpected(FtpTransferError{FtpTransferFailure::Refused, fmt::format("{} {}", reply.code, reply.text)});
  };
  auto data = open_passive();
  if (!data) return broken(std::move(data.error()));
  FtpFdCloser closer{*data};
  auto opened = command(fmt::format("RETR {}", name));
  if (!opened) return broken(std::move(opened.error()));
  if (!ftp_reply_in(*opened, {125, 150})) return refused(*opened);
  std::string bytes;
  char chunk[65536];
  while (true) {
    auto got = ftp_recv(closer.fd, chunk, sizeof chunk, cancel_);
    if (!got) {
      out_of_step_ = true;
      return broken(std::move(got.error().text));
    }
    if (*got == 0) break;
    if (bytes.size() + *got > max_bytes) {
      abort_transfer(std::exchange(closer.fd, -1));
      return std::unexpected(
          FtpTransferError{FtpTransferFailure::TooLarge, fmt::format("the file is larger than {} bytes", max_bytes)});
    }
    bytes.append(chunk, *got);
  }
  ::close(closer.fd);
  closer.fd = -1;
  auto done = read_reply();
  if (!done) return broken(std::move(done.error()));
  if (!ftp_reply_in(*done, {226, 250})) return refused(*done);
  return bytes;
}

std::expected<void, std::string> FtpConnection::store(
    std::string_view name,
    const std::function<std::expected<std::size_t, std::string>(char*, std::size_t)>& read) {
  auto data = open_passive();
  if (!data) return std::unexpected(std::move(data.error()));
  FtpFdCloser closer{*data};
  auto opened = command(fmt::format("STOR {}", name));
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!ftp_reply_in(*opened, {125, 150})) return std::unexpected(ftp_reply_error(*opened));
  std::string buffer(64 * 1024, '\0');
  while (true) {
    auto got = read(buffer.data(), buffer.size());
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    if (auto sent = ftp_send_all(closer.fd, std::string_view(buffer.data(), *got), cancel_); !sent)
      return std::unexpected(std::move(sent.error()));
  }
  ::close(closer.fd);
  closer.fd = -1;
  auto done = read_reply();
  if (!done) return std::unexpected(std::move(done.error()));
  if (!ftp_reply_in(*done, {226, 250})) return std::unexpected(ftp_reply_error(*done));
  return {};
}

std::expected<void, std::string> FtpConnection::rename(std::string_view from, std::string_view to) {
  auto reply = command(fmt::format("RNFR {}", from));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->code != 350) return std::unexpected(ftp_reply_error(*reply));
  reply = command(fmt::format("RNTO {}", to));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!ftp_reply_in(*reply, {200, 250})) return std::unexpected(ftp_reply_error(*reply));
  return {};
}

std::expected<void, std::string> FtpConnection::remove(std::string_view name) {
  auto reply = command(fmt::format("DELE {}", name));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!ftp_reply_in(*reply, {200, 250})) return std::unexpected(ftp_reply_error(*reply));
  return {};
}

void FtpConnection::quit() { (void)command("QUIT"); }

bool looks_like_sftp_server(std::string_view host, std::uint16_t port) {
  if (port == 22) return true;
  const std::string lowered = ascii_lower(trim_view(host));
  return lowered.starts_with("sftp://") || lowered.starts_with("ssh://");
}

std::expected<FtpConnection, std::string> ftp_connect_with_greeting(const std::string& address,
                                                                    const std::atomic<bool>* cancel) {
  const std::size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? "21" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto addresses = resolve_tcp(host, port);
  if (!addresses) return std::unexpected(fmt::format("resolve {}: {}", address, addresses.error()));
  if (addresses->empty()) return std::unexpected(fmt::format("resolve {}: no address", address));
  const auto limit = remote_time_limit();
  std::string last;
  for (const TcpAddress& a : *addresses) {
    auto fd = connect_tcp(a, std::chrono::steady_clock::now() + limit, cancel);
    if (!fd) {
      if (fd.error().cancelled) return std::unexpected(std::string("cancelled"));
      last = fd.error().timed_out ? std::string(std::strerror(ETIMEDOUT)) : fd.error().text;
      continue;
    }
    FtpConnection connection(*fd, cancel);
    auto greeting = connection.read_reply();
    if (!greeting) {
      last = greeting.error().starts_with("timeout: ")
                 ? fmt::format("the server accepted the connection but sent no greeting within {}ms", limit.count())
                 : greeting.error();
      if (cancel != nullptr && cancel->load()) return std::unexpected(std::string("cancelled"));
      continue;
    }
    if (greeting->code != 220) {
      last = ftp_reply_error(*greeting);
      continue;
    }
    return connection;
  }
  return std::unexpected(last);
}

}  // namespace sorbel
