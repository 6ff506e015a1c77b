#pragma once
// Sending one e-mail message over SMTP, always over TLS: implicit TLS on port 465, STARTTLS
// required on every other port. The server's certificate is
// checked against the trust roots of the shared HTTP agent's TLS configuration (the system's,
// or SSL_CERT_FILE / SSL_CERT_DIR, plus SORBEL_CA_CERT), for the SMTP host name.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace sorbel {

struct SmtpSend {
  std::string host;  // host name or IP address; also the name the certificate must carry
  std::uint16_t port = 587;
  // No login when empty. The login only ever happens on the TLS-protected connection.
  std::string username;
  std::string password;
  std::string envelope_from;             // bare address, for MAIL FROM
  std::vector<std::string> envelope_to;  // bare addresses, for RCPT TO
  std::string message;                   // the whole message, header and body, CRLF lines
  // Time limit for making the connection and for each exchange with the server.
  std::uint32_t exchange_limit_ms = 10'000;
  // Backstop for the whole conversation, however steadily the server trickles bytes.
  std::uint32_t total_limit_ms = 60'000;
};

// Connects (TLS from the first byte on port 465; otherwise upgraded with STARTTLS, and the send
// fails when the server does not offer it), verifies the certificate, logs in when asked, and
// hands the message over. Success means
// the server accepted the message. The workspace policy's network allow-list (the HTTP
// agent's installed hooks) is checked first. Errors: "smtp host {} is not a host name" for a
// host that would change the server URL; "smtp address {} has a line break"; the policy's
// refusal; otherwise libcurl's own text ("{reason}: {detail}"). The message text is not checked
// here: the caller builds it.
std::expected<void, std::string> send_smtp_mail(const SmtpSend& send);

}  // namespace sorbel
