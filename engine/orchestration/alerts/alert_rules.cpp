/*
 * Turns alerts.json into rules and gives the text helpers that work on them. Control runs from
 * load_alert_rules through read_alerts to read_alert_rule, which gathers one flat JSON object and
 * only then builds the channel variant. Errors thrown by the nested readers come out of
 * load_alert_rules as an error text, and one bad rule rejects the whole file. Rules keep their
 * `${ENV:...}` placeholders: labels and keys are made from the raw settings, while
 * redact_alert_error expands them itself.
 */
#include "engine/orchestration/alerts/alert_rules.h"

#include <array>
#include <cstdlib>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/doc/text_record_reader.h"
#include "engine/orchestration/store_file.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

using json_internal::FieldDef;
using json_internal::JsonTextReader;

// 16 × 1,048,576 = 16,777,216 bytes.
constexpr std::uintmax_t kMaxAlertRulesBytes = 16u << 20;

// The position of a word is the numeric value of its AlertEvent, and both directions of the
// conversion cast between them: "stale" at index 3 is AlertEvent::Stale. A new event has to take
// the same place in both lists.
constexpr std::array<std::string_view, 5> kAlertEventWords{"failure", "recovery", "success",
                                                           "stale", "refreshed"};

// The rule's own keys and every channel's keys: the channel's keys stand in the rule object,
// and "channel" may come after them, so all are read as they come and sorted out at the end.
struct AlertRuleRules {
  static constexpr std::string_view kName = "AlertRule";
  // The index of a key here is the case number in read_alert_rule, so an entry moved or inserted
  // needs the switch renumbered. Only "match" and "channel" are marked true, because the other
  // required keys depend on the channel.
  static constexpr std::array<FieldDef, 16> kFields{{{"match", true},
                                                     {"on", false},
                                                     {"cooldownMinutes", false},
                                                     {"owner", false},
                                                     {"tags", false},
                                                     {"channel", true},
                                                     {"url", false},
                                                     {"headers", false},
                                                     {"smtpHost", false},
                                                     {"smtpPort", false},
                                                     {"username", false},
                                                     {"password", false},
                                                     {"from", false},
                                                     {"to", false},
                                                     {"routingKey", false},
                                                     {"endpoint", false}}};
};

struct AlertsRules {
  static constexpr std::string_view kName = "Alerts";
  // Not marked as required, so a document without "rules" is accepted and gives an empty list.
  static constexpr std::array<FieldDef, 1> kFields{{{"rules", false}}};
};

// Joins the words for an error text: three words give "`webhook`, `email` or `pagerduty`", and a
// single word stands without a separator.
std::string accepted_alert_words(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
    out += fmt::format("`{}`", words[i]);
  }
  return out;
}

// Compares the exact word, so "Failure" with a capital is refused. The index of the match becomes
// the enum value.
AlertEvent read_alert_event(JsonTextReader& r) {
  std::string word = r.deserialize_str("an event word");
  for (std::size_t i = 0; i < kAlertEventWords.size(); ++i)
    if (word == kAlertEventWords[i]) return static_cast<AlertEvent>(i);
  throw r.error(fmt::format("unknown variant `{}`, expected one of {}", word,
                            accepted_alert_words(kAlertEventWords)));
}

std::string missing_channel_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

// Collects the values into locals in whatever order the keys come, then moves those of the chosen
// channel into the rule. Keys that belong to another channel are read and checked for type, then
// dropped: a "to" list in a webhook rule has no effect.
AlertRule read_alert_rule(JsonTextReader& r) {
  AlertRule rule;
  std::string channel;
  // Optional, so that a key left out can be told from one given as an empty string: the checks
  // below refuse only the former. For username and password the two cases are the same.
  std::optional<std::string> url, smtp_host, from, routing_key, endpoint;
  std::map<std::string, std::string> headers;
  std::optional<std::uint64_t> smtp_port;
  std::string username, password;
  std::optional<std::vector<std::string>> to;
  json_internal::read_record<AlertRuleRules>(r, [&](std::size_t i) {
    switch (i) {
      case 0: rule.match = r.deserialize_str("a string"); break;
      case 1: {
        // The rule starts with failure and recovery as defaults. Without the clear, "on":
        // ["stale"] would give three events instead of one. An empty array leaves the rule with no
        // events.
        rule.on.clear();
        json_internal::read_seq(r, [&] { rule.on.push_back(read_alert_event(r)); });
        break;
      }
      case 2:
        // The full 64-bit range is accepted here, since cooldown_span caps values too large for a
        // time span.
        rule.cooldownMinutes =
            json_internal::read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64");
        break;
      case 3: rule.owner = json_internal::read_opt_str(r); break;
      case 4: rule.tags = json_internal::read_strings(r); break;
      case 5: {
        channel = r.deserialize_str("a channel word");
        // Checked while the reader still stands at the word, so that the error points there. It
        // also lets the last branch below take PagerDuty for granted.
        static constexpr std::array<std::string_view, 3> kChannels{"webhook", "email", "pagerduty"};
        bool known = false;
        for (std::string_view c : kChannels) known |= channel == c;
        if (!known)
          throw r.error(fmt::format("unknown variant `{}`, expected one of {}", channel,
                                    accepted_alert_words(kChannels)));
        break;
      }
      case 6: url = r.deserialize_str("a string"); break;
      case 7: headers = json_internal::read_string_map(r); break;
      case 8: smtp_host = r.deserialize_str("a string"); break;
      // The upper bound makes the later cast to 16 bits lossless.
      case 9: smtp_port = json_internal::read_unsigned(r, 65535, "u16"); break;
      case 10: username = r.deserialize_str("a string"); break;
      case 11: password = r.deserialize_str("a string"); break;
      case 12: from = r.deserialize_str("a string"); break;
      case 13: to = json_internal::read_strings(r); break;
      case 14: routing_key = r.deserialize_str("a string"); break;
      case 15: endpoint = json_internal::read_opt_str(r); break;
    }
  });
  // The channel's required keys are known only once the whole object is read.
  if (channel == "webhook") {
    if (!url) throw r.error(missing_channel_field("url"));
    rule.channel = WebhookChannel{std::move(*url), std::move(headers)};
  } else if (channel == "email") {
    if (!smtp_host) throw r.error(missing_channel_field("smtpHost"));
    if (!from) throw r.error(missing_channel_field("from"));
    if (!to) throw r.error(missing_channel_field("to"));
    EmailChannel email;
    email.smtpHost = std::move(*smtp_host);
    // Without "smtpPort" the default of EmailChannel, 587, stays.
    if (smtp_port) email.smtpPort = static_cast<std::uint16_t>(*smtp_port);
    email.username = std::move(username);
    email.password = std::move(password);
    email.from = std::move(*from);
    email.to = std::move(*to);
    rule.channel = std::move(email);
  } else {
    // "channel" is a required key and its word was checked in case 5, so only "pagerduty" can get
    // here.
    if (!routing_key) throw r.error(missing_channel_field("routingKey"));
    rule.channel = PagerDutyChannel{std::move(*routing_key), std::move(endpoint)};
  }
  return rule;
}

std::vector<AlertRule> read_alerts(JsonTextReader& r) {
  std::vector<AlertRule> rules;
  json_internal::read_record<AlertsRules>(r, [&](std::size_t) {
    // "rules": null counts the same as a missing key.
    if (r.take_null()) return;
    json_internal::read_seq(r, [&] { rules.push_back(read_alert_rule(r)); });
  });
  return rules;
}

// Builds the result in a new string and continues after each match, so inserted text is never
// searched again, even where `with` contains `what`. An empty `what` is turned away first: it
// would match at every position without moving forward, and the loop would not end.
void replace_every_occurrence(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size()) {
    out.append(text, from, at - from);
    out += with;
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

fs::path alert_rules_path(const fs::path& workspace) { return workspace / "alerts.json"; }

std::expected<std::vector<AlertRule>, std::string> load_alert_rules(const fs::path& workspace) {
  auto text = read_store_text(alert_rules_path(workspace), kMaxAlertRulesBytes);
  if (!text) return std::unexpected(text.error().reason);
  // Two layers: the outer value fails when the file cannot be read, the inner one is empty when
  // there is nothing to parse.
  if (!*text) return std::vector<AlertRule>{};
  auto rules = json_internal::read_whole_text<std::vector<AlertRule>>(**text, read_alerts);
  if (!rules) return std::unexpected("parse alerts.json: " + rules.error());
  // This rule joins two keys that may come in either order, so it is checked on finished rules.
  // Its error therefore names the rule's match instead of a line and column.
  for (const AlertRule& rule : *rules) {
    if (!std::holds_alternative<PagerDutyChannel>(rule.channel)) continue;
    for (AlertEvent e : rule.on) {
      if (e == AlertEvent::Success)
        return std::unexpected(fmt::format(
            "alerts.json: the pagerduty rule for '{}' asks for success, which is not an "
            "incident; take success off that rule",
            rule.match));
    }
  }
  return rules;
}

// Indexes without a bounds check, so `event` has to be one of the declared enumerators.
std::string_view alert_event_word(AlertEvent event) {
  return kAlertEventWords[static_cast<std::size_t>(event)];
}

std::string url_host(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

std::string alert_channel_label(const AlertChannel& channel) {
  if (const auto* w = std::get_if<WebhookChannel>(&channel))
    return fmt::format("webhook:{}", url_host(w->url));
  if (const auto* e = std::get_if<EmailChannel>(&channel))
    return fmt::format("email:{}:{}", e->smtpHost, fmt::join(e->to, ","));
  const auto& p = std::get<PagerDutyChannel>(channel);
  return fmt::format("pagerduty:{}",
                     url_host(p.endpoint.value_or(std::string(kPagerDutyEventsEndpoint))));
}

// The label is part of the key, so the same match sent to two different hosts has two separate
// cooldowns.
std::string alert_key(std::string_view name, AlertEvent event, const AlertRule& rule) {
  return fmt::format("{}|{}|{}|{}", name, alert_event_word(event), rule.match,
                     alert_channel_label(rule.channel));
}

std::chrono::nanoseconds cooldown_span(std::uint64_t minutes) {
  // The largest nanosecond count divided by the nanoseconds in a minute gives 153,722,867 minutes,
  // about 292 years. Up to there the conversion on return cannot overflow.
  constexpr std::uint64_t kMaxMinutes =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 60'000'000'000ULL;
  if (minutes > kMaxMinutes) return std::chrono::nanoseconds::max();
  return std::chrono::minutes(static_cast<std::int64_t>(minutes));
}

// `copied` marks the end of the input already written out, `search` where the next opening is
// looked for. A placeholder that stays moves only `search`, so its text goes out with the next
// append. With A=1 and B unset, "x${ENV:B}y${ENV:A}z" gives "x${ENV:B}y1z".
std::string expand_env_in_text(std::string_view text) {
  static constexpr std::string_view kOpen = "${ENV:";
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    std::size_t at = text.find(kOpen, search);
    if (at == std::string_view::npos) break;
    std::size_t name_start = at + kOpen.size();
    std::size_t close = text.find('}', name_start);
    // The name needs at least one character before its closing brace.
    if (close == std::string_view::npos || close == name_start) {
      search = at + 1;
      continue;
    }
    std::string name(trim_view(text.substr(name_start, close - name_start)));
    // getenv stops at the first zero byte, so a name containing one would look up a different,
    // shorter variable. A name of only white space is empty after trimming and is not looked up
    // either.
    const char* value =
        name.empty() || name.find('\0') != std::string::npos ? nullptr : std::getenv(name.c_str());
    if (value != nullptr && is_valid_utf8(value)) {
      out.append(text.substr(copied, at - copied));
      out += value;
      copied = close + 1;
    }
    search = close + 1;
  }
  out.append(text.substr(copied));
  return out;
}

// Searches for the secret as expanded from the environment at this moment, so the variables must
// still hold the values used for the send. An empty secret is skipped, as there is nothing to
// hide.
std::string redact_alert_error(std::string_view error, const AlertChannel& channel) {
  std::string out(error);
  if (const auto* w = std::get_if<WebhookChannel>(&channel)) {
    std::string u = expand_env_in_text(w->url);
    if (!u.empty()) replace_every_occurrence(out, u, fmt::format("{}/<redacted>", url_host(u)));
  } else if (const auto* e = std::get_if<EmailChannel>(&channel)) {
    std::string p = expand_env_in_text(e->password);
    if (!p.empty()) replace_every_occurrence(out, p, "<redacted>");
  } else {
    std::string k = expand_env_in_text(std::get<PagerDutyChannel>(channel).routingKey);
    if (!k.empty()) replace_every_occurrence(out, k, "<redacted>");
  }
  return out;
}

// Built from the same tables the readers use, so a key added there shows up here without a further
// change.
std::vector<std::string_view> alert_record_keys() {
  std::vector<std::string_view> keys = json_internal::record_keys<AlertsRules>();
  for (std::string_view k : json_internal::record_keys<AlertRuleRules>()) keys.push_back(k);
  return keys;
}

}  // namespace sorbel
