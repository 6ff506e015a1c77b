#pragma once
// Alert rules of a workspace (`<workspace>/alerts.json`) and the small operations both alert
// evaluators (run outcomes and asset freshness) share: event words, channel labels, alert keys,
// cooldown spans, `${ENV:...}` expansion of channel settings and the redaction of channel
// secrets in delivery errors.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sorbel {

// Every key the reader takes in alerts.json: the file's own and a rule's (channels included).
std::vector<std::string_view> alert_record_keys();

// In this order; the words are those of alerts.json, alert keys and the messages.
enum class AlertEvent { Failure, Recovery, Success, Stale, Refreshed };

struct WebhookChannel {
  std::string url;
  std::map<std::string, std::string> headers;  // sent in ascending name order
  bool operator==(const WebhookChannel&) const = default;
};

struct EmailChannel {
  std::string smtpHost;
  std::uint16_t smtpPort = 587;
  std::string username;
  std::string password;
  std::string from;
  std::vector<std::string> to;
  bool operator==(const EmailChannel&) const = default;
};

struct PagerDutyChannel {
  std::string routingKey;
  std::optional<std::string> endpoint;
  bool operator==(const PagerDutyChannel&) const = default;
};

using AlertChannel = std::variant<WebhookChannel, EmailChannel, PagerDutyChannel>;

struct AlertRule {
  std::string match;
  std::vector<AlertEvent> on{AlertEvent::Failure, AlertEvent::Recovery};
  std::uint64_t cooldownMinutes = 15;
  std::optional<std::string> owner;
  std::vector<std::string> tags;
  AlertChannel channel;
  bool operator==(const AlertRule&) const = default;
};

// What an evaluator hands to send_alert; fields in the order of the webhook body's keys.
struct AlertMessage {
  AlertEvent event = AlertEvent::Failure;
  std::string pipeline;  // the pipeline name, or the asset name for freshness events
  std::string status;    // the run's status word, or the event word for freshness events
  std::uint64_t durationMs = 0;
  std::optional<std::string> error;
  std::optional<std::string> category;
  std::string text;
};

// Where PagerDuty events go when a rule names no endpoint.
inline constexpr std::string_view kPagerDutyEventsEndpoint =
    "https://events.pagerduty.com/v2/enqueue";

std::filesystem::path alert_rules_path(const std::filesystem::path& workspace);

// The rules of alerts.json in file order. A missing file, one holding only white space, and a
// document without "rules" give no rules. Errors: the system's reason when the file cannot be
// read (or is larger than 16 MiB); "parse alerts.json: {}" with the reader's message (naming
// line and column) for a malformed document, a rule without "match" or "channel", an unknown
// channel or event word; "alerts.json: the pagerduty rule for '{}' asks for success, which is
// not an incident; take success off that rule".
std::expected<std::vector<AlertRule>, std::string> load_alert_rules(
    const std::filesystem::path& workspace);

std::string_view alert_event_word(AlertEvent event);

// The host part of a URL: after the first "://", cut at the first "/", "?" or "#", without any
// user information (everything up to the last "@"). Empty when nothing is left.
std::string url_host(std::string_view url);

// "webhook:{host}", "email:{smtpHost}:{to joined by ,}" or "pagerduty:{endpoint host}", from
// the settings as written (placeholders not expanded).
std::string alert_channel_label(const AlertChannel& channel);

// "{name}|{event word}|{match}|{channel label}": the unit that cooldowns count.
std::string alert_key(std::string_view name, AlertEvent event, const AlertRule& rule);

// cooldownMinutes × 60 seconds. Values whose span would not fit give the largest span, so a
// huge cooldown means "never again" rather than wrapping round to a short or negative one.
std::chrono::nanoseconds cooldown_span(std::uint64_t minutes);

// Replaces each `${ENV:name}` (name trimmed) by that variable's value when it is set and valid
// UTF-8; other placeholders stay as written. One pass: values are not expanded again.
std::string expand_env_in_text(std::string_view text);

// The delivery error with the channel's secret material replaced: every occurrence of the
// expanded webhook URL by "{host}/<redacted>", of the expanded e-mail password or PagerDuty
// routing key by "<redacted>".
std::string redact_alert_error(std::string_view error, const AlertChannel& channel);

}  // namespace sorbel
