#pragma once
// src.email: the newest messages of one IMAP mailbox, one row per message (uid, from, to,
// subject, date, body_text), read over TLS (port 993) or STARTTLS (any other port; a server
// that does not offer it is refused before the login).

#include <cstdint>
#include <string>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

struct NativeCall;

struct EmailSourceSettings {
  std::string relation;
  std::string host;
  std::uint16_t port = 993;
  std::string user;
  std::string password;
  std::string mailbox = "INBOX";
  std::uint64_t max_messages = 50;
};

// The record of the node compiler ({"node_id", "host", "user", "password", "mailbox",
// "max_messages", "port"}) with its defaults applied again: a port outside 1..65535 is 993, an
// empty mailbox "INBOX", a count of 0 is 50.
EmailSourceSettings email_source_settings_from_json(const Json& settings, std::string_view relation);

// The message window by sequence number: the `max_messages` highest of `exists` (>= 1).
struct EmailWindow {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};
EmailWindow email_fetch_window(std::uint32_t exists, std::uint64_t max_messages);

// "email: materialized {n} message(s) from {user}@{host}:{port}/{mailbox} into {relation}", or
// "email: 0 messages in {mailbox} -> {relation}" for an empty mailbox (its table created with
// the six declared columns). Errors: Cancelled; Query "imap connect: {}", "imap login: {}",
// "imap select {mailbox}: {}", "imap fetch: {}", "email parse failed"; the landing's errors.
Result<std::string> run_email_source(const NativeCall& call);

}  // namespace sorbel
