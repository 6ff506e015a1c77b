/*
 * Delivers one alert through a webhook, an e-mail or PagerDuty; send_alert picks the sender from
 * the channel's type. The webhook and PagerDuty senders build a JSON body and share one POST
 * helper, while the e-mail sender composes a complete MIME message and hands it to the SMTP
 * client. Placeholders in the URL and routing key, header names and mailboxes are checked before
 * the sending starts, and problems come back as error text. Nothing is kept between calls.
 */
#include "engine/orchestration/alerts/alert_delivery.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/base64_text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/context/http/agent.h"
#include "engine/context/smtp_client.h"

namespace sorbel {

namespace {

using AlertJson = nlohmann::ordered_json;

// Looked for after expansion: if it is still in the text, a variable was not set.
constexpr std::string_view kUnsetEnvPlaceholder = "${ENV:";

std::string compact_alert_json(const AlertJson& value) {
  // Texts that are not UTF-8 (an error message cut mid-character) are sent with U+FFFD rather
  // than failing the alert.
  return value.dump(-1, ' ', false, AlertJson::error_handler_t::replace);
}

// A header name as HTTP allows it: one or more token characters.
bool webhook_header_token(std::string_view name) {
  if (name.empty()) return false;
  // The ranges are spelled out because isalnum depends on the locale; non-ASCII bytes are refused.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// The explicit length 3 is needed to include the NUL, which would otherwise end the literal after
// "\r\n".
bool has_alert_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// One POST of a JSON body through the shared agent, within the alert time limit.
std::expected<void, std::string> post_alert_json(
    const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
    const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.body = body;
  // The limit becomes a point on the steady clock, which changes to the wall clock do not move.
  request.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAlertSendLimitMs);
  auto answer = http_agent().send(request);
  if (!answer) return std::unexpected(fmt::format("{}: {}", url, answer.error().message));
  // Any status below 400 counts as delivered.
  if (answer->status >= 400)
    return std::unexpected(fmt::format("{}: status code {}", url, answer->status));
  return {};
}

std::expected<void, std::string> send_webhook_alert(const WebhookChannel& channel,
                                                    const AlertMessage& message) {
  std::string url = expand_env_in_text(channel.url);
  if (url.find(kUnsetEnvPlaceholder) != std::string::npos)
    return std::unexpected(fmt::format("{} still has an unset ${{ENV:...}} placeholder", url));
  // The default goes in first so that a channel's own Content-Type replaces it in the loop below.
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  for (const auto& [name, raw] : channel.headers) {
    std::string value = expand_env_in_text(raw);
    // A line break would end the header and start another one the rule never named.
    if (!webhook_header_token(name) || has_alert_line_break(value))
      return std::unexpected(
          fmt::format("webhook header {} is not a valid header", debug_quoted(name)));
    // Header names ignore case, so "content-type" overwrites the default instead of being sent
    // beside it. If a channel names a header twice, the later one wins.
    auto same = std::find_if(headers.begin(), headers.end(),
                             [&](const auto& h) { return iequals_ascii(h.first, name); });
    if (same != headers.end())
      *same = {name, std::move(value)};
    else
      headers.emplace_back(name, std::move(value));
  }
  // The ordered JSON type sends the members in the order they are added here. Error and category
  // are left out when absent, whereas the PagerDuty details carry them as null.
  AlertJson body = AlertJson::object();
  body["event"] = alert_event_word(message.event);
  body["pipeline"] = message.pipeline;
  body["status"] = message.status;
  body["durationMs"] = message.durationMs;
  if (message.error) body["error"] = *message.error;
  if (message.category) body["category"] = *message.category;
  body["text"] = message.text;
  return post_alert_json(url, std::move(headers), compact_alert_json(body));
}

std::expected<void, std::string> send_pagerduty_alert(const PagerDutyChannel& channel,
                                                      const AlertMessage& message) {
  std::string key = expand_env_in_text(channel.routingKey);
  if (key.empty() || key.find(kUnsetEnvPlaceholder) != std::string::npos)
    return std::unexpected(
        std::string("pagerduty routing key is empty or has an unset ${ENV:...} placeholder"));
  // Each accepted event maps to an action and a kind: Failure and Recovery open and close a "run"
  // incident, Stale and Refreshed a "freshness" one. Success would do neither and is refused.
  std::string_view action, severity, kind;
  switch (message.event) {
    case AlertEvent::Failure: action = "trigger", severity = "error", kind = "run"; break;
    case AlertEvent::Recovery: action = "resolve", severity = "error", kind = "run"; break;
    case AlertEvent::Stale: action = "trigger", severity = "warning", kind = "freshness"; break;
    case AlertEvent::Refreshed: action = "resolve", severity = "warning", kind = "freshness"; break;
    case AlertEvent::Success:
      return std::unexpected(
          fmt::format("pagerduty does not take '{}' events", alert_event_word(message.event)));
  }
  AlertJson details = AlertJson::object();
  details["status"] = message.status;
  details["durationMs"] = message.durationMs;
  details["error"] = message.error ? AlertJson(*message.error) : AlertJson(nullptr);
  details["category"] = message.category ? AlertJson(*message.category) : AlertJson(nullptr);
  AlertJson payload = AlertJson::object();
  payload["summary"] = message.text;
  payload["source"] = "sorbel";
  payload["severity"] = severity;
  payload["custom_details"] = std::move(details);
  AlertJson body = AlertJson::object();
  body["routing_key"] = key;
  body["event_action"] = action;
  // A resolve closes the incident with the same key, so the key holds the kind and not the event.
  // For pipeline "daily", Failure and Recovery both give sorbel/daily/run, while Stale and
  // Refreshed give sorbel/daily/freshness, so fresh data does not close a failed run.
  body["dedup_key"] = fmt::format("sorbel/{}/{}", message.pipeline, kind);
  body["payload"] = std::move(payload);
  std::string endpoint = channel.endpoint.value_or(std::string(kPagerDutyEventsEndpoint));
  return post_alert_json(endpoint, {{"Content-Type", "application/json"}},
                         compact_alert_json(body));
}

// ---------------------------------------------------------------------------------------------
// E-mail

struct MailMailbox {
  std::string display_name;  // empty when the mailbox is a bare address
  std::string address;
};

// Refuses spaces, control characters and the punctuation that separates or groups addresses in a
// header. '@' passes here; the parser checks its position itself.
bool mail_address_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // internationalised addresses pass as UTF-8
  if (u <= 0x20 || u == 0x7f) return false;
  return std::string_view("<>()[]\\,;:\"").find(c) == std::string_view::npos;
}

// Accepts "user@host", "Name <user@host>" and a quoted name before the brackets. The address check
// is about form only: one '@' with text on both sides and no separators.
std::expected<MailMailbox, std::string> parse_mail_mailbox(std::string_view text) {
  // Runs on the raw text before trimming, so a line break at either end is refused too and cannot
  // reach a mail header.
  for (char c : text) {
    if (c == '\r' || c == '\n') return std::unexpected(std::string("contains a line break"));
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
      return std::unexpected(std::string("contains a control character"));
  }
  if (!is_valid_utf8(text)) return std::unexpected(std::string("is not valid UTF-8"));
  std::string_view t = trim_view(text);
  MailMailbox box;
  std::string_view address = t;
  if (!t.empty() && t.back() == '>') {
    // The last '<' is taken, so a quoted name may contain one itself.
    std::size_t open = t.rfind('<');
    if (open == std::string_view::npos) return std::unexpected(std::string("missing '<'"));
    // For "Ops <a@b>" the size is 9 and open is 4, so this takes 9 - 4 - 2 = 3 characters from
    // position 5: "a@b".
    address = t.substr(open + 1, t.size() - open - 2);
    std::string_view name = trim_view(t.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      std::string unquoted;
      for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        // Drops a backslash and keeps the character after it. The bound stops the closing quote
        // from being taken as the escaped character.
        if (name[i] == '\\' && i + 2 < name.size()) ++i;
        unquoted += name[i];
      }
      box.display_name = std::move(unquoted);
    } else {
      box.display_name = std::string(name);
    }
  }
  if (address.empty()) return std::unexpected(std::string("empty address"));
  // The loop below refuses any '@' other than this last one, so exactly one remains.
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::unexpected(std::string("missing '@'"));
  if (at == 0) return std::unexpected(std::string("missing user before '@'"));
  if (at + 1 == address.size()) return std::unexpected(std::string("missing domain after '@'"));
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i == at) continue;
    if (address[i] == '@' || !mail_address_char(address[i]))
      return std::unexpected(
          fmt::format("invalid character {} in address", debug_quoted(address.substr(i, 1))));
  }
  box.address = std::string(address);
  return box;
}

bool mail_printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
}

// RFC 2047 encoded words of at most 45 bytes of text each (whole UTF-8 characters), folded
// onto continuation lines, so no header line grows past the 78 characters mail allows.
std::string mail_encoded_words(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size()) {
      // At least one byte per step, so the scan moves on even if the lead byte yields a length of
      // 0.
      std::size_t len =
          std::max<std::size_t>(1, utf8_sequence_length(static_cast<unsigned char>(text[end])));
      // Closes the word before a character that would pass 45 bytes: with 44 taken, a 3-byte
      // character would make 47 and starts the next word. 45 bytes become 60 Base64 characters, 72
      // with the markers, within the 75 that RFC 2047 allows for one word.
      if (end + len - i > 45 && end > i) break;
      end = std::min(text.size(), end + len);
    }
    // A line break followed by a space continues the header. Readers drop the space between
    // adjacent encoded words, so the text joins up again.
    if (!out.empty()) out += "\r\n ";
    out += fmt::format("=?UTF-8?B?{}?=", encode_base64(text.substr(i, end - i)));
    i = end;
  }
  return out;
}

// Control characters, tabs included, count as not printable and are encoded as well.
std::string mail_header_text(std::string_view text) {
  return mail_printable_ascii(text) ? std::string(text) : mail_encoded_words(text);
}

std::string mail_mailbox_header(const MailMailbox& box) {
  if (box.display_name.empty()) return box.address;
  std::string name;
  if (!mail_printable_ascii(box.display_name)) {
    // Encoded words must not stand inside quotes, so this case comes before the quoting one.
    name = mail_encoded_words(box.display_name);
  } else if (box.display_name.find_first_of("()<>[]:;@\\,.\"") != std::string::npos) {
    name = "\"";
    for (char c : box.display_name) {
      if (c == '"' || c == '\\') name += '\\';
      name += c;
    }
    name += '"';
  } else {
    name = box.display_name;
  }
  return fmt::format("{} <{}>", name, box.address);
}

// Quoted-printable: long lines and non-ASCII text survive any mail server unchanged, and a
// line that starts with "." can never read as the end of the message.
std::string mail_quoted_printable(std::string_view text) {
  std::string out;
  std::size_t line_start = 0;
  while (line_start <= text.size()) {
    std::size_t nl = text.find('\n', line_start);
    std::string_view line = text.substr(
        line_start, nl == std::string_view::npos ? std::string_view::npos : nl - line_start);
    // LF and CRLF input both end up as CRLF, which mail requires.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      auto u = static_cast<unsigned char>(line[i]);
      const bool last = i + 1 == line.size();
      std::string piece;
      // Spaces and tabs stay as they are except at the end of a line, where mail servers may strip
      // them; there they become =20 or =09.
      if ((u >= 33 && u <= 126 && u != '=' && !(i == 0 && u == '.')) ||
          ((u == ' ' || u == '\t') && !last)) {
        piece = std::string(1, line[i]);
      } else {
        piece = fmt::format("={:02X}", u);
      }
      // 75 characters plus the "=" of the soft break reach the limit of 76. An escape such as =C3
      // moves to the next line whole and is not split.
      if (width + piece.size() > 75) {
        out += "=\r\n";
        width = 0;
        // After the break this dot would be first on its line, so it is escaped like a dot at the
        // start of the text line.
        if (piece == ".") piece = "=2E";
      }
      out += piece;
      width += piece.size();
    }
    if (nl == std::string_view::npos) break;
    out += "\r\n";
    line_start = nl + 1;
  }
  return out;
}

std::string mail_date_header(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Mail dates need English names, while strftime's %a and %b follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Joins 128 random bits, written as 32 hex digits, with the sender's domain. Expects a parsed
// mailbox, whose address is sure to contain '@'.
std::string mail_message_id(const MailMailbox& from) {
  std::random_device device;
  std::uint64_t a = (static_cast<std::uint64_t>(device()) << 32) | device();
  std::uint64_t b = (static_cast<std::uint64_t>(device()) << 32) | device();
  std::string domain = from.address.substr(from.address.rfind('@') + 1);
  return fmt::format("<{:016x}{:016x}@{}>", a, b, domain);
}

std::expected<void, std::string> send_email_alert(const EmailChannel& channel,
                                                  const AlertMessage& message) {
  if (channel.to.empty()) return std::unexpected(std::string("email alert has no recipients"));
  std::string subject =
      fmt::format("[Sorbel] {} {}", message.pipeline, alert_event_word(message.event));
  // A line break in the subject would end the header and let the name add headers of its own.
  if (has_alert_line_break(subject))
    return std::unexpected(std::string("email subject has a line break"));
  auto from = parse_mail_mailbox(channel.from);
  if (!from) return std::unexpected("from address: " + from.error());
  std::vector<MailMailbox> to;
  // All recipients are parsed before the mail is built, so one bad address stops the whole alert
  // instead of reaching only some of them.
  for (const std::string& text : channel.to) {
    auto box = parse_mail_mailbox(text);
    if (!box) return std::unexpected(fmt::format("to address {}: {}", text, box.error()));
    to.push_back(std::move(*box));
  }
  std::string body = message.error
                         ? fmt::format("{}\n\nPipeline: {}\nError:\n{}\n", message.text,
                                       message.pipeline, *message.error)
                         : fmt::format("{}\n\nPipeline: {}\n", message.text, message.pipeline);
  std::string to_header;
  for (const MailMailbox& box : to) {
    // One recipient per folded line keeps a long list from making one very long header line.
    if (!to_header.empty()) to_header += ",\r\n ";
    to_header += mail_mailbox_header(box);
  }
  std::string mail;
  mail += fmt::format("From: {}\r\n", mail_mailbox_header(*from));
  mail += fmt::format("To: {}\r\n", to_header);
  mail += fmt::format("Subject: {}\r\n", mail_header_text(subject));
  mail += fmt::format("Date: {}\r\n", mail_date_header(std::chrono::system_clock::now()));
  mail += fmt::format("Message-ID: {}\r\n", mail_message_id(*from));
  mail += "MIME-Version: 1.0\r\n";
  mail += "Content-Type: text/plain; charset=utf-8\r\n";
  mail += "Content-Transfer-Encoding: quoted-printable\r\n";
  // The empty line ends the headers; whatever follows is body.
  mail += "\r\n";
  mail += mail_quoted_printable(body);

  SmtpSend send;
  send.host = channel.smtpHost;
  send.port = channel.smtpPort;
  send.username = channel.username;
  // The password is expanded only when there is a user name to log in with.
  if (!channel.username.empty()) send.password = expand_env_in_text(channel.password);
  // The envelope takes bare addresses; display names appear only in the headers.
  send.envelope_from = from->address;
  for (const MailMailbox& box : to) send.envelope_to.push_back(box.address);
  send.message = std::move(mail);
  send.exchange_limit_ms = kAlertSendLimitMs;
  return send_smtp_mail(send);
}

}  // namespace

// Uses the same parser as sending, so a mailbox accepted here is also accepted by
// send_email_alert.
std::expected<std::string, std::string> mailbox_address(std::string_view mailbox) {
  auto box = parse_mail_mailbox(mailbox);
  if (!box) return std::unexpected(box.error());
  return box->address;
}

std::expected<void, std::string> send_alert(const AlertChannel& channel,
                                            const AlertMessage& message) {
  if (const auto* w = std::get_if<WebhookChannel>(&channel)) return send_webhook_alert(*w, message);
  if (const auto* e = std::get_if<EmailChannel>(&channel)) return send_email_alert(*e, message);
  // std::get throws for any other alternative, so a new channel type needs its own branch above.
  return send_pagerduty_alert(std::get<PagerDutyChannel>(channel), message);
}

}  // namespace sorbel
