#include "engine/context/smtp_client.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/bridge_module.h"
#include "engine/base/text.h"
#include "engine/context/curl_bridge/curl_bridge.h"
#include "engine/context/http/agent.h"

namespace sorbel {

namespace {

// Letters, digits, ".", "-", "_" and ":" (IPv6): nothing that could add a user, a path or a
// second host to the server URL.
bool smtp_plain_host(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':';
  });
}

bool smtp_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

std::expected<void, std::string> send_smtp_mail(const SmtpSend& send) {
  if (!smtp_plain_host(send.host))
    return std::unexpected(fmt::format("smtp host {} is not a host name", send.host));
  // libcurl writes envelope addresses into SMTP commands as they are: a line break would start
  // a command of its own.
  for (const std::string* address : {&send.envelope_from}) {
    if (smtp_line_break(*address))
      return std::unexpected(
          fmt::format("smtp address {} has a line break", debug_quoted(*address)));
  }
  for (const std::string& address : send.envelope_to) {
    if (smtp_line_break(address))
      return std::unexpected(
          fmt::format("smtp address {} has a line break", debug_quoted(address)));
  }
  // The workspace's network allow-list holds for mail as for every HTTP request.
  HttpPolicyHooks hooks = installed_http_policy_hooks();
  if (hooks.allow_list_in_force && hooks.allow_list_in_force() && hooks.check_resolve) {
    std::string host_port = send.host.find(':') != std::string::npos
                                ? fmt::format("[{}]:{}", send.host, send.port)
                                : fmt::format("{}:{}", send.host, send.port);
    if (auto refusal = hooks.check_resolve(host_port)) return std::unexpected(*refusal);
  }
  auto curl = bridge_table<CurlBridge>("curl");
  if (!curl) return std::unexpected(curl.error().message());

  CurlSmtpSend mail;
  const bool ipv6 = send.host.find(':') != std::string::npos;
  // Port 465 is the submission port of implicit TLS (RFC 8314): TLS from the first byte. Every
  // other port must upgrade with STARTTLS.
  const char* scheme = send.port == 465 ? "smtps" : "smtp";
  mail.url = ipv6 ? fmt::format("{}://[{}]:{}", scheme, send.host, send.port)
                  : fmt::format("{}://{}:{}", scheme, send.host, send.port);
  const TlsClientConfig tls = tls_root_store();
  mail.trust_roots_pem = tls.trust_roots_pem;
  mail.connect_timeout_ms = static_cast<long>(send.exchange_limit_ms);
  mail.server_response_timeout_s =
      static_cast<long>(std::max<std::uint32_t>(1, (send.exchange_limit_ms + 999) / 1000));
  mail.low_speed_time_s =
      static_cast<long>(std::max<std::uint32_t>(1, (send.exchange_limit_ms + 999) / 1000));
  mail.timeout_ms = static_cast<long>(send.total_limit_ms);
  if (!send.username.empty()) {
    mail.username = send.username;
    mail.password = send.password;
  }
  mail.mail_from = fmt::format("<{}>", send.envelope_from);
  for (const std::string& to : send.envelope_to) mail.recipients.push_back(fmt::format("<{}>", to));
  mail.message = send.message;

  if (auto failure = (*curl)->smtp_send(mail)) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace sorbel
