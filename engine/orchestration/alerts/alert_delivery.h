#pragma once
// Delivering one alert message on one channel: a JSON POST for webhooks, an Events API v2
// event for PagerDuty (both through the shared HTTP agent), a plain-text mail over SMTP with
// STARTTLS for e-mail. Each send ends within its time limit and is never retried.

#include <cstdint>
#include <expected>
#include <string>

#include "engine/orchestration/alerts/alert_rules.h"

namespace sorbel {

// The time limit of one HTTP send (connection, redirects and answer together), and of the SMTP
// connection and each SMTP exchange.
inline constexpr std::uint32_t kAlertSendLimitMs = 10'000;

// Delivers `message` on `channel`. Errors, one text each (show them only through
// redact_alert_error):
//   "{url} still has an unset ${ENV:...} placeholder"
//   "webhook header {name} is not a valid header" (a line break in its value, or a bad name)
//   "email alert has no recipients", "from address: {reason}", "to address {text}: {reason}",
//   "email subject has a line break"
//   "pagerduty routing key is empty or has an unset ${ENV:...} placeholder"
//   "pagerduty does not take '{event}' events"
//   "{url}: status code {status}" for an answer of 400 or above, "{url}: {reason}" when no
//   answer came; the SMTP client's own text for a failed mail.
std::expected<void, std::string> send_alert(const AlertChannel& channel,
                                            const AlertMessage& message);

// The bare address of a mailbox written as "addr@example.com" or "Name <addr@example.com>";
// the reason when it is neither (also for any line break or control character).
std::expected<std::string, std::string> mailbox_address(std::string_view mailbox);

}  // namespace sorbel
