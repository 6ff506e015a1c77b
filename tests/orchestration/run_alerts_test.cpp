// Alert deliveries and the post-run evaluation against loopback peers: an HTTP receiver that
// records each request whole (bodies and headers are compared as exact text) and a fake SMTP
// server (aiosmtpd). The SMTP server is a fake, so what it received is checked as text; it
// says nothing of how a real mail system would treat the message.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <filesystem>

#include "engine/exec/run_records/store_lock.h"
#include "engine/orchestration/alerts/alert_delivery.h"
#include "engine/orchestration/alerts/alert_state.h"
#include "engine/orchestration/freshness/freshness_alerts.h"
#include "engine/orchestration/alerts/run_alerts.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/alert_peers.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

using alert_testing::AlertPeer;
using alert_testing::kAlertReceiverScript;
using alert_testing::kFakeSmtpScript;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;
using testing_util::ScopedEnv;
using namespace std::chrono_literals;

// Builds the outcome handed to the evaluation. Error and category default to nullopt, so a test
// that leaves them out also checks how absent values are worded, as with the cancelled run further
// down, whose text ends in "no error message".
RunResult alert_run_result(RunStatus status, std::uint64_t ms,
                       std::optional<std::string> error = std::nullopt,
                       std::optional<std::string> category = std::nullopt) {
  RunResult r;
  r.status = status;
  r.duration_ms = ms;
  r.error = std::move(error);
  r.category = std::move(category);
  return r;
}

// Runs the evaluation and returns what it printed on standard error.
std::string evaluate_alerts_capturing(const std::filesystem::path& ws, std::string_view pipeline,
                                 const RunResult& result) {
  // gtest holds one stderr capture at a time, so it is opened here and closed by GetCapturedStderr
  // before returning. An empty result means the evaluation had nothing to report, which is how the
  // tests check for a silent success.
  testing::internal::CaptureStderr();
  evaluate_run_alerts(ws, pipeline, result);
  return testing::internal::GetCapturedStderr();
}

// Takes the bodies in the order received, as raw strings rather than parsed JSON, so that a
// comparison also catches a change in key order, spacing or escaping.
std::vector<std::string> alert_bodies_of(const AlertPeer& peer) {
  std::vector<std::string> out;
  for (const auto& r : peer.records()) out.push_back(r["body"].get<std::string>());
  return out;
}

// The request's headers as "Name: value" lines, in the order received.
std::string alert_header_lines(const nlohmann::json& record) {
  std::string out;
  // Each header is a two-element array of name and value. A list keeps order, letter case and
  // repeats, which a map keyed by name would lose.
  for (const auto& h : record["headers"])
    out += h[0].get<std::string>() + ": " + h[1].get<std::string>() + "\n";
  return out;
}

// The version is asked of the libcurl in use at run time, so the exact header comparisons hold on
// machines with different curl releases.
std::string alert_agent_user_agent() {
  return std::string("sorbel libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

// Fixture for sends over plain HTTP. The scratch directory serves as the workspace: rules() writes
// alerts.json there, the evaluation reads it and keeps its state under the same workspace, and the
// receiver answers on a loopback port. Tests that call send_alert directly need no rules file.
class AlertLoopback : public testing::Test {
 protected:
  void SetUp() override {
    // The machine's proxy settings must not reroute loopback requests.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                             "ALL_PROXY", "all_proxy", "SORBEL_PROXY", "SORBEL_HTTPS_PROXY"})
      ::unsetenv(name);
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on to build
    // URLs for a receiver that did not start.
    ASSERT_TRUE(receiver_.start(ws_.path(), "receiver", kAlertReceiverScript));
  }
  void rules(const std::string& text) { write_file(ws_ / "alerts.json", text); }
  std::string hook_url(const std::string& path = "/hook") const { return receiver_.url(path); }

  // Members are destroyed in reverse order, so the receiver goes before the directory it was
  // started in. Keep the directory declared first.
  ScratchDir ws_;
  AlertPeer receiver_;
};

TEST_F(AlertLoopback, WebhookBodyAndHeadersAreExact) {
  ScopedEnv token("SORBEL_TEST_HOOK_TOKEN", "tok-1");
  // Placeholders stand in both the URL and the header values. The lower-case content-type has to
  // be recognised as the same header as the default Content-Type; a case-sensitive match would
  // send both and break the header comparison below.
  WebhookChannel hook{hook_url("/hook?k=${ENV:SORBEL_TEST_HOOK_TOKEN}"),
                      {{"X-Token", "${ENV:SORBEL_TEST_HOOK_TOKEN}"},
                       {"X-Unset", "${ENV:SORBEL_TEST_HOOK_UNSET}"},
                       {"content-type", "application/vnd.alert+json"}}};
  // The text is passed in ready made: send_alert puts it in the body and does not derive it from
  // the duration or the error. The quotes must come out escaped in the JSON, once under the error
  // key and once in the text.
  AlertMessage failed{AlertEvent::Failure, "orders", "error", 1250, "boom \"quoted\"", "query",
                      "Sorbel: orders FAILED after 1.2s - boom \"quoted\""};
  auto sent = send_alert(hook, failed);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  AlertMessage ok{AlertEvent::Recovery, "orders", "ok", 0, std::nullopt, std::nullopt,
                  "Sorbel: orders recovered, succeeded in 0.0s"};
  // No headers are configured, so this request shows the defaults alone, with Content-Type:
  // application/json.
  ASSERT_TRUE(send_alert(WebhookChannel{hook_url(), {}}, ok).has_value());

  auto records = receiver_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["method"], "POST");
  EXPECT_EQ(records[0]["path"], "/hook?k=tok-1");
  EXPECT_EQ(records[0]["body"],
            R"({"event":"failure","pipeline":"orders","status":"error","durationMs":1250,)"
            R"("error":"boom \"quoted\"","category":"query",)"
            R"("text":"Sorbel: orders FAILED after 1.2s - boom \"quoted\""})");
  // The configured Content-Type takes the default's place; header names are sent as written,
  // values expanded, and an unset placeholder goes out as written.
  EXPECT_EQ(alert_header_lines(records[0]),
            "Host: 127.0.0.1:" + std::to_string(receiver_.port) + "\n" +
                "User-Agent: " + alert_agent_user_agent() + "\n" +
                "Accept: */*\n"
                "content-type: application/vnd.alert+json\n"
                "X-Token: tok-1\n"
                "X-Unset: ${ENV:SORBEL_TEST_HOOK_UNSET}\n"
                "Content-Length: " + std::to_string(records[0]["body"].get<std::string>().size()) + "\n");
  // No error, no category: the keys are left out.
  EXPECT_EQ(records[1]["body"],
            R"({"event":"recovery","pipeline":"orders","status":"ok","durationMs":0,)"
            R"("text":"Sorbel: orders recovered, succeeded in 0.0s"})");
  EXPECT_EQ(alert_header_lines(records[1]),
            "Host: 127.0.0.1:" + std::to_string(receiver_.port) + "\n" +
                "User-Agent: " + alert_agent_user_agent() + "\n" +
                "Accept: */*\n"
                "Content-Type: application/json\n"
                "Content-Length: " + std::to_string(records[1]["body"].get<std::string>().size()) + "\n");
}

TEST_F(AlertLoopback, WebhookAndPagerDutyRefusals) {
  // Passing nullopt pins the variable as unset, whatever the environment holds. An empty string,
  // as on the next line, is a different state that the routing key check also has to refuse.
  ScopedEnv unset("SORBEL_TEST_HOOK_UNSET", std::nullopt);
  ScopedEnv empty("SORBEL_TEST_PD_EMPTY", "");
  ScopedEnv key("SORBEL_TEST_PD_KEY", "R0UT1NG");
  AlertMessage m{AlertEvent::Failure, "orders", "error", 0, std::nullopt, std::nullopt, "t"};
  WebhookChannel unset_url{"https://hooks.example.com/${ENV:SORBEL_TEST_HOOK_UNSET}", {}};
  auto refused = send_alert(unset_url, m);
  ASSERT_FALSE(refused.has_value());
  // The error quotes the URL with the placeholder still in it, which shows which variable is
  // missing. The redacted form, checked next, drops the scheme and replaces the path, keeping the
  // host as the clue to which rule failed.
  EXPECT_EQ(refused.error(),
            "https://hooks.example.com/${ENV:SORBEL_TEST_HOOK_UNSET} still has an unset "
            "${ENV:...} placeholder");
  EXPECT_EQ(redact_alert_error(refused.error(), unset_url),
            "hooks.example.com/<redacted> still has an unset ${ENV:...} placeholder");

  // A line break inside a header value would start a second header on the wire. The value is
  // refused as a whole, and the error names the header but not its value.
  auto injected = send_alert(WebhookChannel{hook_url(), {{"X-A", "a\r\nX-Evil: 1"}}}, m);
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error(), "webhook header \"X-A\" is not a valid header");

  auto status = send_alert(WebhookChannel{hook_url("/fail"), {}}, m);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), hook_url("/fail") + ": status code 500");

  // Three ways of having no key: a variable set to nothing, a variable that is not set, and an
  // empty string in the rule itself. The check has to run on the expanded text, otherwise the
  // first would pass as a non-empty placeholder.
  for (const char* routing : {"${ENV:SORBEL_TEST_PD_EMPTY}", "${ENV:SORBEL_TEST_HOOK_UNSET}", ""}) {
    auto pd = send_alert(PagerDutyChannel{routing, hook_url("/pd")}, m);
    ASSERT_FALSE(pd.has_value());
    EXPECT_EQ(pd.error(), "pagerduty routing key is empty or has an unset ${ENV:...} placeholder");
  }
  AlertMessage success = m;
  success.event = AlertEvent::Success;
  // The routing key resolves this time, so the event is the only reason left for the refusal. The
  // later tests show events becoming a trigger or a resolve, and a plain success is neither.
  auto no_success = send_alert(PagerDutyChannel{"${ENV:SORBEL_TEST_PD_KEY}", hook_url("/pd")}, success);
  ASSERT_FALSE(no_success.has_value());
  EXPECT_EQ(no_success.error(), "pagerduty does not take 'success' events");
  // Of all these, only the one refused by its status reached the receiver.
  EXPECT_EQ(receiver_.records().size(), 1u);
}

TEST_F(AlertLoopback, RunEventsFollowTheStatusHistory) {
  // The three rules list the same events and differ in pattern: ord* matches orders, other does
  // not, and the lone bracket matches nothing and causes no message. The cooldown of 0 matters,
  // because the first and the fourth run both send a success under the same key and the default
  // wait would hold back the second.
  rules(R"({"rules": [{"match": "ord*", "on": ["failure", "recovery", "success"],
    "cooldownMinutes": 0, "channel": "webhook", "url": ")" + hook_url() + R"("},
    {"match": "other", "on": ["failure", "recovery", "success"], "channel": "webhook",
     "url": ")" + hook_url("/other") + R"("},
    {"match": "[", "on": ["failure", "recovery", "success"], "channel": "webhook",
     "url": ")" + hook_url("/never") + R"("}]})");
  // The four runs form one history, and their order decides the events: ok with nothing before it
  // is a success, error is a failure, ok after error is a recovery, and ok after ok is a success
  // again.
  EXPECT_EQ(evaluate_alerts_capturing(ws_.path(), "orders", alert_run_result(RunStatus::Ok, 1260)), "");
  EXPECT_EQ(evaluate_alerts_capturing(ws_.path(), "orders", alert_run_result(RunStatus::Error, 1250, "boom", "query")), "");
  EXPECT_EQ(evaluate_alerts_capturing(ws_.path(), "orders", alert_run_result(RunStatus::Ok, 0)), "");
  EXPECT_EQ(evaluate_alerts_capturing(ws_.path(), "orders", alert_run_result(RunStatus::Ok, 2000)), "");
  // The text shows seconds with one decimal, and an exact half goes to the even digit: 1260 ms
  // gives 1.3s, while 1250 ms is exactly 1.25 and gives 1.2s. The durationMs key keeps the
  // unrounded number.
  EXPECT_EQ(alert_bodies_of(receiver_),
            (std::vector<std::string>{
                R"({"event":"success","pipeline":"orders","status":"ok","durationMs":1260,"text":"Sorbel: orders succeeded in 1.3s"})",
                R"({"event":"failure","pipeline":"orders","status":"error","durationMs":1250,"error":"boom","category":"query","text":"Sorbel: orders FAILED after 1.2s - boom"})",
                R"({"event":"recovery","pipeline":"orders","status":"ok","durationMs":0,"text":"Sorbel: orders recovered, succeeded in 0.0s"})",
                R"({"event":"success","pipeline":"orders","status":"ok","durationMs":2000,"text":"Sorbel: orders succeeded in 2.0s"})"}));
  for (const auto& r : receiver_.records()) EXPECT_EQ(r["path"], "/hook");

  AlertState state = load_alert_state(ws_.path());
  EXPECT_EQ(state.lastStatus, (std::map<std::string, std::string>{{"orders", "ok"}}));
  // The label in a key is the channel kind plus host and port, without the path, so a secret
  // placed in a webhook's path or query does not end up in the key.
  const std::string label = "webhook:127.0.0.1:" + std::to_string(receiver_.port);
  // Four sends but three keys: a key is made of pipeline, event, pattern and channel label, and
  // the second success renewed the entry of the first.
  EXPECT_EQ(state.lastSent.size(), 3u);
  EXPECT_TRUE(state.lastSent.contains("orders|failure|ord*|" + label));
  EXPECT_TRUE(state.lastSent.contains("orders|recovery|ord*|" + label));
  EXPECT_TRUE(state.lastSent.contains("orders|success|ord*|" + label));

  // A cancelled run is a failure, and the "ok" after it a recovery. No error text: said so.
  (void)evaluate_alerts_capturing(ws_.path(), "orders", alert_run_result(RunStatus::Cancelled, 10));
  (void)evaluate_alerts_capturing(ws_.path(), "orders", alert_run_result(RunStatus::Ok, 10));
  auto bodies = alert_bodies_of(receiver_);
  // Four bodies from the earlier runs plus two new ones, so the cancelled run is at index 4 and
  // its recovery at index 5.
  ASSERT_EQ(bodies.size(), 6u);
  EXPECT_EQ(bodies[4], R"({"event":"failure","pipeline":"orders","status":"cancelled","durationMs":10,"text":"Sorbel: orders FAILED after 0.0s - no error message"})");
  EXPECT_NE(bodies[5].find(R"("event":"recovery")"), std::string::npos);
}

TEST_F(AlertLoopback, CooldownsSkipRepeatsButNeverRecoveries) {
  // No cooldown is given, so the default of 15 minutes applies. The success rule has its own path,
  // so that a request from it can be told from one made by the failure and recovery rule.
  rules(R"({"rules": [{"match": "*", "on": ["failure", "recovery"], "channel": "webhook",
    "url": ")" + hook_url() + R"("}, {"match": "*", "on": ["success"], "channel": "webhook",
    "url": ")" + hook_url("/success") + R"("}]})");
  const std::string label = "webhook:127.0.0.1:" + std::to_string(receiver_.port);
  const std::string failure_key = "orders|failure|*|" + label;
  // Writes the whole state afresh, so each step starts from a known last status and send time
  // without waiting in real time. A negative `ago` puts the send in the future.
  auto seed = [&](std::chrono::nanoseconds ago, const std::string& last_status) {
    AlertState s;
    s.lastStatus["orders"] = last_status;
    s.lastSent[failure_key] =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) - ago;
    s.lastSent["orders|recovery|*|" + label] = s.lastSent[failure_key];
    save_alert_state(ws_.path(), s);
  };
  const RunResult failed = alert_run_result(RunStatus::Error, 5, "boom");

  // Sent 5 minutes ago with the default cooldown of 15: nothing sent, the status still moves on.
  seed(5min, "ok");
  (void)evaluate_alerts_capturing(ws_.path(), "orders", failed);
  EXPECT_EQ(receiver_.records().size(), 0u);
  // Skipping a send must not skip the history: if the status stayed ok, the next good run would
  // count as a plain success and the recovery would be missed.
  EXPECT_EQ(load_alert_state(ws_.path()).lastStatus.at("orders"), "error");
  // A time ahead of now (the clock went back) also counts as inside the cooldown.
  seed(-1h, "ok");
  (void)evaluate_alerts_capturing(ws_.path(), "orders", failed);
  EXPECT_EQ(receiver_.records().size(), 0u);
  // 20 minutes ago: out of the cooldown, sent, and the key's time renewed.
  seed(20min, "ok");
  (void)evaluate_alerts_capturing(ws_.path(), "orders", failed);
  ASSERT_EQ(receiver_.records().size(), 1u);
  const AlertTime renewed = load_alert_state(ws_.path()).lastSent.at(failure_key);
  // The seeded time was 20 minutes back, so a value newer than a minute ago can only have been
  // written by this send. Without the renewal, each further failure would be sent again.
  EXPECT_GT(renewed, std::chrono::system_clock::now() - 1min);
  // The recovery is sent though its key fired a moment ago; the success rule does not hear it.
  (void)evaluate_alerts_capturing(ws_.path(), "orders", alert_run_result(RunStatus::Ok, 5));
  auto records = receiver_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[1]["body"].get<std::string>().find(R"("event":"recovery")"), std::string::npos);
  EXPECT_EQ(records[1]["path"], "/hook");
}

TEST_F(AlertLoopback, AFailedSendIsPrintedRedactedAndTriedAgain) {
  ScopedEnv key("SORBEL_TEST_PD_ROUTING", "R0UT1NG-KEY");
  ScopedEnv secret("SORBEL_TEST_HOOK_SECRET", "s3cr3t-path");
  // The PagerDuty endpoint answers 500 and carries the routing key in its URL, so the error
  // text would show the key if it were not redacted.
  rules(R"({"rules": [
    {"match": "*", "channel": "pagerduty", "routingKey": "${ENV:SORBEL_TEST_PD_ROUTING}",
     "endpoint": ")" + hook_url("/fail") + R"("},
    {"match": "*", "channel": "webhook", "url": ")" + hook_url("/fail?t=${ENV:SORBEL_TEST_HOOK_SECRET}") + R"("},
    {"match": "o*", "channel": "webhook", "url": ")" + hook_url("/hook") + R"("}]})");
  const RunResult failed = alert_run_result(RunStatus::Error, 5, "boom");
  // All three rules match and each is attempted: the two sends that fail do not stop the third.
  // The rules give no `on` list, and failures still reach them.
  std::string err = evaluate_alerts_capturing(ws_.path(), "orders", failed);
  const std::string host = "127.0.0.1:" + std::to_string(receiver_.port);
  // One line per failed send, in rule order. The PagerDuty line shows the endpoint whole, while
  // the webhook line keeps only host and port, since a webhook URL can hold a secret in its path
  // or query.
  EXPECT_EQ(err, "sorbel: alert for orders could not be sent: " + hook_url("/fail") +
                     ": status code 500\n"
                     "sorbel: alert for orders could not be sent: " + host +
                     "/<redacted>: status code 500\n");
  EXPECT_EQ(err.find("s3cr3t-path"), std::string::npos);
  EXPECT_EQ(receiver_.records().size(), 3u);
  AlertState state = load_alert_state(ws_.path());
  // A key is stored only after a send that worked. Storing it after a failed one would start the
  // cooldown and hold back the retry for 15 minutes.
  ASSERT_EQ(state.lastSent.size(), 1u);
  EXPECT_TRUE(state.lastSent.contains("orders|failure|o*|webhook:" + host));

  // The next failure, well inside the cooldown: only the rules that failed try again. (The two
  // webhook rules have different patterns; with the same one they would share a key.)
  err = evaluate_alerts_capturing(ws_.path(), "orders", failed);
  auto records = receiver_.records();
  // Three requests from the first evaluation plus two retries. The /hook rule is inside its
  // cooldown and adds none.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[3]["path"], "/fail");
  EXPECT_EQ(records[4]["path"], "/fail?t=s3cr3t-path");
  // The routing key travelled in the body, never in a printed line.
  EXPECT_NE(records[3]["body"].get<std::string>().find("R0UT1NG-KEY"), std::string::npos);
  EXPECT_EQ(err.find("R0UT1NG-KEY"), std::string::npos);
}

TEST_F(AlertLoopback, PagerDutyTriggerAndResolveShareTheDedupKey) {
  ScopedEnv key("SORBEL_TEST_PD_ROUTING", "R0UT1NG-KEY");
  // One rule serves both runs: without an `on` list it takes the failure and also the recovery
  // that follows.
  rules(R"({"rules": [{"match": "orders", "channel": "pagerduty",
    "routingKey": "${ENV:SORBEL_TEST_PD_ROUTING}", "endpoint": ")" + hook_url("/v2/enqueue") + R"("}]})");
  EXPECT_EQ(evaluate_alerts_capturing(ws_.path(), "orders", alert_run_result(RunStatus::Error, 1500, "boom", "query")), "");
  EXPECT_EQ(evaluate_alerts_capturing(ws_.path(), "orders", alert_run_result(RunStatus::Ok, 250)), "");
  auto records = receiver_.records();
  ASSERT_EQ(records.size(), 2u);
  // The dedup key is built from the pipeline and the class of alert, with no time or run number in
  // it. That is what lets the later resolve close the incident this trigger opens.
  EXPECT_EQ(records[0]["body"],
            R"({"routing_key":"R0UT1NG-KEY","event_action":"trigger","dedup_key":"sorbel/orders/run",)"
            R"("payload":{"summary":"Sorbel: orders FAILED after 1.5s - boom","source":"sorbel",)"
            R"("severity":"error","custom_details":{"status":"error","durationMs":1500,"error":"boom","category":"query"}}})");
  // Unlike the webhook body, which leaves absent keys out, custom_details keeps error and category
  // as null. The duration is another exact half: 250 ms is 0.25 and is shown as 0.2s. Severity
  // stays "error" although the run succeeded.
  EXPECT_EQ(records[1]["body"],
            R"({"routing_key":"R0UT1NG-KEY","event_action":"resolve","dedup_key":"sorbel/orders/run",)"
            R"("payload":{"summary":"Sorbel: orders recovered, succeeded in 0.2s","source":"sorbel",)"
            R"("severity":"error","custom_details":{"status":"ok","durationMs":250,"error":null,"category":null}}})");
  EXPECT_EQ(alert_header_lines(records[1]),
            "Host: 127.0.0.1:" + std::to_string(receiver_.port) + "\n" +
                "User-Agent: " + alert_agent_user_agent() + "\n" +
                "Accept: */*\n"
                "Content-Type: application/json\n"
                "Content-Length: " + std::to_string(records[1]["body"].get<std::string>().size()) + "\n");
  // Freshness events use their own class and a warning.
  ASSERT_TRUE(send_alert(PagerDutyChannel{"${ENV:SORBEL_TEST_PD_ROUTING}", hook_url("/v2/enqueue")},
                         AlertMessage{AlertEvent::Stale, "db/orders", "stale", 0, std::nullopt,
                                      std::nullopt, "stale!"})
                  .has_value());
  // The slash in the asset name goes into the key as it is. The last part is freshness instead of
  // run, so alerts for a stale asset and for a failed pipeline of the same name stay separate
  // incidents.
  EXPECT_EQ(receiver_.records()[2]["body"],
            R"({"routing_key":"R0UT1NG-KEY","event_action":"trigger","dedup_key":"sorbel/db/orders/freshness",)"
            R"("payload":{"summary":"stale!","source":"sorbel","severity":"warning","custom_details":)"
            R"({"status":"stale","durationMs":0,"error":null,"category":null}}})");
}

TEST_F(AlertLoopback, NoRulesOrBadRulesLeaveTheStateAlone) {
  // No file: silent, and no state file appears.
  EXPECT_EQ(evaluate_alerts_capturing(ws_.path(), "orders", alert_run_result(RunStatus::Error, 1)), "");
  // With no rules to evaluate, the run is not recorded either, so a history begins with the first
  // evaluation that has rules.
  EXPECT_FALSE(std::filesystem::exists(alert_state_path(ws_.path())));
  rules(R"({"rules": []})");
  EXPECT_EQ(evaluate_alerts_capturing(ws_.path(), "orders", alert_run_result(RunStatus::Error, 1)), "");
  EXPECT_FALSE(std::filesystem::exists(alert_state_path(ws_.path())));
  // An unknown channel fails the parsing of the file. The evaluation prints that and ends without
  // a send and without creating the state.
  rules(R"({"rules": [{"match": "*", "channel": "slack"}]})");
  std::string err = evaluate_alerts_capturing(ws_.path(), "orders", alert_run_result(RunStatus::Error, 1));
  EXPECT_TRUE(err.starts_with("sorbel: parse alerts.json: unknown variant `slack`")) << err;
  EXPECT_FALSE(std::filesystem::exists(alert_state_path(ws_.path())));
  EXPECT_EQ(receiver_.records().size(), 0u);
}

TEST_F(AlertLoopback, AHeldStateLockDelaysButDoesNotLoseTheUpdate) {
  rules(R"({"rules": [{"match": "*", "channel": "webhook", "url": ")" + hook_url() + R"("}]})");
  // The lock stays with this object until the test ends, so the evaluation cannot obtain it and
  // runs into its time limit. The test therefore takes at least as long as that wait.
  auto held = acquire_store_lock(ws_.path(), "alert-state");
  ASSERT_TRUE(held.has_value());
  std::string err = evaluate_alerts_capturing(ws_.path(), "orders", alert_run_result(RunStatus::Error, 1));
  // The timeout is reported, yet the status is stored and the alert delivered: failing to get the
  // lock costs a printed line, not the update.
  EXPECT_EQ(err, "sorbel: Timed out waiting to write alert-state\n");
  EXPECT_EQ(load_alert_state(ws_.path()).lastStatus.at("orders"), "error");
  EXPECT_EQ(receiver_.records().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// E-mail through the fake SMTP server.

class AlertMail : public testing::Test {
 protected:
  void SetUp() override {
    // These variables can change which certificates are accepted. Clearing them makes the outcome
    // depend on whether a test calls trust_test_certificate, not on the machine.
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "SORBEL_CA_CERT"}) ::unsetenv(name);
    // The directory then holds cert.pem and key.pem. The STARTTLS server presents the pair, and
    // trust_test_certificate names the same cert.pem as the CA file.
    ASSERT_TRUE(alert_testing::make_loopback_certificate(ws_.path()));
  }
  // The optional keeps the setting alive for the rest of the test, where a local variable would
  // end with this function. Call it before sending; without it the certificate is refused.
  void trust_test_certificate() { trust_.emplace("SORBEL_CA_CERT", (ws_ / "cert.pem").string()); }
  bool start_starttls() {
    return smtp_.start(ws_.path(), "smtp", kFakeSmtpScript,
                       {"starttls", (ws_ / "cert.pem").string(), (ws_ / "key.pem").string()});
  }
  // A complete, valid channel for tests to use or alter. The password is a placeholder, expanded
  // at send time. Some addresses carry a display name, so the header form and the bare envelope
  // address have to be worked out separately.
  EmailChannel channel(const AlertPeer& server) const {
    EmailChannel mail;
    mail.smtpHost = "127.0.0.1";
    mail.smtpPort = static_cast<std::uint16_t>(server.port);
    mail.username = "alerts";
    mail.password = "${ENV:SORBEL_TEST_SMTP_PASSWORD}";
    mail.from = "Sorbel Alerts <alerts@example.com>";
    mail.to = {"ops@example.com", "\"On Call\" <oncall@example.com>"};
    return mail;
  }
  // The server logs logins and deliveries in one list, told apart by `kind`. The result is a copy
  // of the records at that moment, so it has to be fetched again after a further send.
  std::vector<nlohmann::json> of_kind(const AlertPeer& server, const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.records())
      if (r["kind"] == kind) out.push_back(r);
    return out;
  }

  // The space matters: redaction has to replace the expanded password as a whole, turning "AUTH
  // s3cret pass refused" into "AUTH <redacted> refused".
  ScopedEnv password_{"SORBEL_TEST_SMTP_PASSWORD", "s3cret pass"};
  std::optional<ScopedEnv> trust_;
  ScratchDir ws_;
  AlertPeer smtp_;
};

TEST_F(AlertMail, DeliversAfterStartTlsAndLoginWithTheExactMessage) {
  trust_test_certificate();
  ASSERT_TRUE(start_starttls());
  // A line that begins with a dot needs care in SMTP, where a lone dot ends the message. The
  // expected text below has it encoded as =2E, so the transmitted line no longer starts with a
  // dot.
  AlertMessage failed{AlertEvent::Failure, "orders", "error", 1250, "line one\n.dot line", "query",
                      "Sorbel: orders FAILED after 1.2s - line one\n.dot line"};
  auto sent = send_alert(channel(smtp_), failed);
  ASSERT_TRUE(sent.has_value()) << sent.error();

  auto logins = of_kind(smtp_, "auth");
  ASSERT_EQ(logins.size(), 1u);
  // The login has to be recorded with TLS on: the password may go out only once STARTTLS has taken
  // effect.
  EXPECT_EQ(logins[0]["tls"], true);
  EXPECT_EQ(logins[0]["ok"], true);
  auto messages = of_kind(smtp_, "message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["tls"], true);
  EXPECT_EQ(messages[0]["mail_from"], "alerts@example.com");
  // The envelope carries bare addresses; the display names appear only in the From and To headers.
  EXPECT_EQ(messages[0]["rcpt_tos"], nlohmann::json::array({"ops@example.com", "oncall@example.com"}));

  // Date and Message-ID change from send to send; the rest is fixed text.
  std::string content = messages[0]["content"];
  std::vector<std::string> lines;
  // Splits on CRLF. The condition is <= so that text ending in CRLF yields a last empty line: for
  // "a\r\n", of length 3, `at` becomes 3 and gives "", then 5, and the loop ends.
  for (std::size_t at = 0; at <= content.size();) {
    std::size_t end = content.find("\r\n", at);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(at, end - at));
    at = end + 2;
  }
  // The To header is folded over two lines, which puts Date at index 4 and Message-ID at index 5.
  // The length is checked first because both are indexed directly.
  ASSERT_GE(lines.size(), 6u) << content;
  EXPECT_TRUE(lines[4].starts_with("Date: ")) << content;
  EXPECT_TRUE(lines[5].starts_with("Message-ID: <") && lines[5].ends_with("@example.com>")) << content;
  lines[4] = "Date: *";
  lines[5] = "Message-ID: *";
  std::string normalised;
  for (const auto& l : lines) normalised += l + "\n";
  // The body is the alert text, then the pipeline, then the error again under its own heading. The
  // final empty line is the piece left after the last CRLF.
  EXPECT_EQ(normalised,
            "From: Sorbel Alerts <alerts@example.com>\n"
            "To: ops@example.com,\n"
            " On Call <oncall@example.com>\n"
            "Subject: [Sorbel] orders failure\n"
            "Date: *\n"
            "Message-ID: *\n"
            "MIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=utf-8\n"
            "Content-Transfer-Encoding: quoted-printable\n"
            "\n"
            "Sorbel: orders FAILED after 1.2s - line one\n"
            "=2Edot line\n"
            "\n"
            "Pipeline: orders\n"
            "Error:\n"
            "line one\n"
            "=2Edot line\n"
            "\n");

  // No user name: no login, even with a password set; the mail still goes out over TLS.
  // A name beyond ASCII travels as an encoded word in the subject and quoted-printable text.
  EmailChannel anonymous = channel(smtp_);
  anonymous.username = "";
  AlertMessage accented{AlertEvent::Failure, "été", "error", 0, std::nullopt, std::nullopt,
                        "Sorbel: été"};
  ASSERT_TRUE(send_alert(anonymous, accented).has_value());
  // Records accumulate over both sends, so a count still at one means that the second send did not
  // log in.
  EXPECT_EQ(of_kind(smtp_, "auth").size(), 1u);
  messages = of_kind(smtp_, "message");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["tls"], true);
  const std::string second = messages[1]["content"];
  EXPECT_NE(second.find("\r\nSubject: =?UTF-8?B?W1NvcmJlbF0gw6l0w6kgZmFpbHVyZQ==?=\r\n"), std::string::npos)
      << second;
  // Each é is the two UTF-8 bytes C3 and A9, written as =C3=A9. The message has no error, so the
  // body ends after the pipeline without an Error heading.
  EXPECT_TRUE(second.ends_with("\r\n\r\nSorbel: =C3=A9t=C3=A9\r\n\r\nPipeline: =C3=A9t=C3=A9\r\n"))
      << second;
}

TEST_F(AlertMail, RefusesPlainTextServersAndUntrustedCertificates) {
  // No STARTTLS offered (but a login is): the send fails and no login is tried in the clear.
  AlertPeer plain;
  ASSERT_TRUE(plain.start(ws_.path(), "plain", kFakeSmtpScript, {"plain"}));
  AlertMessage m{AlertEvent::Failure, "orders", "error", 0, std::nullopt, std::nullopt, "t"};
  auto refused = send_alert(channel(plain), m);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Requested SSL level failed: STARTTLS not supported.");
  // The server logs logins as well as deliveries, so an empty list shows that neither took place.
  EXPECT_TRUE(plain.records().empty()) << plain.records().size();

  // STARTTLS with a certificate nothing vouches for: no login, nothing delivered.
  ASSERT_TRUE(start_starttls());
  // trust_test_certificate is not called in this test, so the kind of certificate accepted in the
  // delivery test is refused here.
  auto untrusted = send_alert(channel(smtp_), m);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().starts_with("SSL peer certificate or SSH remote key was not OK"))
      << untrusted.error();
  EXPECT_TRUE(smtp_.records().empty());
  // The printed form never shows the password, whatever the client's text says.
  EXPECT_EQ(redact_alert_error("AUTH s3cret pass refused", channel(smtp_)), "AUTH <redacted> refused");
}

TEST_F(AlertMail, BadHeadersAreRefusedBeforeAnyConnection) {
  // Port 9 on loopback: nothing listens, so any of these reaching the network would say so.
  EmailChannel mail;
  mail.smtpHost = "127.0.0.1";
  mail.smtpPort = 9;
  mail.from = "alerts@example.com";
  mail.to = {"ops@example.com"};
  AlertMessage m{AlertEvent::Failure, "orders", "error", 0, std::nullopt, std::nullopt, "t"};

  struct Case {
    std::string pipeline, from;
    std::vector<std::string> to;
    std::string error;
  };
  // Each row spoils one field of an otherwise valid message. The pipeline name counts because it
  // becomes part of the subject, as in "[Sorbel] orders failure", and a line break there would
  // begin a new header. The row with the bad recipient lists a good one first, so checking the
  // first entry alone is not enough.
  const Case cases[] = {
      {"orders", "alerts@example.com", {}, "email alert has no recipients"},
      {"orders\r\nBcc: evil@example.com", "alerts@example.com", {"ops@example.com"},
       "email subject has a line break"},
      {"orders", "alerts@example.com\nBcc: x@example.com", {"ops@example.com"},
       "from address: contains a line break"},
      {"orders", "alerts@example.com", {"ops@example.com", "x@example.com\r\nRCPT TO:<y@example.com>"},
       "to address x@example.com\r\nRCPT TO:<y@example.com>: contains a line break"},
      {"orders", "alerts", {"ops@example.com"}, "from address: missing '@'"},
  };
  for (const Case& c : cases) {
    EmailChannel e = mail;
    e.from = c.from;
    e.to = c.to;
    AlertMessage msg = m;
    msg.pipeline = c.pipeline;
    auto got = send_alert(e, msg);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

// The freshness worker's alerts go through the same rules, narrowed by the asset's owner and
// tags; only "stale" waits out the cooldown, and the worker records sends, never statuses.
TEST_F(AlertLoopback, FreshnessAlertsFollowOwnerTagsAndTheStaleCooldown) {
  // For an asset owned by Lake and tagged core, the first and last rules apply; the second asks
  // for another owner and the third for another tag. Each rule has its own path, so a wrong match
  // would show in the recorded paths.
  rules(R"({"rules": [
    {"match": "lake/*", "owner": "Lake", "on": ["stale", "refreshed"], "channel": "webhook", "url": ")" +
        hook_url("/owner") + R"("},
    {"match": "lake/*", "owner": "Other", "on": ["stale"], "channel": "webhook", "url": ")" +
        hook_url("/other") + R"("},
    {"match": "*", "tags": ["pii"], "on": ["stale"], "channel": "webhook", "url": ")" +
        hook_url("/pii") + R"("},
    {"match": "*", "tags": ["core"], "on": ["stale"], "channel": "webhook", "url": ")" +
        hook_url("/core") + R"("}]})");
  AssetFreshness entry;
  entry.asset = "lake/orders";
  entry.state = FreshnessState::Stale;
  entry.owner = "Lake";
  entry.tags = {"core"};
  std::vector<std::string> warnings;
  // The sender returns how many alerts went out and has a callback for warnings. The lambda holds
  // `warnings` by reference, so that vector has to outlive the sender.
  const FreshnessAlertSender send =
      freshness_alert_sender(ws_.path(), [&](std::string_view l) { warnings.emplace_back(l); });
  // /owner and /core are hit, which makes two. The repeat falls inside the default cooldown of
  // both keys. The refreshed event has its own key and is taken by the owner rule alone, which
  // gives one.
  EXPECT_EQ(send(entry, "stale", "Sorbel: lake/orders is STALE"), 2u);
  EXPECT_EQ(send(entry, "stale", "Sorbel: lake/orders is STALE"), 0u);  // within 15 minutes
  EXPECT_EQ(send(entry, "refreshed", "Sorbel: lake/orders was written again"), 1u);
  EXPECT_TRUE(warnings.empty());

  std::vector<std::string> paths;
  for (const auto& r : receiver_.records()) paths.push_back(r["path"].get<std::string>());
  EXPECT_EQ(paths, (std::vector<std::string>{"/owner", "/core", "/owner"}));
  auto last = nlohmann::json::parse(receiver_.records().back()["body"].get<std::string>());
  EXPECT_EQ(last["event"], "refreshed");
  EXPECT_EQ(last["pipeline"], "lake/orders");
  EXPECT_EQ(last["status"], "refreshed");
  const AlertState state = load_alert_state(ws_.path());
  // Run evaluation uses lastStatus to recognise recoveries, so an asset's freshness must not be
  // entered there as if it were the outcome of a run.
  EXPECT_TRUE(state.lastStatus.empty());
  EXPECT_EQ(state.lastSent.size(), 3u);
}

}  // namespace
}  // namespace sorbel
