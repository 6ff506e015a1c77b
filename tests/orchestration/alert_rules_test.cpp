/*
 * Checks how alert rules are read from alerts.json, how their channels are named and their secrets
 * kept out of error texts, and how the alert state is stored between runs. A rule's channel yields
 * a label, the label ends the alert key, and keys of that form index the send times in the state
 * file. Rules and state treat bad input in opposite ways: a malformed alerts.json is an error that
 * names the problem, while a damaged state file reads as empty. Placeholders such as ${ENV:NAME}
 * stay as written in loaded rules and labels, and are expanded by a separate step that redaction
 * relies on too. Each test works in its own scratch folder, and the variables it needs are set
 * only for its scope.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "engine/orchestration/alerts/alert_delivery.h"
#include "engine/orchestration/alerts/alert_rules.h"
#include "engine/orchestration/alerts/alert_state.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;
using testing_util::ScopedEnv;
using namespace std::chrono_literals;

// The scratch folder is gone when this returns, so the rules or the error must stand on their own,
// without the file.
std::expected<std::vector<AlertRule>, std::string> alert_rules_from(const std::string& text) {
  ScratchDir ws;
  write_file(ws / "alerts.json", text);
  return load_alert_rules(ws.path());
}

TEST(AlertRules, EmptyAndMissingFilesHoldNoRules) {
  ScratchDir ws;
  auto none = load_alert_rules(ws.path());
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());
  // A blank file counts as having no rules, not as broken JSON, and an unknown top-level key is
  // ignored. An unfinished document is different: it is refused in RefusalsNameWhatIsWrong.
  for (const char* text : {"", "  \n\t ", "{}", "{\"rules\": []}", "{\"other\": 1}"}) {
    auto rules = alert_rules_from(text);
    ASSERT_TRUE(rules.has_value()) << text << ": " << rules.error();
    EXPECT_TRUE(rules->empty()) << text;
  }
}

TEST(AlertRules, DefaultsAndEveryChannelLoadInFileOrder) {
  // The first rule leaves out "on" and the cooldown to show the defaults, and carries an unknown
  // key that must not stop the load. The second sets both; the third puts "channel" ahead of
  // "match".
  auto rules = alert_rules_from(R"({"rules": [
    {"match": "orders*", "channel": "webhook", "url": "https://hooks.example.com/a",
     "headers": {"X-B": "2", "X-A": "1"}, "unknown": true},
    {"match": "*", "on": ["success", "failure"], "cooldownMinutes": 0, "channel": "email",
     "smtpHost": "mail.example.com", "from": "Sorbel <alerts@example.com>",
     "to": ["a@example.com", "b@example.com"]},
    {"channel": "pagerduty", "routingKey": "${ENV:PD_KEY}", "match": "[", "on": []}]})");
  ASSERT_TRUE(rules.has_value()) << rules.error();
  ASSERT_EQ(rules->size(), 3u);

  const AlertRule& hook = (*rules)[0];
  EXPECT_EQ(hook.match, "orders*");
  // The default when "on" is missing: failures and recoveries, but not successes.
  EXPECT_EQ(hook.on, (std::vector<AlertEvent>{AlertEvent::Failure, AlertEvent::Recovery}));
  EXPECT_EQ(hook.cooldownMinutes, 15u);
  EXPECT_EQ(std::get<WebhookChannel>(hook.channel),
            (WebhookChannel{"https://hooks.example.com/a", {{"X-A", "1"}, {"X-B", "2"}}}));

  const auto& mail = std::get<EmailChannel>((*rules)[1].channel);
  // An explicit 0 is kept and not taken as missing, which would give the default of 15.
  EXPECT_EQ((*rules)[1].cooldownMinutes, 0u);
  // The events keep the order of the file, success first, rather than the order in which the
  // errors list them.
  EXPECT_EQ((*rules)[1].on, (std::vector<AlertEvent>{AlertEvent::Success, AlertEvent::Failure}));
  // smtpPort and username are not in the rule; these are their defaults.
  EXPECT_EQ(mail.smtpPort, 587);
  EXPECT_EQ(mail.username, "");
  EXPECT_EQ(mail.to, (std::vector<std::string>{"a@example.com", "b@example.com"}));

  // Key order does not matter ("channel" first), and an invalid glob or an empty "on" loads.
  const AlertRule& pd = (*rules)[2];
  EXPECT_EQ(pd.match, "[");
  // A given but empty list stays empty; only a missing "on" gets the default pair.
  EXPECT_TRUE(pd.on.empty());
  // Loading leaves the placeholder unexpanded, so the loaded rule holds the variable's name and
  // not the key itself.
  EXPECT_EQ(std::get<PagerDutyChannel>(pd.channel), (PagerDutyChannel{"${ENV:PD_KEY}", std::nullopt}));
}

TEST(AlertRules, RefusalsNameWhatIsWrong) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  // Each text breaks one thing. Numbers are held to their type's range: 70000 is above the 65535
  // that a u16 can hold, and -1 does not fit an unsigned cooldown. Event names must match exactly,
  // so "failed" is not taken for "failure".
  const Case cases[] = {
      {R"({"rules": [{"match": "a"}]})", "missing field `channel`"},
      {R"({"rules": [{"match": "a", "channel": "slack"}]})",
       "unknown variant `slack`, expected one of `webhook`, `email` or `pagerduty`"},
      {R"({"rules": [{"match": "a", "on": ["failed"], "channel": "webhook", "url": "u"}]})",
       "unknown variant `failed`, expected one of `failure`, `recovery`, `success`, `stale` or "
       "`refreshed`"},
      {R"({"rules": [{"channel": "webhook", "url": "u"}]})", "missing field `match`"},
      {R"({"rules": [{"match": "a", "channel": "webhook"}]})", "missing field `url`"},
      {R"({"rules": [{"match": "a", "channel": "email", "smtpHost": "h", "from": "f@x"}]})",
       "missing field `to`"},
      {R"({"rules": [{"match": "a", "channel": "email", "smtpHost": "h", "from": "f@x", "to": [],
          "smtpPort": 70000}]})",
       "u16"},
      {R"({"rules": [{"match": "a", "channel": "pagerduty"}]})", "missing field `routingKey`"},
      {R"({"rules": [{"match": "a", "cooldownMinutes": -1, "channel": "webhook", "url": "u"}]})",
       "u64"},
      {R"({"rules": [)", "EOF"},
  };
  // Only a part of each message is compared, as the rest gives the position in the text. The
  // prefix names the file and " line " shows that a position is there.
  for (const Case& c : cases) {
    auto rules = alert_rules_from(c.text);
    ASSERT_FALSE(rules.has_value()) << c.text;
    EXPECT_TRUE(rules.error().starts_with("parse alerts.json: ")) << rules.error();
    EXPECT_NE(rules.error().find(c.error_part), std::string::npos) << rules.error();
    EXPECT_NE(rules.error().find(" line "), std::string::npos) << rules.error();
  }

  // This text is valid JSON with known values, so the refusal comes from a check on the rules
  // themselves and has neither the parse prefix nor a position. The first rule is allowed; the
  // message names the second by its match, "orders".
  auto success_pd = alert_rules_from(R"({"rules": [
    {"match": "ok", "channel": "pagerduty", "routingKey": "k", "on": ["failure", "recovery"]},
    {"match": "orders", "channel": "pagerduty", "routingKey": "k", "on": ["failure", "success"]}]})");
  ASSERT_FALSE(success_pd.has_value());
  EXPECT_EQ(success_pd.error(),
            "alerts.json: the pagerduty rule for 'orders' asks for success, which is not an "
            "incident; take success off that rule");
}

TEST(AlertRules, HostsLabelsKeysAndCooldownSpans) {
  struct HostCase {
    const char* url;
    const char* host;
  };
  for (const HostCase& c : {HostCase{"https://user:pw@hooks.example.com:8443/x?y#z", "hooks.example.com:8443"},
                            HostCase{"hooks.example.com/path", "hooks.example.com"},
                            HostCase{"http://a@b@c.example/", "c.example"},
                            HostCase{"https://h?q=1", "h"},
                            HostCase{"https:///path", ""},
                            HostCase{"", ""}}) {
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
  }

  // The label keeps the placeholder as written, so it does not depend on the variable's value.
  EXPECT_EQ(alert_channel_label(WebhookChannel{"https://${ENV:HOST}/hook", {}}), "webhook:${ENV:HOST}");
  // The recipients are part of the label but the port is not: two email rules on one server differ
  // by whom they write to.
  EXPECT_EQ(alert_channel_label(EmailChannel{"smtp.example.com", 25, "", "", "f@x", {"a@x", "b@x"}}),
            "email:smtp.example.com:a@x,b@x");
  // Without an endpoint of its own the channel is labelled with the public events host; with one,
  // as in the next check, that host and port are used.
  EXPECT_EQ(alert_channel_label(PagerDutyChannel{"k", std::nullopt}), "pagerduty:events.pagerduty.com");
  EXPECT_EQ(alert_channel_label(PagerDutyChannel{"k", "http://127.0.0.1:9/v2/enqueue"}),
            "pagerduty:127.0.0.1:9");

  AlertRule rule;
  rule.match = "ord*";
  rule.channel = WebhookChannel{"https://hooks.example.com/T0/secret", {}};
  // The key joins pipeline, event, match pattern and channel label. The label holds only the host
  // of the URL, so the path /T0/secret does not get into the key.
  EXPECT_EQ(alert_key("orders", AlertEvent::Failure, rule), "orders|failure|ord*|webhook:hooks.example.com");
  EXPECT_EQ(alert_event_word(AlertEvent::Refreshed), "refreshed");

  EXPECT_EQ(cooldown_span(0), 0ns);
  // As a 64-bit count of nanoseconds a span can hold about 153,722,867 minutes, some 292 years;
  // anything longer must be capped.
  EXPECT_EQ(cooldown_span(15), 15min);
  // Far too long to count in nanoseconds: it saturates instead of wrapping round to a short one.
  EXPECT_EQ(cooldown_span(153'722'867'280'912ULL), std::chrono::nanoseconds::max());
  // The largest input does not even fit a signed 64-bit count, so it has to be checked before
  // conversion or multiplication.
  EXPECT_EQ(cooldown_span(UINT64_MAX), std::chrono::nanoseconds::max());
}

TEST(AlertRules, PlaceholdersExpandOnceAndRedactionHidesSecrets) {
  ScopedEnv key("SORBEL_TEST_ALERT_KEY", "k-123");
  // The value is itself a placeholder. It must come out as it is, which shows that expanded text
  // is not scanned a second time.
  ScopedEnv nested("SORBEL_TEST_ALERT_NESTED", "${ENV:SORBEL_TEST_ALERT_KEY}");
  // Set but empty expands to nothing, whereas the unset variable below leaves its placeholder in
  // the text.
  ScopedEnv empty("SORBEL_TEST_ALERT_EMPTY", "");
  ScopedEnv unset("SORBEL_TEST_ALERT_UNSET", std::nullopt);
  struct Case {
    const char* in;
    const char* out;
  };
  // Spaces around the name are trimmed. A placeholder with an unset or empty name is copied
  // through and the scan goes on after it, so the next one still expands; one without a closing
  // brace is left as text.
  for (const Case& c : {Case{"a${ENV:SORBEL_TEST_ALERT_KEY}b", "ak-123b"},
                        Case{"${ENV: SORBEL_TEST_ALERT_KEY }", "k-123"},
                        Case{"${ENV:SORBEL_TEST_ALERT_NESTED}", "${ENV:SORBEL_TEST_ALERT_KEY}"},
                        Case{"[${ENV:SORBEL_TEST_ALERT_EMPTY}]", "[]"},
                        Case{"${ENV:SORBEL_TEST_ALERT_UNSET}/${ENV:SORBEL_TEST_ALERT_KEY}",
                             "${ENV:SORBEL_TEST_ALERT_UNSET}/k-123"},
                        Case{"${ENV:}${ENV:SORBEL_TEST_ALERT_KEY}", "${ENV:}k-123"},
                        Case{"${ENV:SORBEL_TEST_ALERT_KEY", "${ENV:SORBEL_TEST_ALERT_KEY"}}) {
    EXPECT_EQ(expand_env_in_text(c.in), c.out) << c.in;
  }

  // The URL is stored with its placeholder while errors show the expanded form, so redaction must
  // expand it before searching.
  WebhookChannel hook{"https://hooks.example.com/T/${ENV:SORBEL_TEST_ALERT_KEY}", {{"X", "k-123"}}};
  // The full URL is replaced by its host and a marker, which keeps the message useful without
  // showing the path.
  EXPECT_EQ(redact_alert_error("https://hooks.example.com/T/k-123: status code 500", hook),
            "hooks.example.com/<redacted>: status code 500");
  // The URL is matched as a whole: k-123 standing alone is left, even though it is also a header
  // value.
  EXPECT_EQ(redact_alert_error("refused k-123 at https://hooks.example.com/T/k-123", hook),
            "refused k-123 at hooks.example.com/<redacted>");
  PagerDutyChannel pd{"${ENV:SORBEL_TEST_ALERT_KEY}", std::nullopt};
  // Every occurrence of the expanded key is replaced, not just the first.
  EXPECT_EQ(redact_alert_error("key k-123 refused, k-123", pd), "key <redacted> refused, <redacted>");
  // The password expands to pw-k-123. That is what gets replaced; the user name k-123 stays
  // readable in the message.
  EmailChannel mail{"h", 587, "k-123", "pw-${ENV:SORBEL_TEST_ALERT_KEY}", "f@x", {"t@x"}};
  EXPECT_EQ(redact_alert_error("login k-123 with pw-k-123 failed", mail),
            "login k-123 with <redacted> failed");
  // Nothing to hide: the text stays as it is.
  EXPECT_EQ(redact_alert_error("x", PagerDutyChannel{"${ENV:SORBEL_TEST_ALERT_EMPTY}", std::nullopt}), "x");
}

TEST(AlertRules, MailboxesParseAndLineBreaksAreRefused) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused with `reason`
    const char* reason;
  };
  // Outer spaces are trimmed, and a display name, quoted or not, is dropped in favour of the
  // address in angle brackets. In the Bcc case the line break is what gets reported, although the
  // text also holds a second @.
  const Case cases[] = {
      {"alerts@example.com", "alerts@example.com", nullptr},
      {"  Sorbel Alerts <alerts@example.com> ", "alerts@example.com", nullptr},
      {"\"Ops, Team\" <ops@example.com>", "ops@example.com", nullptr},
      {"a@example.com\r\nBcc: evil@example.com", nullptr, "contains a line break"},
      {"Name\n <a@example.com>", nullptr, "contains a line break"},
      {"no-at.example.com", nullptr, "missing '@'"},
      {"@example.com", nullptr, "missing user before '@'"},
      {"Name <>", nullptr, "empty address"},
      {"a b@example.com", nullptr, "invalid character \" \" in address"},
      {"a@example.com>", nullptr, "missing '<'"},
  };
  for (const Case& c : cases) {
    auto got = mailbox_address(c.text);
    // Each case is either accepted or refused: a null address selects the refusal branch, so its
    // reason must be set.
    if (c.address) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.address);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.reason) << c.text;
    }
  }
}

TEST(AlertState, WritesZTimesInKeyOrderAndReadsThemBack) {
  ScratchDir ws;
  // Nothing there yet: the empty state, and no file is made by reading.
  EXPECT_EQ(load_alert_state(ws.path()), AlertState{});
  // Loading from a folder without state must leave the disk untouched.
  EXPECT_FALSE(std::filesystem::exists(alert_state_path(ws.path())));

  // A fixed UTC time on a whole second, so that each offset added below decides the fraction that
  // is written.
  const AlertTime base = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 9h + 30min;
  AlertState state;
  // Entered with orders first; the file must have billing first, in key order.
  state.lastStatus = {{"orders", "error"}, {"billing", "ok"}};
  // The offsets cover each width of the fraction: none for a whole second, three digits for 123ms,
  // six for 1500us (.001500) and nine for 7ns.
  state.lastSent = {{"orders|failure|ord*|webhook:h", base + 123ms},
                    {"b|success|*|email:h:a@x", base},
                    {"c|failure|*|pagerduty:p", base + 1500us},
                    {"d|failure|*|pagerduty:p", base + 7ns}};
  save_alert_state(ws.path(), state);
  // The whole text is compared, so indentation, section order and the missing final newline are
  // fixed as well.
  EXPECT_EQ(read_file(alert_state_path(ws.path())),
            "{\n"
            "  \"lastStatus\": {\n"
            "    \"billing\": \"ok\",\n"
            "    \"orders\": \"error\"\n"
            "  },\n"
            "  \"lastSent\": {\n"
            "    \"b|success|*|email:h:a@x\": \"2026-12-17T09:30:00Z\",\n"
            "    \"c|failure|*|pagerduty:p\": \"2026-12-17T09:30:00.001500Z\",\n"
            "    \"d|failure|*|pagerduty:p\": \"2026-12-17T09:30:00.000000007Z\",\n"
            "    \"orders|failure|ord*|webhook:h\": \"2026-12-17T09:30:00.123Z\"\n"
            "  }\n"
            "}");
  // The 7ns entry makes this a check that no precision is lost on the way through the file.
  EXPECT_EQ(load_alert_state(ws.path()), state);
  // Only the state file is left in the folder: the temporary file was renamed into place.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ws / ".sorbel")) {
    // The bool adds 0 or 1, so only regular files are counted.
    files += entry.is_regular_file();
  }
  EXPECT_EQ(files, 1);
}

TEST(AlertState, OffsetsConvertToUtcAndDamageReadsAsEmpty) {
  ScratchDir ws;
  // The file is written by hand here, not through save_alert_state, so its folder must be made
  // first.
  std::filesystem::create_directories(ws / ".sorbel");
  // 10:30:00.5 at +01:00 is 09:30:00.500 UTC. The missing lastStatus reads as empty and the
  // unknown key is ignored.
  write_file(alert_state_path(ws.path()),
             R"({"lastSent": {"k": "2026-12-17T10:30:00.5+01:00"}, "extra": 1})");
  AlertState state = load_alert_state(ws.path());
  EXPECT_TRUE(state.lastStatus.empty());
  ASSERT_EQ(state.lastSent.size(), 1u);
  EXPECT_EQ(format_alert_time(state.lastSent.at("k")), "2026-12-17T09:30:00.500Z");

  // One bad value discards the whole state: the first text has a good lastStatus, yet nothing of
  // it is kept. 30 February is no date, and the year 1 is a real date but too far from 1970 for a
  // 64-bit count of nanoseconds.
  for (const char* damaged :
       {R"({"lastStatus": {"p": "ok"}, "lastSent": {"k": "yesterday"}})",
        R"({"lastStatus": {"p": 1}})", R"({"lastSent": {"k": "2026-02-30T00:00:00Z"}})",
        R"({"lastSent": {"k": "0001-01-01T00:00:00Z"}})", "[1]", "{", ""}) {
    write_file(alert_state_path(ws.path()), damaged);
    EXPECT_EQ(load_alert_state(ws.path()), AlertState{}) << damaged;
  }

  // Refused in turn: a space in place of the T, no offset, a point without digits, hour 24, and an
  // offset without its colon.
  for (const char* bad : {"2026-12-17 09:30:00Z", "2026-12-17T09:30:00", "2026-12-17T09:30:00.Z",
                          "2026-12-17T24:00:00Z", "2026-12-17T09:30:00+0100"}) {
    EXPECT_FALSE(parse_alert_time(bad).has_value()) << bad;
  }
  // Lower-case t and z are accepted, and the tenth fraction digit is cut off because the time
  // holds nanoseconds.
  EXPECT_EQ(format_alert_time(*parse_alert_time("2026-12-17t09:30:00.1234567891z")),
            "2026-12-17T09:30:00.123456789Z");
}

}  // namespace
}  // namespace sorbel
