#include "engine/context/smtp_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/text.h"
#include "engine/context/http_agent.h"

namespace sorbel {

namespace {

struct SmtpEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SmtpListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void smtp_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

struct SmtpUpload {
  std::string_view rest;
};

size_t read_smtp_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<SmtpUpload*>(user);
  size_t n = std::min(size * count, upload->rest.size());
  std::memcpy(buffer, upload->rest.data(), n);
  upload->rest.remove_prefix(n);
  return n;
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
  smtp_curl_global();
  std::unique_ptr<CURL, SmtpEasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("could not create an SMTP connection"));
  CURL* h = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};

  const bool ipv6 = send.host.find(':') != std::string::npos;
  std::string url = ipv6 ? fmt::format("smtp://[{}]:{}", send.host, send.port)
                         : fmt::format("smtp://{}:{}", send.host, send.port);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // Mail goes straight to its server: an HTTP proxy of the environment is not for SMTP.
  curl_easy_setopt(h, CURLOPT_PROXY, "");

  // STARTTLS is required, before anything else is said: libcurl then logs in and sends only on
  // the protected connection, and ends the send when the server offers no STARTTLS.
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(
      h, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  const TlsClientConfig tls = tls_root_store();
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_blob blob{const_cast<char*>(tls.trust_roots_pem.data()), tls.trust_roots_pem.size(),
                 CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);

  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(send.exchange_limit_ms));
  curl_easy_setopt(
      h, CURLOPT_SERVER_RESPONSE_TIMEOUT,
      static_cast<long>(std::max<std::uint32_t>(1, (send.exchange_limit_ms + 999) / 1000)));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(
      h, CURLOPT_LOW_SPEED_TIME,
      static_cast<long>(std::max<std::uint32_t>(1, (send.exchange_limit_ms + 999) / 1000)));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(send.total_limit_ms));

  if (!send.username.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, send.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, send.password.c_str());
  }

  std::string from = fmt::format("<{}>", send.envelope_from);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  std::unique_ptr<curl_slist, SmtpListDeleter> recipients;
  for (const std::string& to : send.envelope_to) {
    curl_slist* next = curl_slist_append(recipients.get(), fmt::format("<{}>", to).c_str());
    if (next == nullptr) return std::unexpected(std::string("out of memory"));
    (void)recipients.release();
    recipients.reset(next);
  }
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());

  SmtpUpload upload{send.message};
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_smtp_upload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(send.message.size()));

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    std::string message = curl_easy_strerror(code);
    std::string detail = error_buffer;
    if (!detail.empty() && detail != message) message = fmt::format("{}: {}", message, detail);
    return std::unexpected(std::move(message));
  }
  return {};
}

}  // namespace sorbel
