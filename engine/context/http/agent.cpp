#include "engine/context/http/agent.h"
#include "engine/base/bridge_module.h"
#include "engine/context/curl_bridge/curl_bridge.h"
#include "engine/context/engine_settings.h"
#include "engine/context/http/internal_address.h"
#include "engine/context/policy.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace sorbel {

namespace {

// ---------------------------------------------------------------------------------------------
// Small text helpers

// The value of a variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

void warn(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------------
// Proxy text

}  // namespace

// Held by HttpAgent::Impl, so it cannot sit in the anonymous namespace: a class with external
// linkage may not hold a member of a file-local type.
namespace http_agent_detail {
struct ParsedProxy {
  std::string scheme;  // libcurl's scheme name
  std::string host;    // brackets kept for IPv6
  std::uint16_t port = 0;
  std::optional<std::string> user;
  std::optional<std::string> password;

  std::string url() const { return fmt::format("{}://{}:{}", scheme, host, port); }
};
}  // namespace http_agent_detail

using http_agent_detail::ParsedProxy;

namespace {

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::expected<ParsedProxy, std::string> parse_proxy(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  ParsedProxy p;
  std::string_view rest = text;
  std::uint16_t default_port = 80;
  if (auto pos = text.find("://"); pos == std::string_view::npos) {
    p.scheme = "http";
  } else {
    std::string_view scheme = text.substr(0, pos);
    rest = text.substr(pos + 3);
    if (scheme == "http") {
      p.scheme = "http";
    } else if (scheme == "socks4") {
      p.scheme = "socks4";
      default_port = 1080;
    } else if (scheme == "socks4a") {
      p.scheme = "socks4a";
      default_port = 1080;
    } else if (scheme == "socks" || scheme == "socks5") {
      p.scheme = "socks5";
      default_port = 1080;
    } else {
      return std::unexpected(fmt::format(
          "unsupported proxy scheme '{}' (use http, socks4, socks4a, socks or socks5)", scheme));
    }
  }
  // A path, query or fragment after the address says nothing about the proxy; drop it.
  std::string_view authority = rest;
  if (auto end = authority.find_first_of("/?#"); end != std::string_view::npos) {
    authority = authority.substr(0, end);
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    p.user = percent_decode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) p.password = percent_decode(userinfo.substr(colon + 1));
  }
  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid proxy address");
      port_text = after.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return std::unexpected("empty host");
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '%' || c == '<' || c == '>' ||
        c == '"' || c == '^' || c == '|') {
      return std::unexpected("invalid domain character");
    }
  }
  p.host = ascii_lower(host);
  p.port = default_port;
  if (port_text) {
    unsigned port = 0;
    auto [end, ec] =
        std::from_chars(port_text->data(), port_text->data() + port_text->size(), port);
    if (port_text->empty() || ec != std::errc() || end != port_text->data() + port_text->size() ||
        port > 65535) {
      return std::unexpected("invalid port number");
    }
    p.port = static_cast<std::uint16_t>(port);
  }
  return p;
}

// The proxy text for a message, with any password replaced.
std::string redact_proxy(std::string_view text) {
  auto scheme_end = text.find("://");
  std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  auto colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return fmt::format("{}:***{}", text.substr(0, colon), text.substr(at));
}

// ---------------------------------------------------------------------------------------------
// Trust roots

// Appends every certificate of `text` (PEM blocks; or one DER certificate when `allow_der`)
// to `out` as PEM. Blocks that do not parse are skipped.
std::size_t collect_certificates(std::string_view text, bool allow_der, std::string& out) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t count = 0;
  auto append_pem = [&](X509* cert) {
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem == nullptr) return;
    if (PEM_write_bio_X509(mem, cert) == 1) {
      char* data = nullptr;
      long len = BIO_get_mem_data(mem, &data);
      if (len > 0) {
        out.append(data, static_cast<std::size_t>(len));
        ++count;
      }
    }
    BIO_free(mem);
  };
  bool any_block = false;
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    std::size_t end = text.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) break;
    any_block = true;
    std::string_view block = text.substr(pos, end + kEnd.size() - pos);
    // A BEGIN inside the block means the earlier one was never closed: start again from there.
    if (auto inner = block.find(kBegin, kBegin.size()); inner != std::string_view::npos) {
      pos += inner;
      continue;
    }
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (bio != nullptr) {
      if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        append_pem(cert);
        X509_free(cert);
      }
      BIO_free(bio);
    }
    pos = end + kEnd.size();
  }
  if (!any_block && allow_der && !text.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(text.size()))) {
      append_pem(cert);
      X509_free(cert);
    }
  }
  return count;
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  std::string data;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (failed) return std::unexpected(std::string(std::strerror(err)));
  return data;
}

void add_os_roots(TlsClientConfig& config) {
  auto report = [](const std::string& what) {
    warn(fmt::format("sorbel: could not read part of the OS certificate store: {}", what));
  };
  auto add_file = [&](const std::filesystem::path& file, bool allow_der) {
    auto text = read_whole_file(file);
    if (!text) {
      report(fmt::format("{}: {}", file.string(), text.error()));
      return;
    }
    config.trust_root_count += collect_certificates(*text, allow_der, config.trust_roots_pem);
  };
  auto add_dir = [&](const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
      report(fmt::format("{}: {}", dir.string(), ec.message()));
      return;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) {
        report(fmt::format("{}: {}", dir.string(), ec.message()));
        return;
      }
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      add_file(it->path(), true);
    }
  };

  auto cert_file = env_text("SSL_CERT_FILE");
  auto cert_dir = env_text("SSL_CERT_DIR");
  if (cert_file || cert_dir) {
    if (cert_file && !cert_file->empty()) add_file(*cert_file, false);
    if (cert_dir) {
      std::string_view dirs = *cert_dir;
      while (true) {
        auto colon = dirs.find(':');
        std::string_view one = dirs.substr(0, colon);
        if (!one.empty()) add_dir(std::string(one));
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
      }
    }
    return;
  }

  // The distribution's bundle: OpenSSL's own default first, then the usual places.
  const std::array<std::string, 5> bundles = {
      X509_get_default_cert_file(), "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
  for (const auto& bundle : bundles) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(bundle, ec)) {
      add_file(bundle, false);
      return;
    }
  }
  std::error_code ec;
  std::string dir = X509_get_default_cert_dir();
  if (std::filesystem::is_directory(dir, ec)) {
    add_dir(dir);
    return;
  }
  report("no certificate bundle found in the usual places");
}

// ---------------------------------------------------------------------------------------------
// Policy hooks

std::shared_mutex g_hooks_mutex;
HttpPolicyHooks g_hooks = workspace_policy_http_hooks();

HttpPolicyHooks current_hooks() {
  std::shared_lock lock(g_hooks_mutex);
  return g_hooks;
}

// ---------------------------------------------------------------------------------------------
// libcurl plumbing: every call goes through the curl bridge, loaded by the first agent built.

Result<const CurlBridge*> curl_bridge() { return bridge_table<CurlBridge>("curl"); }

// An absolute URL's parts as libcurl reads them, with the scheme and host (IPv6 in brackets) in
// lower case.
struct UrlParts : CurlUrlParts {
  bool same_origin(const UrlParts& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
  std::string origin() const { return fmt::format("{}://{}:{}", scheme, host, port); }
  // The URL as a message shows it: no user information, and a query (which may carry a token)
  // only hinted at.
  std::string shown() const {
    return fmt::format("{}://{}:{}{}{}", scheme, host, port, path, has_query ? "?..." : "");
  }
};

std::optional<UrlParts> split_url(const std::string& url) {
  auto curl = curl_bridge();
  if (!curl) return std::nullopt;
  std::optional<CurlUrlParts> split = (*curl)->split_url(url);
  if (!split) return std::nullopt;
  UrlParts parts{std::move(*split)};
  parts.scheme = ascii_lower(parts.scheme);
  parts.host = ascii_lower(parts.host);
  return parts;
}

}  // namespace

bool is_credential_header(std::string_view name) {
  const std::string n = ascii_lower(name);
  if (n == "cookie" || n == "proxy-authorization") return true;
  for (std::string_view word : {"auth", "key", "token", "secret", "passw", "credential", "session",
                                "signature"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Whether a request sends a body (see send_once) or credentials.
bool carries_body_or_credentials(const HttpRequest& request, const UrlParts& url) {
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "PATCH") {
    return true;
  }
  if (url.has_user_info) return true;
  for (const auto& header : request.headers) {
    if (is_credential_header(header.first)) return true;
  }
  return false;
}

// Whether the workspace policy names `host` in its allow-list. Read at each redirect, so that a
// policy file changed between runs of one process is seen like the agent's own checks see it.
bool policy_lists_host(std::string_view host) {
  auto allowed = cached_allowed_domains();
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  return allowed && (domain_allowed(*allowed, host) || domain_allowed(*allowed, bare));
}

constexpr std::string_view kInternalRedirectRule =
    "a redirect to a loopback, link-local or private address is followed only to the host the "
    "request was addressed to or to a host the workspace policy lists in network.allowedDomains";

// Bound by ScopedHttpStop; read by send() for a request without a stop flag of its own.
thread_local const std::atomic<bool>* g_thread_http_stop = nullptr;

// The body of a failing answer is kept for its error text; a peer may send one without end, so
// only this much is kept and the transfer ends there.
constexpr std::size_t kErrorBodyCap = std::size_t{1} << 20;

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  bool sink_refused = false;
  // Set when a failing answer's body reached kErrorBodyCap: the answer is what was kept.
  std::optional<long> error_body_cut_status;
  // Set on a redirect hop that may not reach an internal address: the address connected to is
  // checked before anything is sent, and kept here when it is refused.
  bool refuse_internal_address = false;
  std::string refused_address;
};

void on_header(Transfer& t, std::string_view line) {
  // Each new status line starts a new answer (100 Continue, a redirect's own headers); only the
  // last answer's headers are kept.
  if (line.starts_with("HTTP/")) {
    t.response.headers.clear();
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  t.response.headers.emplace_back(ascii_lower(trim_view(line.substr(0, colon))),
                                  std::string(trim_view(line.substr(colon + 1))));
}

// Asked once the connection is open (new or reused) and before the request is sent.
bool refuse_connected_address(Transfer& t, const char* primary_ip) {
  if (is_internal_address(primary_ip)) {
    t.refused_address = primary_ip;
    return true;
  }
  return false;
}

bool on_body(Transfer& t, long status, std::string_view chunk) {
  if (t.request->body_sink && status >= 200 && status < 300) {
    if (!t.request->body_sink(chunk)) {
      t.sink_refused = true;
      return false;  // makes libcurl stop with a write error
    }
    return true;
  }
  if (status >= 400) {
    std::size_t room = kErrorBodyCap - std::min(kErrorBodyCap, t.response.body.size());
    if (chunk.size() > room) {
      t.response.body.append(chunk.substr(0, room));
      t.error_body_cut_status = status;
      return false;  // makes libcurl stop with a write error; the answer stands as kept
    }
  }
  t.response.body.append(chunk);
  return true;
}

HttpTransportError::Kind classify(CurlFailure failure) {
  switch (failure) {
    case CurlFailure::Timeout:
      return HttpTransportError::Kind::Timeout;
    case CurlFailure::Connect:
      return HttpTransportError::Kind::Connect;
    case CurlFailure::Tls:
      return HttpTransportError::Kind::Tls;
    default:
      return HttpTransportError::Kind::Other;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct HttpAgent::Impl {
  HttpSettings settings;
  std::optional<ParsedProxy> proxy;
  std::optional<std::string> proxy_display;
  bool hooks_installed = false;
  std::string user_agent;
  // Null when the curl bridge could not be loaded; every request then fails with `curl_failure`.
  const CurlBridge* curl = nullptr;
  std::string curl_failure;
  void* share = nullptr;

  ~Impl() {
    if (curl != nullptr) curl->share_free(share);
  }

  // One answer, and where it points when it is a redirect.
  struct Answer {
    HttpResponse response;
    std::optional<std::string> redirect_url;
  };

  std::optional<std::string> policy_refusal(const std::string& url) const;
  // The trust roots, read on the agent's first request that may speak TLS: reading the
  // system's store costs tens of milliseconds, which an agent that only speaks plain HTTP (an
  // object store on the loopback or the local network) need not pay. A failure to read part of
  // it is reported then, once per agent.
  const TlsClientConfig& trust_roots() const {
    std::call_once(tls_once_, [this] { tls_ = tls_root_store(); });
    return tls_;
  }
  // `refuse_internal_address`: the hop follows a redirect to a host nobody named, which must
  // not turn out to be an internal address.
  std::expected<Answer, HttpTransportError> send_once(const HttpRequest& request,
                                                      bool refuse_internal_address) const;

 private:
  mutable std::once_flag tls_once_;
  mutable TlsClientConfig tls_;
};

std::optional<std::string> HttpAgent::Impl::policy_refusal(const std::string& url) const {
  if (!hooks_installed) return std::nullopt;
  HttpPolicyHooks hooks = current_hooks();
  // The request itself, before anything is sent.
  if (hooks.check_request) {
    if (auto refusal = hooks.check_request(url)) return refusal;
  }
  if (!hooks.check_resolve) return std::nullopt;
  // The name that will be resolved to connect: the proxy's when there is one.
  std::string host_port;
  if (proxy) {
    host_port = fmt::format("{}:{}", proxy->host, proxy->port);
  } else if (auto parts = split_url(url)) {
    host_port = fmt::format("{}:{}", parts->host, parts->port);
  } else {
    return std::nullopt;  // libcurl refuses the URL itself below
  }
  return hooks.check_resolve(host_port);
}

std::expected<HttpAgent::Impl::Answer, HttpTransportError> HttpAgent::Impl::send_once(
    const HttpRequest& request, bool refuse_internal_address) const {
  if (auto refusal = policy_refusal(request.url)) {
    return std::unexpected(HttpTransportError{HttpTransportError::Kind::PolicyRefused, *refusal});
  }
  Transfer transfer;
  transfer.request = &request;
  // Through a proxy the address connected to is the proxy's, which says nothing of the target.
  transfer.refuse_internal_address = refuse_internal_address && !proxy;

  CurlHttpTransfer t;
  t.url = request.url;
  t.share = share;
  // Time-outs: libcurl has no per-read time-out, so "no byte for that many seconds" stands in
  // for it; no overall limit, so a long download is never cut short while data flows.
  constexpr std::uint64_t kLongMax = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
  t.connect_timeout_s = static_cast<long>(std::min(*settings.connect_timeout_secs, kLongMax));
  t.low_speed_time_s = static_cast<long>(std::min(*settings.read_timeout_secs, kLongMax));
  if (request.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *request.deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      return std::unexpected(HttpTransportError{HttpTransportError::Kind::Timeout,
                                                "the request's time limit passed"});
    }
    t.timeout_ms = static_cast<long>(left);
  }

  // Proxy: exactly the agent's, so that libcurl's own reading of the environment (including
  // NO_PROXY) never changes where a request goes.
  if (proxy) {
    t.proxy_url = proxy->url();
    t.proxy_user = proxy->user;
    t.proxy_password = proxy->password;
  }

  // TLS: only our store, so that SSL_CERT_FILE / SSL_CERT_DIR replace the system roots and
  // SORBEL_CA_CERT adds to whichever roots are in use. A plain http:// hop verifies nothing and
  // is given none (every hop of a redirect comes through here with its own URL); any other
  // scheme gets them, so a hop that speaks TLS never goes without: with no roots it would fail
  // verification, not pass it.
  if (ascii_lower(std::string_view(request.url).substr(0, 7)) != "http://") t.trust_roots_pem = trust_roots().trust_roots_pem;

  // Method and body.
  const std::string& method = request.method;
  t.method = method;
  t.sends_body = !request.body.empty() || method == "POST" || method == "PUT";
  t.body = request.body;

  // Headers. libcurl's automatic Content-Type for bodies and Expect: 100-continue would be
  // headers the caller never asked for (and a signer never saw), so both are switched off unless
  // given.
  bool has_user_agent = false, has_content_type = false, has_expect = false;
  for (const auto& [name, value] : request.headers) {
    std::string lname = ascii_lower(name);
    has_user_agent |= lname == "user-agent";
    has_content_type |= lname == "content-type";
    has_expect |= lname == "expect";
    // "Name;" is libcurl's spelling of a header with an empty value.
    t.header_lines.push_back(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
  }
  if (!has_content_type && t.sends_body) t.header_lines.emplace_back("Content-Type:");
  if (!has_expect) t.header_lines.emplace_back("Expect:");
  if (!has_user_agent) t.user_agent = user_agent;

  t.on_header = [&transfer](std::string_view line) { on_header(transfer, line); };
  t.on_body = [&transfer](long status, std::string_view chunk) { return on_body(transfer, status, chunk); };
  if (request.stop != nullptr) {
    // Asked by libcurl at least once a second, from the connect on: a set stop flag ends the
    // transfer.
    t.stopped = [stop = request.stop] { return stop->load(); };
  }
  if (transfer.refuse_internal_address) {
    t.refuse_address = [&transfer](const char* address) { return refuse_connected_address(transfer, address); };
  }

  CurlHttpOutcome outcome = curl->http_transfer(t);
  if (outcome.failure != CurlFailure::None && transfer.error_body_cut_status) {
    transfer.response.status = *transfer.error_body_cut_status;
    transfer.response.url = request.url;
    return Answer{std::move(transfer.response), std::nullopt};
  }
  if (outcome.failure != CurlFailure::None) {
    if (transfer.sink_refused) {
      return std::unexpected(HttpTransportError{HttpTransportError::Kind::Aborted,
                                                "the receiver stopped reading the response"});
    }
    if (!transfer.refused_address.empty()) {
      auto parts = split_url(request.url);
      return std::unexpected(HttpTransportError{
          HttpTransportError::Kind::RedirectRefused,
          fmt::format("the redirect to {} was not followed: that host is at {}, and {}",
                      parts ? parts->shown() : std::string("another host"),
                      transfer.refused_address, kInternalRedirectRule)});
    }
    if (outcome.failure == CurlFailure::AbortedByCallback) {
      return std::unexpected(HttpTransportError{HttpTransportError::Kind::Stopped,
                                                "the transfer was stopped"});
    }
    return std::unexpected(HttpTransportError{classify(outcome.failure), std::move(outcome.message)});
  }
  transfer.response.status = outcome.status;
  transfer.response.url = request.url;
  return Answer{std::move(transfer.response), std::move(outcome.redirect_url)};
}

std::expected<HttpResponse, HttpTransportError> HttpAgent::send(const HttpRequest& request) const {
  const bool follows = request.follow_redirects && !(impl_->hooks_installed && impl_->proxy);
  if (impl_->curl == nullptr) {
    return std::unexpected(HttpTransportError{HttpTransportError::Kind::Other, impl_->curl_failure});
  }
  HttpRequest current = request;
  if (current.stop == nullptr) current.stop = g_thread_http_stop;
  const auto stopped = [] {
    return std::unexpected(HttpTransportError{HttpTransportError::Kind::Stopped, "the transfer was stopped"});
  };
  const std::optional<UrlParts> first = split_url(request.url);
  bool refuse_internal_address = false;
  for (int hop = 0;; ++hop) {
    if (current.stop != nullptr && current.stop->load()) return stopped();
    auto answer = impl_->send_once(current, refuse_internal_address);
    if (!answer) return std::unexpected(std::move(answer).error());
    std::optional<std::string>& next = answer->redirect_url;
    const long s = answer->response.status;
    bool is_redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    if (!is_redirect || !follows || !next) return std::move(answer->response);
    if (hop >= kMaxRedirects) {
      return std::unexpected(HttpTransportError{
          HttpTransportError::Kind::Other,
          fmt::format("too many redirects (more than {}), last to {}", kMaxRedirects, *next)});
    }
    // 303 always, and 301/302 after a POST, continue as a GET without a body, as browsers do.
    if ((s == 303 && current.method != "HEAD") ||
        ((s == 301 || s == 302) && current.method == "POST")) {
      current.method = "GET";
      current.body = {};
      std::erase_if(current.headers, [](const auto& h) {
        std::string n = ascii_lower(h.first);
        return n == "content-type" || n == "content-length";
      });
    }
    // The policy's own refusal comes first: it is the answer the operator wrote down.
    if (auto refusal = impl_->policy_refusal(*next)) {
      return std::unexpected(HttpTransportError{HttpTransportError::Kind::PolicyRefused, *refusal});
    }
    const std::optional<UrlParts> target = split_url(*next);
    if (!first || !target) {
      return std::unexpected(HttpTransportError{
          HttpTransportError::Kind::RedirectRefused,
          "the redirect was not followed: its location is not a URL this agent can check"});
    }
    const UrlParts here = split_url(current.url).value_or(*first);
    if (!target->same_origin(*first) && current.drop_credentials_across_origins && current.body.empty() &&
        current.method != "POST" && current.method != "PUT" && current.method != "PATCH" && !here.has_user_info) {
      std::erase_if(current.headers, [](const auto& h) { return is_credential_header(h.first); });
    }
    if (!target->same_origin(*first) && carries_body_or_credentials(current, here)) {
      return std::unexpected(HttpTransportError{
          HttpTransportError::Kind::RedirectRefused,
          fmt::format("the redirect to {} was not followed: it leads to another origin than {}, and "
                      "a request that carries a body or credentials is sent only where it was "
                      "addressed",
                      target->shown(), first->origin())});
    }
    const bool named = target->host == first->host || policy_lists_host(target->host);
    if (!named && is_internal_host(target->host)) {
      return std::unexpected(HttpTransportError{
          HttpTransportError::Kind::RedirectRefused,
          fmt::format("the redirect to {} was not followed: {}", target->shown(), kInternalRedirectRule)});
    }
    refuse_internal_address = !named;
    current.url = std::move(*next);
  }
}

ScopedHttpStop::ScopedHttpStop(const std::atomic<bool>* stop) : previous_(g_thread_http_stop) {
  g_thread_http_stop = stop;
}
ScopedHttpStop::~ScopedHttpStop() { g_thread_http_stop = previous_; }

const HttpSettings& HttpAgent::settings() const { return impl_->settings; }
const std::optional<std::string>& HttpAgent::effective_proxy() const {
  return impl_->proxy_display;
}
bool HttpAgent::policy_hooks_installed() const { return impl_->hooks_installed; }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  std::string wanted = ascii_lower(name);
  for (const auto& [n, v] : headers) {
    if (n == wanted) return std::string_view(v);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

HttpSettings http_settings_from_env(const HttpSettings& settings) {
  HttpSettings out = settings;
  if (!out.proxy) {
    static constexpr const char* kProxyVars[] = {"SORBEL_HTTPS_PROXY", "SORBEL_PROXY",
                                                 "HTTPS_PROXY",        "https_proxy",
                                                 "ALL_PROXY",          "all_proxy",
                                                 "HTTP_PROXY",         "http_proxy"};
    for (const char* name : kProxyVars) {
      auto v = env_text(name);
      if (!v) continue;
      std::string_view t = trim_view(*v);
      if (!t.empty()) {
        out.proxy = std::string(t);
        break;
      }
    }
  }
  EngineSettings engine = current_engine_settings();
  if (!out.read_timeout_secs) {
    out.read_timeout_secs = engine.http_read_timeout_secs.value_or(kDefaultReadTimeoutSecs);
  }
  if (!out.connect_timeout_secs) {
    out.connect_timeout_secs = engine.http_connect_timeout_secs.value_or(kDefaultConnectTimeoutSecs);
  }
  return out;
}

TlsClientConfig tls_root_store() {
  TlsClientConfig config;
  add_os_roots(config);
  if (auto extra = current_engine_settings().ca_cert) {
    auto text = read_whole_file(*extra);
    if (!text) {
      warn(fmt::format("sorbel: SORBEL_CA_CERT unreadable ({}): {}", *extra, text.error()));
    } else {
      config.trust_root_count += collect_certificates(*text, false, config.trust_roots_pem);
    }
  }
  return config;
}

HttpAgent new_http_agent(const HttpSettings& resolved) {
  auto impl = std::make_shared<HttpAgent::Impl>();
  if (auto curl = curl_bridge()) {
    impl->curl = *curl;
  } else {
    impl->curl_failure = curl.error().message();
  }
  // Callers are meant to pass resolved settings; fill a gap rather than fail on one.
  impl->settings = resolved;
  if (!impl->settings.read_timeout_secs) impl->settings.read_timeout_secs = kDefaultReadTimeoutSecs;
  if (!impl->settings.connect_timeout_secs) {
    impl->settings.connect_timeout_secs = kDefaultConnectTimeoutSecs;
  }
  impl->user_agent = resolved.user_agent.value_or(
      impl->curl != nullptr ? fmt::format("sorbel libcurl/{}", impl->curl->version()) : "sorbel");
  if (resolved.proxy) {
    auto parsed = parse_proxy(*resolved.proxy);
    if (parsed) {
      impl->proxy_display = parsed->url();
      impl->proxy = std::move(*parsed);
    } else {
      warn(fmt::format("sorbel: ignoring invalid proxy '{}': {}", redact_proxy(*resolved.proxy),
                       parsed.error()));
    }
  }
  HttpPolicyHooks hooks = current_hooks();
  impl->hooks_installed = hooks.allow_list_in_force && hooks.allow_list_in_force();

  if (impl->curl != nullptr) impl->share = impl->curl->share_new();
  return HttpAgent(std::move(impl));
}

namespace {

constexpr std::size_t kAgentCacheSize = 16;
std::mutex g_cache_mutex;
// Never destroyed: agents may still be in use by detached threads while the process exits.
std::vector<std::pair<HttpSettings, HttpAgent>>& agent_cache() {
  static auto* cache = new std::vector<std::pair<HttpSettings, HttpAgent>>();
  return *cache;
}

}  // namespace

HttpAgent build_http_agent(const HttpSettings& settings) {
  HttpSettings resolved = http_settings_from_env(settings);
  {
    std::lock_guard lock(g_cache_mutex);
    for (const auto& [cached, agent] : agent_cache()) {
      if (cached == resolved) return agent;
    }
  }
  // Built outside the lock: reading the certificate store can be slow and must not hold up
  // other threads' lookups.
  HttpAgent agent = new_http_agent(resolved);
  std::lock_guard lock(g_cache_mutex);
  auto& cache = agent_cache();
  if (cache.size() >= kAgentCacheSize) cache.erase(cache.begin());
  cache.emplace_back(resolved, agent);
  return agent;
}

HttpAgent http_agent() { return build_http_agent(HttpSettings{}); }

void set_http_policy_hooks(HttpPolicyHooks hooks) {
  std::unique_lock lock(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

HttpPolicyHooks installed_http_policy_hooks() { return current_hooks(); }

HttpPolicyHooks allow_all_http_policy_hooks() {
  auto allow = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return HttpPolicyHooks{[] { return false; }, allow, allow};
}

}  // namespace sorbel
