#pragma once
// The texts of e-mail rows and messages: a Date as RFC 3339, an HTML body as plain text, a
// mailbox ("a@b.c" or "Name <a@b.c>") read and checked, and a plain-text message built from
// the sink's row.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connectors/documents/html/html_bridge/html_bridge.h"
#include "engine/error.h"

namespace sorbel {

struct MailDate;

// "2024-03-05T09:04:07Z" for a zero offset, else "...-05:00" with the offset's sign, hours and
// minutes.
std::string email_rfc3339(const MailDate& date);

// The text of a parsed HTML body: a line break for each br and each closing p; the content of
// head, style, script and template dropped (comments are not in the tree); runs of white space
// folded to one space, spaces at line ends dropped; references come decoded from the parser.
std::string html_mail_text(const std::vector<HtmlNode>& nodes);

struct Mailbox {
  std::string display_name;  // may be empty
  std::string address;       // local@domain
};

// One mailbox. Errors (plain texts for the caller's prefix): a line break, no address, more
// than one address, an address that is not local@domain.
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

struct PlainMessage {
  Mailbox from;
  Mailbox to;
  std::string subject;
  std::string body;
};

// The whole message (CRLF lines): From, To, Subject (RFC 2047 encoded when not ASCII), Date,
// Message-ID, MIME-Version, Content-Type "text/plain; charset=utf-8" and a transfer encoding
// that suits the body (7bit for short ASCII lines, else base64). Errors: a subject with a line
// break, a body or subject that is not UTF-8.
std::expected<std::string, std::string> build_plain_message(const PlainMessage& message,
                                                            std::chrono::system_clock::time_point now);

}  // namespace sorbel
