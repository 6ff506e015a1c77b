#pragma once
// The mail bridge: MIME parsing on gmime (with its glib) and a small IMAP client over OpenSSL,
// loaded the first time an e-mail stage runs. Plain standard types only; no gmime, glib,
// OpenSSL or engine type. The bridge does what it is told; decisions (which messages, how rows
// look, what errors say) stay with the stage.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// A Date header's fields as written, with the offset of its zone.
struct MailDate {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int offset_minutes = 0;  // east of UTC; -300 for "-0500"
};

enum class MailBodyKind { None, Plain, Html, Other };

struct ParsedMail {
  std::vector<std::string> from;  // address parts only, group members in order
  std::vector<std::string> to;
  std::string subject;            // decoded
  std::optional<MailDate> date;   // absent: no Date header, or not a date
  MailBodyKind body_kind = MailBodyKind::None;
  std::string body;               // the first text part, decoded to UTF-8 (Plain and Html)
};

// How an IMAP session reaches its server. Port 993 is TLS from the first byte; any other port
// must offer STARTTLS, or the session ends before anything but CAPABILITY is sent.
struct ImapConnectRequest {
  std::string host;
  std::uint16_t port = 993;
  std::string_view trust_roots_pem;  // the only trust roots; certificate and host name verified
  std::uint32_t connect_limit_ms = 30'000;
  // No byte from the server for this long ends the session.
  std::uint32_t idle_limit_ms = 60'000;
  // The longest one command (its whole answer included) may take.
  std::uint32_t command_limit_ms = 600'000;
  // Asked while waiting; true ends the session with the text "cancelled".
  std::function<bool()> stopped;
};

struct ImapOpened {
  void* session = nullptr;  // null on failure
  std::string error;
};

struct ImapSelected {
  std::optional<std::uint32_t> exists;  // absent on failure
  std::string error;
};

struct ImapMessage {
  std::uint64_t uid = 0;  // 0 when the server sent none
  std::string raw;        // BODY[]; empty when the server sent none
};

struct ImapFetched {
  std::vector<ImapMessage> messages;  // in the order the server answered
  std::optional<std::string> error;
};

struct MailBridge {
  // Absent when the parser cannot read `raw` as a message.
  std::optional<ParsedMail> (*parse_message)(std::string_view raw);

  // Connects, secures the connection and reads the greeting.
  ImapOpened (*imap_open)(const ImapConnectRequest& request);
  // LOGIN with both texts as quoted strings; a CR, LF or NUL in either is refused unsent.
  std::optional<std::string> (*imap_login)(void* session, const std::string& user, const std::string& password);
  // SELECT (read-write) of the mailbox as a quoted string; the EXISTS count.
  ImapSelected (*imap_select)(void* session, const std::string& mailbox);
  // FETCH first:last (UID BODY[]) by sequence number. Each message is capped at
  // `max_message_bytes`, the whole answer at `max_total_bytes`.
  ImapFetched (*imap_fetch)(void* session, std::uint32_t first, std::uint32_t last,
                            std::uint64_t max_message_bytes, std::uint64_t max_total_bytes);
  // LOGOUT, its outcome ignored (a bounded wait).
  void (*imap_logout)(void* session);
  // Closes the connection and frees the session; null is ignored.
  void (*imap_close)(void* session);
};

}  // namespace sorbel
