#include "engine/connectors/messaging/email/source.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "engine/base/bridge_module.h"
#include "engine/base/json/member_readers.h"
#include "engine/base/utf8.h"
#include "engine/connectors/documents/html/html_bridge/html_bridge.h"
#include "engine/connectors/messaging/email/text.h"
#include "engine/connectors/messaging/email/mail_bridge/mail_bridge.h"
#include "engine/connectors/messaging/stream_frame.h"
#include "engine/context/http/agent.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

// A message is rarely above a few tens of MiB (servers refuse larger ones); the whole window is
// held in memory, so it has a ceiling too.
constexpr std::uint64_t kMaxEmailMessageBytes = 64ull << 20;
constexpr std::uint64_t kMaxEmailFetchBytes = 1ull << 30;

std::uint64_t email_setting_count(const Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_number_integer()) return 0;
  return it->is_number_unsigned() || it->get<std::int64_t>() >= 0 ? it->get<std::uint64_t>() : 0;
}

std::string email_joined_addresses(const std::vector<std::string>& addresses) {
  std::string out;
  for (const std::string& a : addresses) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

std::vector<Column> email_declared_columns() {
  std::vector<Column> columns;
  auto add = [&](const char* name, ColumnType type) {
    Column c;
    c.name = name;
    c.type = type;
    columns.push_back(std::move(c));
  };
  add("uid", ColumnType::Int64);
  for (const char* name : {"from", "to", "subject", "date", "body_text"}) add(name, ColumnType::String);
  return columns;
}

// Closes the session on every way out; LOGOUT only where the stage says goodbye.
struct ImapSessionGuard {
  const MailBridge* bridge;
  void* session;
  ~ImapSessionGuard() { bridge->imap_close(session); }
};

// The server's own words end the message; a server may say a lot, or send bytes that are not
// text, so they are cut and made readable.
EngineError imap_step_error(std::string_view prefix, const std::string& text) {
  if (text == kBodyCancelled) return EngineError::cancelled();
  const std::string readable = utf8_lossy(text);
  return EngineError::query(fmt::format("{}: {}", prefix, utf8_prefix(readable, 500)));
}

Result<std::string> email_html_body_text(const std::string& html) {
  TRY_ASSIGN(const HtmlBridge* bridge, bridge_table<HtmlBridge>("html"));
  return html_mail_text(bridge->parse(html));
}

Result<Json> email_row(const ImapMessage& message, const ParsedMail& mail) {
  Json row = Json::object();
  row["uid"] = message.uid;
  row["from"] = email_joined_addresses(mail.from);
  row["to"] = email_joined_addresses(mail.to);
  row["subject"] = utf8_lossy(mail.subject);
  row["date"] = mail.date ? email_rfc3339(*mail.date) : std::string();
  std::string body;
  if (mail.body_kind == MailBodyKind::Plain) {
    body = utf8_lossy(mail.body);
  } else if (mail.body_kind == MailBodyKind::Html) {
    TRY_ASSIGN(body, email_html_body_text(utf8_lossy(mail.body)));
  }
  row["body_text"] = std::move(body);
  return row;
}

}  // namespace

EmailSourceSettings email_source_settings_from_json(const Json& settings, std::string_view relation) {
  EmailSourceSettings s;
  s.relation = std::string(relation);
  s.host = json_member_text(settings, "host");
  s.user = json_member_text(settings, "user");
  s.password = json_member_text(settings, "password");
  s.mailbox = json_member_text(settings, "mailbox");
  if (s.mailbox.empty()) s.mailbox = "INBOX";
  const std::uint64_t port = email_setting_count(settings, "port");
  s.port = port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : 993;
  s.max_messages = email_setting_count(settings, "max_messages");
  if (s.max_messages == 0) s.max_messages = 50;
  return s;
}

EmailWindow email_fetch_window(std::uint32_t exists, std::uint64_t max_messages) {
  const std::uint64_t keep = max_messages == 0 ? 1 : max_messages;
  const std::uint64_t below = exists >= keep - 1 ? exists - (keep - 1) : 0;
  return EmailWindow{static_cast<std::uint32_t>(std::max<std::uint64_t>(1, below)), exists};
}

Result<std::string> run_email_source(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  if (ctx.cancelled()) return std::unexpected(EngineError::cancelled());
  const EmailSourceSettings s = email_source_settings_from_json(call.settings.get(), call.relation);
  if (s.host.empty()) return std::unexpected(EngineError::config("src.email: host required"));

  // The workspace's network allow-list holds for mail as for every HTTP request.
  HttpPolicyHooks hooks = installed_http_policy_hooks();
  if (hooks.allow_list_in_force && hooks.allow_list_in_force() && hooks.check_resolve) {
    const std::string host_port = s.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", s.host, s.port)
                                                                       : fmt::format("{}:{}", s.host, s.port);
    if (auto refusal = hooks.check_resolve(host_port))
      return std::unexpected(EngineError::query(fmt::format("imap connect: {}", *refusal)));
  }

  TRY_ASSIGN(const MailBridge* mail, bridge_table<MailBridge>("mail"));
  const TlsClientConfig tls = tls_root_store();
  ImapConnectRequest request;
  request.host = s.host;
  request.port = s.port;
  request.trust_roots_pem = tls.trust_roots_pem;
  request.stopped = [&ctx] { return ctx.cancelled(); };
  ImapOpened opened = mail->imap_open(request);
  if (opened.session == nullptr) return std::unexpected(imap_step_error("imap connect", opened.error));
  ImapSessionGuard guard{mail, opened.session};

  if (auto failed = mail->imap_login(opened.session, s.user, s.password))
    return std::unexpected(imap_step_error("imap login", *failed));
  ImapSelected selected = mail->imap_select(opened.session, s.mailbox);
  if (!selected.exists)
    return std::unexpected(imap_step_error(fmt::format("imap select {}", s.mailbox), selected.error));

  if (*selected.exists == 0) {
    mail->imap_logout(opened.session);
    TRY(spill_rows_to_table(ctx.duckdb_bin, call.database, s.relation, {}, email_declared_columns(),
                            ctx.cancel.get()));
    return fmt::format("email: 0 messages in {} -> {}", s.mailbox, s.relation);
  }

  const EmailWindow window = email_fetch_window(*selected.exists, s.max_messages);
  ImapFetched fetched =
      mail->imap_fetch(opened.session, window.first, window.last, kMaxEmailMessageBytes, kMaxEmailFetchBytes);
  if (fetched.error) return std::unexpected(imap_step_error("imap fetch", *fetched.error));

  std::vector<JsonValue> rows;
  rows.reserve(fetched.messages.size());
  for (ImapMessage& message : fetched.messages) {
    if (ctx.cancelled()) return std::unexpected(EngineError::cancelled());
    std::optional<ParsedMail> parsed = mail->parse_message(message.raw);
    if (!parsed) return std::unexpected(EngineError::query("email parse failed"));
    TRY_ASSIGN(Json row, email_row(message, *parsed));
    rows.emplace_back(std::move(row));
    message.raw.clear();
    message.raw.shrink_to_fit();
  }
  mail->imap_logout(opened.session);
  TRY(spill_rows_untyped(ctx, call.database, s.relation, rows));
  return fmt::format("email: materialized {} message(s) from {}@{}:{}/{} into {}", rows.size(), s.user, s.host,
                     s.port, s.mailbox, s.relation);
}

}  // namespace sorbel
