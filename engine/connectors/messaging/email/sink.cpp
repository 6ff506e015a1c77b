#include "engine/connectors/messaging/email/sink.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/connectors/messaging/email/text.h"
#include "engine/connectors/messaging/stream_frame.h"
#include "engine/context/smtp_client.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

namespace {

struct EmailSinkSettings {
  std::string relation;
  std::string host;
  std::uint16_t port = 587;
  std::string user;
  std::string password;
  std::string from_address;
  std::string to_column = "to";
  std::string subject_column = "subject";
  std::string body_column = "body";
  std::optional<Json> fixed;  // {"to", "subject", "body"}
};

std::string email_sink_text(const Json& settings, const char* key, std::string fallback) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty()
             ? it->get<std::string>()
             : fallback;
}

EmailSinkSettings email_sink_settings_from_json(const Json& j) {
  EmailSinkSettings s;
  s.relation = email_sink_text(j, "relation", "");
  s.host = email_sink_text(j, "host", "");
  s.user = email_sink_text(j, "user", "");
  s.password = email_sink_text(j, "password", "");
  s.from_address = email_sink_text(j, "from_address", "");
  s.to_column = email_sink_text(j, "to_column", "to");
  s.subject_column = email_sink_text(j, "subject_column", "subject");
  s.body_column = email_sink_text(j, "body_column", "body");
  auto port = j.find("port");
  if (port != j.end() && port->is_number_integer() && port->get<std::int64_t>() >= 1 &&
      port->get<std::int64_t>() <= 65535)
    s.port = static_cast<std::uint16_t>(port->get<std::int64_t>());
  auto fixed = j.find("fixed");
  if (fixed != j.end() && fixed->is_object()) s.fixed = *fixed;
  return s;
}

// A recipient text as it may appear inside one line of a message.
std::string email_visible(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\0') out += "\\0";
    else out.push_back(c);
  }
  return out;
}

std::string email_row_text(const Json& row, const std::string& column) {
  auto it = row.find(column);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::string> run_email_sink(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  if (ctx.cancelled()) return std::unexpected(EngineError::cancelled());
  const EmailSinkSettings s = email_sink_settings_from_json(call.settings.get());

  std::vector<JsonValue> rows;
  if (s.fixed) {
    Json row = Json::object();
    row[s.to_column] = email_sink_text(*s.fixed, "to", "");
    row[s.subject_column] = email_sink_text(*s.fixed, "subject", "");
    row[s.body_column] = email_sink_text(*s.fixed, "body", "");
    rows.emplace_back(std::move(row));
  } else {
    TRY_ASSIGN(rows, read_upstream_rows(ctx, call.database, s.relation));
    if (rows.empty()) return std::string("email sink: 0 upstream rows");
  }

  if (s.host.empty()) return std::unexpected(EngineError::query("smtp relay setup: no SMTP host is set"));
  auto from = parse_mailbox(s.from_address);
  if (!from) return std::unexpected(EngineError::query(fmt::format("from address: {}", from.error())));

  std::uint64_t sent = 0;
  for (const JsonValue& value : rows) {
    if (ctx.cancelled()) return std::unexpected(EngineError::cancelled());
    const Json& row = value.get();
    auto to_it = row.find(s.to_column);
    if (to_it == row.end() || !to_it->is_string())
      return std::unexpected(EngineError::query(fmt::format("snk.email: row missing `{}` column", s.to_column)));
    const std::string& to_text = to_it->get_ref<const std::string&>();
    auto to = parse_mailbox(to_text);
    if (!to)
      return std::unexpected(
          EngineError::query(fmt::format("to address `{}`: {}", email_visible(to_text), to.error())));
    PlainMessage message{*from, *to, email_row_text(row, s.subject_column), email_row_text(row, s.body_column)};
    auto built = build_plain_message(message, std::chrono::system_clock::now());
    if (!built) return std::unexpected(EngineError::query(fmt::format("snk.email build: {}", built.error())));

    SmtpSend send;
    send.host = s.host;
    send.port = s.port;
    send.username = s.user;
    send.password = s.user.empty() ? std::string() : s.password;
    send.envelope_from = from->address;
    send.envelope_to = {to->address};
    send.message = std::move(*built);
    send.exchange_limit_ms = 30'000;
    send.total_limit_ms = 300'000;
    if (auto delivered = send_smtp_mail(send); !delivered)
      return std::unexpected(EngineError::query(fmt::format("snk.email send: {}", delivered.error())));
    ++sent;
  }
  return fmt::format("email sink: sent {} message(s) via {}:{}", sent, s.host, s.port);
}

}  // namespace sorbel
