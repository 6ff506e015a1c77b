#pragma once
// The libcurl bridge: HTTP transfers, SMTP sends and URL parsing on libcurl, loaded the first
// time a request is made. libcurl brings some twenty libraries with it (TLS, Kerberos, LDAP,
// HTTP/2, IDN...), which every start of a program would otherwise map. Plain standard types
// only; no libcurl or engine type. Decisions (redirects, policy, messages) stay with the
// callers: the bridge does one transfer as it is told.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// An absolute URL's parts as libcurl reads them (the port filled in from the scheme when the
// URL names none).
struct CurlUrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  bool has_user_info = false;
  bool has_query = false;
  std::string path;
};

// How a failed transfer failed, as far as the caller tells failures apart.
enum class CurlFailure : int { None, Timeout, Connect, Tls, AbortedByCallback, Other };

// One HTTP exchange (no redirect followed).
struct CurlHttpTransfer {
  std::string url;
  // From share_new: connections, DNS answers and TLS sessions shared between transfers.
  void* share = nullptr;
  long connect_timeout_s = 0;
  // No byte for this long fails the transfer.
  long low_speed_time_s = 0;
  // Absent: no overall limit.
  std::optional<long> timeout_ms;
  // Absent: no proxy at all (not even the environment's).
  std::optional<std::string> proxy_url;
  std::optional<std::string> proxy_user;
  std::optional<std::string> proxy_password;
  // The only trust roots (PEM); TLS 1.2 and later.
  std::string_view trust_roots_pem;
  std::string method = "GET";
  // HEAD: no body is asked for. sends_body: `body` is sent (a custom method other than POST
  // named as such). Otherwise a method other than GET is sent as a custom one.
  bool sends_body = false;
  std::string_view body;
  // Whole header lines as libcurl takes them ("Name: value", "Name;", "Name:").
  std::vector<std::string> header_lines;
  // Set as the User-Agent when present.
  std::optional<std::string> user_agent;
  // Each header line received (status lines included).
  std::function<void(std::string_view line)> on_header;
  // Each piece of the body with the answer's status; false stops the transfer.
  std::function<bool(long status, std::string_view piece)> on_body;
  // When set, asked at least once a second; true stops the transfer (AbortedByCallback).
  std::function<bool()> stopped;
  // When set, asked with the peer's address once connected and before anything is sent; true
  // aborts the transfer.
  std::function<bool(const char* address)> refuse_address;
};

struct CurlHttpOutcome {
  CurlFailure failure = CurlFailure::None;
  // libcurl's text for the failure, with its detail when that says more.
  std::string message;
  long status = 0;
  std::optional<std::string> redirect_url;
};

// One SMTP send over TLS (smtps:// URL: implicit; smtp:// URL: STARTTLS required), the peer
// verified.
struct CurlSmtpSend {
  std::string url;
  std::string_view trust_roots_pem;
  long connect_timeout_ms = 0;
  long server_response_timeout_s = 0;
  long low_speed_time_s = 0;
  long timeout_ms = 0;
  std::optional<std::string> username;
  std::string password;
  std::string mail_from;
  std::vector<std::string> recipients;
  std::string_view message;
};

struct CurlBridge {
  // libcurl's version text ("7.88.1").
  const char* (*version)();
  // A share handle with its own locks, safe for transfers on several threads; null when
  // libcurl could not make one (transfers then share nothing).
  void* (*share_new)();
  void (*share_free)(void* share);
  CurlHttpOutcome (*http_transfer)(const CurlHttpTransfer& transfer);
  // The failure text, or nothing when the mail was accepted.
  std::optional<std::string> (*smtp_send)(const CurlSmtpSend& send);
  // Absent when libcurl does not take `url` as an absolute URL with scheme, host and port.
  std::optional<CurlUrlParts> (*split_url)(const std::string& url);
  // `link` resolved against `base`; absent when `link` is not a URL there. With `need_base`, a
  // base libcurl refuses makes the result absent too; without, `link` is then read alone.
  std::optional<std::string> (*resolve_url)(const std::string& base, const std::string& link,
                                            bool need_base);
};

}  // namespace sorbel
