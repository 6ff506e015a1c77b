#pragma once
// The shared outbound HTTP agent: every HTTP or HTTPS request of the engine goes through one.
// An agent carries a fixed configuration (proxy, time-outs, user agent, TLS trust roots, the
// workspace policy's network checks) and its own connection pool. Agents with equal settings
// are one agent: a process-wide cache of at most 16 hands them out.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbel {

// What a caller asks of an agent. Absent fields come from the environment and the defaults
// (http_settings_from_env); after resolution both time-outs are present.
struct HttpSettings {
  std::optional<std::uint64_t> read_timeout_secs;
  std::optional<std::uint64_t> connect_timeout_secs;
  std::optional<std::string> proxy;
  std::optional<std::string> user_agent;

  bool operator==(const HttpSettings&) const = default;
};

inline constexpr std::uint64_t kDefaultReadTimeoutSecs = 300;
inline constexpr std::uint64_t kDefaultConnectTimeoutSecs = 30;
// Redirects the agent follows itself, one hop at a time, before handing the answer back.
inline constexpr int kMaxRedirects = 5;
// Which redirects it follows (every other one fails as Kind::RedirectRefused, naming where it
// pointed, and nothing is sent there):
// - to another origin (scheme, host and port) than the request's, only a request that carries
//   neither a body nor credentials (an Authorization, Cookie or key, token, secret or password
//   header, or user information in the URL): what was meant for one server never reaches
//   another;
// - to a loopback, link-local or private address (internal_address.h), only when its host is
//   the request's own host or one the workspace policy lists in network.allowedDomains; without
//   a proxy the address the agent actually connected to is checked too, so a name that resolves
//   there is refused as well.

// True for a header whose value may be a credential: Cookie and Proxy-Authorization, and every
// name holding auth, key, token, secret, passw, credential, session or signature in any letter
// case (Authorization, X-Api-Key, X-Auth-Token, ...). What is meant for one server is sent to
// another origin only without these.
bool is_credential_header(std::string_view name);

// The TLS client configuration: TLS 1.3 and 1.2 only, no client certificate, and the trust
// roots as PEM text (the operating system's roots, or those of SSL_CERT_FILE / SSL_CERT_DIR,
// plus the certificates of SORBEL_CA_CERT). PEM text is what both libcurl and the Kafka client
// accept, so the one store serves both.
struct TlsClientConfig {
  // Certificates re-encoded from what parsed; unparsable ones are already left out.
  std::string trust_roots_pem;
  std::size_t trust_root_count = 0;
  // Lowest protocol version offered, as "1.2"; the highest is always 1.3.
  std::string min_tls_version = "1.2";
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. The agent adds Host and, unless given here, User-Agent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the body when not empty, or always when the method is POST or PUT.
  std::string_view body;
  // When set, the body of a 2xx answer is handed to it piece by piece instead of being kept in
  // HttpResponse::body; returning false stops the transfer (a transport failure). Bodies of
  // other answers are kept, so that their error texts can be read; of an answer of 400 or
  // above, only the first 1 MiB, where the transfer ends.
  std::function<bool(std::string_view)> body_sink;
  // When set, the whole exchange, every redirect hop included, ends by this time: past it the
  // request fails as a time-out, however the peer paces its bytes. Absent: only the agent's
  // connect and idle time-outs apply.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // False: a redirect is handed back as the answer, never followed (a signed request is bound
  // to the host it was signed for).
  bool follow_redirects = true;
  // True: a redirect to another origin is followed without the request's credential headers
  // (is_credential_header) instead of being refused, as a browser drops Authorization there; a
  // request with a body, or with user information in its URL, is still refused. For services
  // that hand a download over to a storage host of their own (a dataset hub's files on a
  // content network), which needs no credentials and must not see them.
  bool drop_credentials_across_origins = false;
  // When set, the transfer stops (a transport failure of kind Stopped) within about a second of
  // the flag turning true, even while the peer sends nothing or has not answered the connect.
  // Must outlive the call. Absent: the flag bound to the calling thread by ScopedHttpStop, if
  // any.
  const std::atomic<bool>* stop = nullptr;
};

struct HttpResponse {
  long status = 0;
  // Header names in lower case, in the order received, for the final answer only.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The URL that gave this answer (differs from the request's after followed redirects).
  std::string url;

  // The first header of that name (any case), absent when there is none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A request that got no HTTP answer: connection, TLS, time-out, proxy or policy refusal.
// Stopped: the request's stop flag was raised. RedirectRefused: the answer was a redirect the
// agent does not follow (see kMaxRedirects). Aborted: the body sink refused a piece.
struct HttpTransportError {
  enum class Kind { Connect, Tls, Timeout, PolicyRefused, Aborted, Stopped, RedirectRefused, Other };
  Kind kind = Kind::Other;
  std::string message;
};

// A shared handle; copies share one configuration and one connection pool. Safe to use from
// several threads at once. Build through build_http_agent / http_agent / new_http_agent.
class HttpAgent {
 public:
  // Sends one request and returns the answer, whatever its status. Redirects are followed by
  // the agent's own rule (see new_http_agent and kMaxRedirects); one it does not follow because
  // of the request (follow_redirects) or the policy's proxy rule is returned as the answer, one
  // that would take the request where it must not go fails as RedirectRefused. The body of the
  // request must stay valid for the call.
  std::expected<HttpResponse, HttpTransportError> send(const HttpRequest& request) const;

  // The resolved settings the agent was built with.
  const HttpSettings& settings() const;
  // The proxy the agent actually uses, normalised ("http://host:port"); absent when none or
  // when the configured one was invalid.
  const std::optional<std::string>& effective_proxy() const;
  // Whether the policy hooks were installed when the agent was built.
  bool policy_hooks_installed() const;
  // True when both handles share one agent.
  bool same_agent(const HttpAgent& other) const { return impl_ == other.impl_; }

  struct Impl;

 private:
  friend HttpAgent new_http_agent(const HttpSettings& resolved);
  explicit HttpAgent(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Binds a stop flag to the calling thread for the life of the object: every request sent from
// this thread without a stop flag of its own observes this one. The run loop binds the run's
// cancel flag around each step, so that a request a step sends ends when the run is stopped or
// runs out of time, whichever client library path sent it. Bindings nest; the flag must outlive
// the object. Not movable.
class ScopedHttpStop {
 public:
  explicit ScopedHttpStop(const std::atomic<bool>* stop);
  ~ScopedHttpStop();
  ScopedHttpStop(const ScopedHttpStop&) = delete;
  ScopedHttpStop& operator=(const ScopedHttpStop&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// Fills the absent fields of `settings` from the environment: proxy from SORBEL_HTTPS_PROXY,
// SORBEL_PROXY, HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy, HTTP_PROXY, http_proxy (first
// non-blank value, trimmed); time-outs from SORBEL_HTTP_READ_TIMEOUT (default 300) and
// SORBEL_HTTP_CONNECT_TIMEOUT (default 30), where 0 or an unparsable value means the default.
HttpSettings http_settings_from_env(const HttpSettings& settings);

// The shared agent for the resolved form of `settings`, from the process-wide cache or newly
// built and cached (the oldest of 16 entries is dropped). Never fails.
HttpAgent build_http_agent(const HttpSettings& settings);
// build_http_agent of an empty settings record.
HttpAgent http_agent();
// A new agent for already resolved settings, outside the cache. Never fails: an invalid proxy
// is reported on standard error and dropped.
HttpAgent new_http_agent(const HttpSettings& resolved);

// A new TLS client configuration; problems reading the certificate stores are reported on
// standard error and the configuration is built from what could be read.
TlsClientConfig tls_root_store();

// How the agent consults the workspace network allow-list. The workspace policy installs its
// checks here; until it does, nothing is restricted.
struct HttpPolicyHooks {
  // True when an allow-list is in force; asked once per agent built.
  std::function<bool()> allow_list_in_force;
  // Checks a request's URL before it is sent (every hop of a redirect too); returns the refusal
  // text, or nothing when it may go out.
  std::function<std::optional<std::string>(std::string_view url)> check_request;
  // Checks the "host:port" about to be resolved to connect: the request's target, or the
  // proxy's host when the agent uses a proxy. Same result convention.
  std::function<std::optional<std::string>(std::string_view host_port)> check_resolve;
};
// Replaces the hooks for agents built from now on (already built agents keep the decision made
// at their build but call the newly installed check). Thread-safe.
void set_http_policy_hooks(HttpPolicyHooks hooks);
// The default hooks: no allow-list, every host allowed.
HttpPolicyHooks allow_all_http_policy_hooks();
// The hooks installed now, for outbound connections made beside the agent (SMTP) that must
// meet the same allow-list. Thread-safe.
HttpPolicyHooks installed_http_policy_hooks();

}  // namespace sorbel
