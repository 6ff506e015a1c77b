// A small IMAP client over OpenSSL: one connection, commands sent one at a time, answers read
// with their literals, every wait bounded and watching the stop callback.

#include "imap_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>

#include "engine/base/process/sigpipe_block.h"

namespace sorbel::mail_bridge {

namespace {

using Clock = std::chrono::steady_clock;

// An answer line is short; only literals carry message bytes.
constexpr std::size_t kMaxImapLine = 1 << 20;

std::string openssl_error_text(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

struct ImapSession::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

ImapSession::ImapSession(const ImapConnectRequest& request) : request_(request) {}

ImapSession::~ImapSession() {
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool ImapSession::stopped() const { return request_.stopped && request_.stopped(); }

// Waits until the socket is ready for `events`, at most until `deadline` and at most the idle
// limit; false with error_ set otherwise.
bool ImapSession::wait_ready(short events, Clock::time_point deadline) {
  const auto idle_end = Clock::now() + std::chrono::milliseconds(request_.idle_limit_ms);
  for (;;) {
    if (stopped()) {
      error_ = "cancelled";
      return false;
    }
    const auto now = Clock::now();
    const auto end = std::min(deadline, idle_end);
    if (now >= end) {
      error_ = end == deadline ? "the server did not finish answering in time" : "the server stopped answering";
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) {
      error_ = std::strerror(errno);
      return false;
    }
  }
}

bool ImapSession::connect_tcp() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(request_.port);
  int rc = ::getaddrinfo(request_.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    error_ = std::string("could not resolve ") + request_.host + ": " + gai_strerror(rc);
    return false;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  if (found == nullptr) {
    error_ = "could not resolve to any addresses";
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(request_.connect_limit_ms);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      error_ = std::strerror(errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      fd_ = fd;
      return true;
    }
    if (errno != EINPROGRESS) {
      error_ = std::strerror(errno);
      ::close(fd);
      continue;
    }
    fd_ = fd;
    bool ready = false;
    for (;;) {
      if (stopped()) {
        error_ = "cancelled";
        break;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        error_ = "connection timed out";
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      pollfd p{fd, POLLOUT, 0};
      int prc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
      if (prc > 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr == 0) ready = true;
        else error_ = std::strerror(soerr);
        break;
      }
      if (prc < 0 && errno != EINTR) {
        error_ = std::strerror(errno);
        break;
      }
    }
    if (ready) return true;
    ::close(fd);
    fd_ = -1;
    if (error_ == "cancelled") return false;
  }
  return false;
}

bool ImapSession::start_tls() {
  SigpipeBlock no_sigpipe;
  tls_ = std::make_unique<Tls>();
  tls_->ctx = SSL_CTX_new(TLS_client_method());
  if (tls_->ctx == nullptr) {
    error_ = openssl_error_text("could not make a TLS context");
    return false;
  }
  SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(tls_->ctx, SSL_VERIFY_PEER, nullptr);
  // The given roots are the only ones trusted; a certificate that does not parse is skipped.
  X509_STORE* store = SSL_CTX_get_cert_store(tls_->ctx);
  BIO* bio = BIO_new_mem_buf(request_.trust_roots_pem.data(), static_cast<int>(request_.trust_roots_pem.size()));
  if (bio != nullptr) {
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(bio);
  }
  ERR_clear_error();
  tls_->ssl = SSL_new(tls_->ctx);
  if (tls_->ssl == nullptr) {
    error_ = openssl_error_text("could not make a TLS connection");
    return false;
  }
  in6_addr ip6{};
  in_addr ip4{};
  const bool is_ip = ::inet_pton(AF_INET, request_.host.c_str(), &ip4) == 1 ||
                     ::inet_pton(AF_INET6, request_.host.c_str(), &ip6) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(tls_->ssl);
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, request_.host.c_str());
  } else {
    SSL_set_tlsext_host_name(tls_->ssl, request_.host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, request_.host.c_str(), 0);
  }
  SSL_set_fd(tls_->ssl, fd_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(request_.connect_limit_ms);
  for (;;) {
    int rc = SSL_connect(tls_->ssl);
    if (rc == 1) break;
    int err = SSL_get_error(tls_->ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!wait_ready(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return false;
      continue;
    }
    long verify = SSL_get_verify_result(tls_->ssl);
    if (verify != X509_V_OK) {
      error_ = std::string("TLS certificate of ") + request_.host +
               " not accepted: " + X509_verify_cert_error_string(verify);
    } else {
      error_ = "TLS handshake failed: " + openssl_error_text("the server closed the connection");
    }
    return false;
  }
  tls_on_ = true;
  return true;
}

bool ImapSession::fill(Clock::time_point deadline) {
  SigpipeBlock no_sigpipe;
  char chunk[16384];
  for (;;) {
    long n = 0;
    if (tls_on_) {
      int rc = SSL_read(tls_->ssl, chunk, sizeof chunk);
      if (rc > 0) {
        n = rc;
      } else {
        int err = SSL_get_error(tls_->ssl, rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          if (!wait_ready(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return false;
          continue;
        }
        error_ = err == SSL_ERROR_ZERO_RETURN ? "the server closed the connection"
                                              : "TLS read failed: " + openssl_error_text("connection lost");
        return false;
      }
    } else {
      ssize_t rc = ::recv(fd_, chunk, sizeof chunk, 0);
      if (rc > 0) {
        n = rc;
      } else if (rc == 0) {
        error_ = "the server closed the connection";
        return false;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (!wait_ready(POLLIN, deadline)) return false;
        continue;
      } else {
        error_ = std::strerror(errno);
        return false;
      }
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

bool ImapSession::send_all(std::string_view bytes) {
  SigpipeBlock no_sigpipe;
  const auto deadline = Clock::now() + std::chrono::milliseconds(request_.command_limit_ms);
  while (!bytes.empty()) {
    if (tls_on_) {
      int rc = SSL_write(tls_->ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (rc > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(rc));
        continue;
      }
      int err = SSL_get_error(tls_->ssl, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (!wait_ready(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return false;
        continue;
      }
      error_ = "TLS write failed: " + openssl_error_text("connection lost");
      return false;
    }
    ssize_t rc = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (rc > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(rc));
    } else if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!wait_ready(POLLOUT, deadline)) return false;
    } else {
      error_ = std::strerror(errno);
      return false;
    }
  }
  return true;
}

// One line without its CRLF.
bool ImapSession::read_line(std::string& line, Clock::time_point deadline) {
  std::size_t scanned = 0;
  for (;;) {
    std::size_t at = buffer_.find("\r\n", scanned);
    if (at != std::string::npos) {
      line.assign(buffer_, 0, at);
      buffer_.erase(0, at + 2);
      return true;
    }
    scanned = buffer_.empty() ? 0 : buffer_.size() - 1;
    if (buffer_.size() > kMaxImapLine) {
      error_ = "the server sent a line of over 1 MiB";
      return false;
    }
    if (!fill(deadline)) return false;
  }
}

bool ImapSession::read_bytes(std::string& out, std::size_t count, Clock::time_point deadline) {
  while (buffer_.size() < count)
    if (!fill(deadline)) return false;
  out.assign(buffer_, 0, count);
  buffer_.erase(0, count);
  return true;
}

// The literal a line announces at its end ("{123}" or "{123+}"), if any.
std::optional<std::uint64_t> announced_literal(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

bool ImapSession::read_response(ImapResponse& response, Clock::time_point deadline, std::uint64_t max_literal,
                                std::uint64_t& literal_budget) {
  response = {};
  std::string line;
  for (;;) {
    if (!read_line(line, deadline)) return false;
    auto literal = announced_literal(line);
    response.text += line;
    if (!literal) return true;
    if (*literal > max_literal || *literal > literal_budget) {
      error_ = "the server sent a message of " + std::to_string(*literal) + " bytes, over the limit of " +
               std::to_string(std::min(max_literal, literal_budget)) + " bytes";
      return false;
    }
    literal_budget -= *literal;
    response.text += "\r\n";  // marks where the literal's bytes belong
    std::string bytes;
    if (!read_bytes(bytes, static_cast<std::size_t>(*literal), deadline)) return false;
    response.literals.push_back(std::move(bytes));
  }
}

std::optional<std::string> ImapSession::command(std::string_view text, const UntaggedHandler& on_untagged,
                                                std::uint64_t max_literal, std::uint64_t literal_budget) {
  const std::string tag = "S" + std::to_string(++tag_counter_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(request_.command_limit_ms);
  std::string wire = tag + " " + std::string(text) + "\r\n";
  if (!send_all(wire)) return error_;
  for (;;) {
    ImapResponse response;
    if (!read_response(response, deadline, max_literal, literal_budget)) return error_;
    std::string_view t = response.text;
    if (t.starts_with("* ")) {
      if (t.size() >= 5 && ascii_iequal(t.substr(2, 3), "BYE")) {
        // A BYE before the tagged answer is the server ending the session.
        if (!ascii_iequal(text.substr(0, std::min<std::size_t>(text.size(), 6)), "LOGOUT")) {
          error_ = "the server ended the session: " + std::string(t.substr(2));
          return error_;
        }
      }
      if (on_untagged) on_untagged(response);
      continue;
    }
    if (t.starts_with("+")) {
      error_ = "the server asked for more input than was sent";
      return error_;
    }
    if (!t.starts_with(tag + " ")) continue;  // a stray tagged line of no command of ours
    std::string_view rest = t.substr(tag.size() + 1);
    if (rest.size() >= 2 && ascii_iequal(rest.substr(0, 2), "OK")) return std::nullopt;
    return std::string(rest);
  }
}

bool ImapSession::open() {
  if (!connect_tcp()) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(request_.connect_limit_ms);
  const bool implicit = request_.port == 993;
  if (implicit && !start_tls()) return false;
  std::string greeting;
  if (!read_line(greeting, deadline)) return false;
  if (!greeting.starts_with("* OK") && !greeting.starts_with("* PREAUTH")) {
    error_ = "unexpected greeting: " + greeting.substr(0, 200);
    return false;
  }
  if (implicit) return true;

  bool offers_starttls = false;
  auto on_capability = [&](const ImapResponse& r) {
    std::string_view t = r.text;
    if (t.size() < 12 || !ascii_iequal(t.substr(2, 10), "CAPABILITY")) return;
    std::size_t at = 12;
    while (at < t.size()) {
      std::size_t end = t.find(' ', at + 1);
      std::string_view word = t.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
      if (ascii_iequal(word, "STARTTLS")) offers_starttls = true;
      if (end == std::string_view::npos) break;
      at = end;
    }
  };
  if (auto failed = command("CAPABILITY", on_capability, 1 << 20, 1 << 20)) {
    error_ = "CAPABILITY failed: " + *failed;
    return false;
  }
  if (!offers_starttls) {
    error_ = "the server on port " + std::to_string(request_.port) +
             " does not offer STARTTLS, and logging in without TLS would expose the password";
    return false;
  }
  if (auto failed = command("STARTTLS", {}, 1 << 20, 1 << 20)) {
    error_ = "STARTTLS failed: " + *failed;
    return false;
  }
  // Bytes the server sent after its answer to STARTTLS arrived in the clear and would pass
  // as protected ones (an injected answer): refuse them.
  if (!buffer_.empty()) {
    error_ = "the server sent data after agreeing to STARTTLS";
    return false;
  }
  return start_tls();
}

void ImapSession::logout() {
  // A short, bounded goodbye: its outcome is of no interest.
  request_.command_limit_ms = std::min<std::uint32_t>(request_.command_limit_ms, 5'000);
  request_.idle_limit_ms = std::min<std::uint32_t>(request_.idle_limit_ms, 5'000);
  (void)command("LOGOUT", {}, 1 << 20, 1 << 20);
}

// ---- Reading answer items ----

std::optional<ImapValue> ImapValueReader::value() {
  skip_spaces();
  if (at_ >= text_.size()) return std::nullopt;
  char c = text_[at_];
  ImapValue v;
  if (c == '(') {
    ++at_;
    v.kind = ImapValue::List;
    for (;;) {
      skip_spaces();
      if (at_ >= text_.size()) return std::nullopt;
      if (text_[at_] == ')') {
        ++at_;
        return v;
      }
      auto item = value();
      if (!item) return std::nullopt;
      v.items.push_back(std::move(*item));
    }
  }
  if (c == '"') {
    ++at_;
    v.kind = ImapValue::String;
    while (at_ < text_.size() && text_[at_] != '"') {
      if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
      v.text.push_back(text_[at_++]);
    }
    if (at_ >= text_.size()) return std::nullopt;
    ++at_;
    return v;
  }
  if (c == '{') {
    std::size_t close = text_.find("}\r\n", at_);
    if (close == std::string_view::npos || next_literal_ >= literals_.size()) return std::nullopt;
    at_ = close + 3;
    v.kind = ImapValue::String;
    v.text = literals_[next_literal_++];
    return v;
  }
  v.kind = ImapValue::Atom;
  std::size_t start = at_;
  int brackets = 0;
  while (at_ < text_.size()) {
    char d = text_[at_];
    if (d == '[') ++brackets;
    if (d == ']') --brackets;
    if (brackets <= 0 && (d == ' ' || d == '(' || d == ')' || d == '\r' || d == '\n')) {
      // "BODY[]<0>" keeps its brackets; a "(" inside brackets belongs to the name.
      break;
    }
    ++at_;
  }
  if (at_ == start) return std::nullopt;
  v.text = std::string(text_.substr(start, at_ - start));
  return v;
}

void ImapValueReader::skip_spaces() {
  while (at_ < text_.size() && text_[at_] == ' ') ++at_;
}

std::optional<std::uint64_t> imap_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::string> imap_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool imap_names_equal(std::string_view a, std::string_view b) { return ascii_iequal(a, b); }

}  // namespace sorbel::mail_bridge
