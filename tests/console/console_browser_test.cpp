// The console in Chromium, as a person uses it: the real `sorbel-runner serve` on a free loopback
// port in a temporary workspace (a pipeline run once, accounts made with the real
// `sorbel-runner console add-user`), driven by one Python selenium script per scenario in
// tests/console/browser/ through Debian's chromium and chromedriver. Tokens reach a script
// through its environment, never its arguments, and no script prints one.
//
// Each scenario keeps PNG screenshots of its main steps in
// <build>/tests/console-browser-shots/<scenario>/ (replaced on every run) for a person to look at.

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/context/workspace/deployed_pipelines.h"

#include "tests/support/serve_banner.h"
#include "tests/console/oidc_sign_in_provider.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_peer.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::BackgroundProgram;
using e2e::EnvChanges;
using e2e::ProcResult;

// Debian's own interpreter: its python3-selenium is not on another python3 that may come first
// on PATH.
constexpr const char* kBrowserPython = "/usr/bin/python3";
constexpr const char* kBrowserChromium = "/usr/bin/chromium";
constexpr const char* kBrowserDriver = "/usr/bin/chromedriver";
// One scenario, browser start included, ends within this many seconds or is killed with the
// browser it started (timeout signals the script's whole process group).
constexpr int kBrowserScenarioSeconds = 240;

fs::path browser_script(std::string_view name) {
  return fs::path(SORBEL_SOURCE_DIR) / "tests" / "console" / "browser" / name;
}

fs::path browser_shots_folder(std::string_view scenario) {
  const fs::path folder = fs::path(SORBEL_BIN_DIR).parent_path() / "tests" / "console-browser-shots" / scenario;
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  return folder;
}

// The browser tests fail, not skip, without their tools: scripts/setup.sh installs them.
void require_browser_tools() {
  for (const char* tool : {kBrowserPython, kBrowserChromium, kBrowserDriver})
    ASSERT_TRUE(fs::exists(tool)) << tool << " is missing; scripts/setup.sh installs chromium, "
                                            "chromium-driver and python3-selenium";
  ProcResult probe = e2e::run_program(kBrowserPython, {"-c", "import selenium"}, fs::temp_directory_path());
  ASSERT_EQ(probe.code, 0) << "python3-selenium is missing: " << probe.err;
}

// What serve and the browser must not take from the test's environment: a proxy would send the
// browser's loopback requests (or the console's provider requests) elsewhere.
EnvChanges without_proxies(EnvChanges env) {
  for (const char* name : {"SORBEL_HTTPS_PROXY", "SORBEL_PROXY", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "HTTP_PROXY", "http_proxy"})
    env[name] = std::nullopt;
  return env;
}

// The token `console add-user` printed once, from the line after "Token (shown once, not stored):".
std::string printed_account_token(const std::string& out) {
  const std::string marker = "Token (shown once, not stored):\n  ";
  const auto at = out.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return out.substr(start, out.find('\n', start) - start);
}

// A workspace served by the real console, with the browser scenarios run against it.
class BrowserConsole : public testing::Test {
 protected:
  void SetUp() override { require_browser_tools(); }
  void TearDown() override {
    if (server) server->signal(SIGKILL);
  }

  // orders.csv -> filter -> out.csv, run once so the console has a run and a log to show.
  void add_run_pipeline() {
    e2e::write_text(ws() / "orders.csv", "id,amount\n1,10\n2,25\n3,40\n");
    e2e::write_text(ws() / "p.json", e2e::kParamFilterPipeline);
    // As an admin's deployment leaves it: operators run it.
    ASSERT_TRUE(record_deployed_pipeline(ws(), ws() / "p.json", e2e::kParamFilterPipeline));
    ProcResult r = e2e::run_runner({"p.json"}, ws());
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // slow.json: orders.csv -> a filter that runs for minutes unless stopped -> out.csv.
  void add_slow_pipeline() {
    e2e::write_text(ws() / "orders.csv", "id,amount\n1,10\n");
    e2e::write_text(ws() / "slow.json", e2e::kEndlessFilterPipeline);
    ASSERT_TRUE(record_deployed_pipeline(ws(), ws() / "slow.json", e2e::kEndlessFilterPipeline));
  }

  // Makes the account with the real command and returns its token (never printed).
  std::string add_user(const std::string& label, const std::string& role) {
    ProcResult r = e2e::run_runner({"console", "add-user", label, "--role", role}, ws(),
                                   {{"SORBEL_CONSOLE_TOKEN", std::nullopt}});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string token = printed_account_token(r.out);
    EXPECT_FALSE(token.empty()) << "console add-user printed no token";
    return token;
  }

  // Starts serve on `host` (and `chosen_port`, else a free one) and waits for the end of its
  // banner. setpriv ties the server's life to this test process, so a test killed part way
  // leaves no console behind.
  void serve(const std::string& host, int chosen_port = 0, EnvChanges env = {}) {
    port = chosen_port ? chosen_port : testing_peers::free_loopback_port();
    url = "http://" + host + ":" + std::to_string(port);
    server = std::make_unique<BackgroundProgram>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--pdeathsig", "KILL", e2e::runner_bin().string(), "serve", "--host", host,
                                 "--port", std::to_string(port), "--workspace", ws().string()},
        ws(), without_proxies([&] {
          env["SORBEL_CONSOLE_TOKEN"] = std::nullopt;
          return env;
        }()),
        ws() / "serve.out", ws() / "serve.err");
    ASSERT_TRUE(e2e::wait_until([&] { return testing_peers::serve_banner_printed(serve_err()); },
                                std::chrono::seconds(20)))
        << serve_err();
  }

  // Runs one scenario script against the console; its output (steps and the failure, never a
  // token) is in the result.
  ProcResult run_scenario(std::string_view script, std::string_view scenario, EnvChanges env) {
    env["SORBEL_CONSOLE_URL"] = url;
    env["SORBEL_BROWSER_SHOTS"] = browser_shots_folder(scenario).string();
    return e2e::run_program("/usr/bin/timeout",
                            {"-k", "10", std::to_string(kBrowserScenarioSeconds), kBrowserPython, "-B",
                             browser_script(script).string()},
                            browser_script("").parent_path(), without_proxies(std::move(env)));
  }

  std::string serve_err() const { return e2e::read_text(ws() / "serve.err"); }
  std::string audit() const { return e2e::read_text(ws() / "logs" / "audit.ndjson"); }
  fs::path ws() const { return dir.path(); }

  e2e::TempDir dir;
  int port = 0;
  std::string url;
  std::unique_ptr<BackgroundProgram> server;
};

TEST_F(BrowserConsole, WrongTokenThenSignInSeeRunsOpenALogAndSignOut) {
  add_run_pipeline();
  const std::string token = add_user("ann", "admin");
  serve("127.0.0.1");
  ProcResult r = run_scenario("sign_in_and_browse.py", "sign-in-and-browse",
                              {{"SORBEL_TEST_TOKEN", token}, {"SORBEL_TEST_LABEL", "ann"}, {"SORBEL_TEST_PIPELINE", "p"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The refused and the accepted sign-in are both on record, and neither the token nor the
  // session key reached the log or the server's output.
  const std::string log = audit();
  EXPECT_NE(log.find(R"("session.sign_in")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("unauthenticated")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("ann")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("session.sign_out")"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(serve_err().find(token), std::string::npos);
}

TEST_F(BrowserConsole, ASignInTypedSlowlyStillGoesThrough) {
  const std::string token = add_user("ann", "admin");
  serve("127.0.0.1");
  ProcResult r = run_scenario("slow_sign_in.py", "slow-sign-in", {{"SORBEL_TEST_TOKEN", token}, {"SORBEL_TEST_LABEL", "ann"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(audit().find(R"("ann","role":"admin","action":"session.sign_in")"), std::string::npos) << audit();
}

TEST_F(BrowserConsole, OperatorPressesRunAndSeesTheRunFinishInTheList) {
  add_run_pipeline();
  const std::string token = add_user("otto", "operator");
  serve("127.0.0.1");
  ProcResult r = run_scenario("operator_run.py", "operator-run",
                              {{"SORBEL_TEST_TOKEN", token}, {"SORBEL_TEST_LABEL", "otto"}, {"SORBEL_TEST_PIPELINE", "p"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string log = audit();
  EXPECT_NE(log.find(R"("actor":"otto","role":"operator","action":"pipeline.run","target":"p.json","outcome":"allowed")"),
            std::string::npos)
      << log;
  EXPECT_EQ(serve_err().find(token), std::string::npos);
}

TEST_F(BrowserConsole, AViewerIsOfferedNoControlItsRoleCannotUseAndTheServerRefusesIt) {
  add_run_pipeline();
  add_user("ann", "admin");
  const std::string token = add_user("vic", "viewer");
  const auto receipts = [&] {
    return std::distance(fs::directory_iterator(ws() / "runs" / "receipts"), fs::directory_iterator());
  };
  const auto receipts_before = receipts();
  serve("127.0.0.1");
  ProcResult r = run_scenario("viewer_run_refused.py", "viewer-run-refused",
                              {{"SORBEL_TEST_TOKEN", token}, {"SORBEL_TEST_LABEL", "vic"}, {"SORBEL_TEST_PIPELINE", "p"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The refusal was the gate's: the run never started, and the denial names the viewer.
  const std::string log = audit();
  EXPECT_NE(log.find(R"("actor":"vic","role":"viewer","action":"pipeline.run","target":"p.json","outcome":"denied")"),
            std::string::npos)
      << log;
  EXPECT_EQ(receipts(), receipts_before);
  // Opening the console records nothing against the viewer: the page asks for no icon of its own.
  EXPECT_EQ(log.find("favicon"), std::string::npos) << log;
}

TEST_F(BrowserConsole, APageOnAnotherLoopbackPortCanNeitherAddAnAdminNorRun) {
  add_run_pipeline();
  const std::string token = add_user("ann", "admin");
  const auto receipts = [&] {
    return std::distance(fs::directory_iterator(ws() / "runs" / "receipts"), fs::directory_iterator());
  };
  const auto receipts_before = receipts();
  serve("127.0.0.1");
  ProcResult r = run_scenario("cross_origin_refused.py", "cross-origin-refused",
                              {{"SORBEL_TEST_TOKEN", token}, {"SORBEL_TEST_LABEL", "ann"}, {"SORBEL_TEST_PIPELINE", "p"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Nothing was created: no account, no run, and the audit log has no allowed change.
  ProcResult users = e2e::run_runner({"console", "list"}, ws(), {{"SORBEL_CONSOLE_TOKEN", std::nullopt}});
  EXPECT_EQ(users.out.find("mallory"), std::string::npos) << users.out;
  EXPECT_EQ(receipts(), receipts_before);
  const std::string log = audit();
  EXPECT_EQ(log.find(R"("admin.users.add")"), std::string::npos) << log;
  EXPECT_EQ(log.find(R"("pipeline.run")"), std::string::npos) << log;
}

// Browsers send a host's cookies to every port of it: a neighbour's page on another loopback
// port receives the console's session cookie. Replayed alone, it opens nothing.
TEST_F(BrowserConsole, ANeighbourOnAnotherPortHoldingTheSessionCookieOpensNothing) {
  const std::string token = add_user("ann", "admin");
  serve("127.0.0.1");
  ProcResult r = run_scenario("neighbour_replays_cookie.py", "neighbour-replays-cookie",
                              {{"SORBEL_TEST_TOKEN", token}, {"SORBEL_TEST_LABEL", "ann"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  ProcResult users = e2e::run_runner({"console", "list"}, ws(), {{"SORBEL_CONSOLE_TOKEN", std::nullopt}});
  EXPECT_EQ(users.out.find("mallory"), std::string::npos) << users.out;
  // Both replays are in the audit log, as the unauthenticated requests they were.
  const std::string log = audit();
  for (const char* action : {"admin.users.add", "session.whoami"}) {
    std::size_t seen = 0;
    for (const std::string& line : e2e::lines_of(log))
      if (line.find(std::string(R"("action":")") + action + "\"") != std::string::npos) {
        ++seen;
        EXPECT_NE(line.find(R"("outcome":"unauthenticated")"), std::string::npos) << line;
      }
    EXPECT_EQ(seen, 1u) << action << "\n" << log;
  }
}

TEST_F(BrowserConsole, TheBackfillsTabPreviewsAndStartsABackfillOfAPipelineInAFolder) {
  // Kept in a folder, so the pipeline's id ("daily") is not its path ("pipes/daily.json").
  e2e::write_text(ws() / "pipes" / "daily.json", R"({"name": "Daily orders",
   "parameters": {"window_start": {"default": "x"}, "window_end": {"default": "y"},
                  "partition_key": {"default": "k"}},
   "partition": {"type": "time", "cadence": "day"},
   "nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
    {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out-${partition_key}.csv"}}}],
   "edges": [{"id": "e1", "source": "src", "target": "out"}]})");
  ASSERT_TRUE(record_deployed_pipeline(ws(), ws() / "pipes" / "daily.json", e2e::read_text(ws() / "pipes" / "daily.json")));
  e2e::write_text(ws() / "in.csv", "id\n1\n");
  const std::string token = add_user("otto", "operator");
  serve("127.0.0.1");
  ProcResult r = run_scenario("backfill_from_page.py", "backfill-from-page",
                              {{"SORBEL_TEST_TOKEN", token}, {"SORBEL_TEST_LABEL", "otto"},
                               {"SORBEL_TEST_PIPELINE", "Daily orders"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The page's own request made a backfill of three days.
  std::size_t records = 0;
  for (const auto& entry : fs::directory_iterator(ws() / ".sorbel" / "backfills"))
    records += entry.path().extension() == ".json";
  EXPECT_EQ(records, 1u);
  // Each slice is a run of the pipeline: its history, the one the console reads, holds them.
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        const std::string history = e2e::read_text(ws() / "runs" / "daily.json");
        std::size_t slices = 0;
        for (std::size_t at = history.find(R"("trigger": "partition")"); at != std::string::npos;
             at = history.find(R"("trigger": "partition")", at + 1))
          ++slices;
        return slices == 3;
      },
      std::chrono::seconds(60)))
      << e2e::read_text(ws() / "runs" / "daily.json");
}

TEST_F(BrowserConsole, ARunStartedFromThePageShowsCancelAndEndsCancelled) {
  add_slow_pipeline();
  const std::string token = add_user("otto", "operator");
  serve("127.0.0.1");
  ProcResult r = run_scenario("cancel_run.py", "cancel-run",
                              {{"SORBEL_TEST_TOKEN", token}, {"SORBEL_TEST_LABEL", "otto"}, {"SORBEL_TEST_PIPELINE", "slow"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(ws() / "out.csv"));
}

TEST_F(BrowserConsole, KeyboardAloneOpensACardItsLogsAndCancelsARunStartedElsewhere) {
  add_run_pipeline();
  add_slow_pipeline();
  const std::string token = add_user("otto", "operator");
  serve("127.0.0.1");
  ProcResult r = run_scenario("keyboard_walk.py", "keyboard-walk",
                              {{"SORBEL_TEST_TOKEN", token}, {"SORBEL_TEST_LABEL", "otto"},
                               {"SORBEL_TEST_PIPELINE", "p"}, {"SORBEL_TEST_SLOW", "slow"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(audit().find(R"("actor":"otto","role":"operator","action":"pipeline.cancel")"), std::string::npos) << audit();
}

// The runner holds the pipeline's run lock; the console shows that run and its Cancel stops it.
TEST_F(BrowserConsole, ARunTheRunnerStartedIsShownRunningAndCancelledFromThePage) {
  add_slow_pipeline();
  const std::string token = add_user("otto", "operator");
  BackgroundProgram cli(e2e::runner_bin(), {"--pipeline", "slow.json", "--workspace", ws().string()}, ws(),
                        {{"SORBEL_CONSOLE_TOKEN", std::nullopt}}, ws() / "cli.out", ws() / "cli.err");
  ASSERT_TRUE(cli.started());
  // The run has taken its lock once its receipt says it runs.
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(ws() / "runs" / "receipts", ec))
          if (e2e::read_text(entry.path()).find(R"("state": "running")") != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(30)))
      << e2e::read_text(ws() / "cli.err");
  serve("127.0.0.1");
  ProcResult r = run_scenario("run_elsewhere.py", "run-elsewhere",
                              {{"SORBEL_TEST_TOKEN", token}, {"SORBEL_TEST_LABEL", "otto"}, {"SORBEL_TEST_SLOW", "slow"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  auto ended = cli.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended) << "the runner's run did not stop";
  EXPECT_EQ(ended->code, 1) << ended->out << ended->err;
  EXPECT_NE(ended->out.find("status   : cancelled"), std::string::npos) << ended->out;
  EXPECT_NE(audit().find(R"("actor":"otto","role":"operator","action":"pipeline.cancel")"), std::string::npos) << audit();
}

// The Runs tab over more runs than a page: paged and filtered by the server, one run's log,
// fresh on a switch of tab without the timer.
TEST_F(BrowserConsole, TheRunsTabPagesFiltersOnTheServerAndShowsOneRunsLog) {
  add_run_pipeline();
  ASSERT_EQ(e2e::run_runner({"p.json"}, ws()).code, 0);
  const std::string many = R"({"nodes": [
    {"id": "src", "position": {"x": 0, "y": 0},
     "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "orders.csv"}}}], "edges": []})";
  e2e::write_text(ws() / "many.json", many);
  ASSERT_TRUE(record_deployed_pipeline(ws(), ws() / "many.json", many));
  // 62 kept runs, written as the runner keeps them: one a minute from New Year, every tenth failed.
  std::string history = "[";
  for (int k = 0; k < 62; ++k) {
    history += (k ? "," : "") + fmt::format(
        R"({{"run_id": "run-manual-many-{0}", "at": "2026-01-01T{1:02}:{2:02}:00+00:00", "status": "{3}",
            "duration_ms": 10, "rows": 1, "node_count": 1, "trigger": "manual"{4}}})",
        k, k / 60, k % 60, k % 10 == 0 ? "error" : "ok", k % 10 == 0 ? R"(, "error": "In (src): failed")" : "");
  }
  e2e::write_text(ws() / "runs" / "many.json", history + "]");
  const std::string token = add_user("otto", "operator");
  serve("127.0.0.1");
  ProcResult r = run_scenario("runs_tab.py", "runs-tab",
                              {{"SORBEL_TEST_TOKEN", token}, {"SORBEL_TEST_LABEL", "otto"},
                               {"SORBEL_TEST_PIPELINE", "p"}, {"SORBEL_TEST_MANY", "many"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
}

TEST_F(BrowserConsole, TheZoneASchedulesMistakeAFailedRunAndTheKeyboardThroughRunNow) {
  add_run_pipeline();
  const std::string broken = R"({"nodes": [
    {"id": "src", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
    {"id": "keep", "position": {"x": 1, "y": 0},
     "data": {"label": "Keep", "componentId": "xf.filter", "properties": {"predicate": "no_such_column > 1"}}},
    {"id": "out", "position": {"x": 2, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "broken-out.csv"}}}],
    "edges": [{"id": "e1", "source": "src", "target": "keep"}, {"id": "e2", "source": "keep", "target": "out"}]})";
  e2e::write_text(ws() / "broken.json", broken);
  ASSERT_TRUE(record_deployed_pipeline(ws(), ws() / "broken.json", broken));
  // Edited by hand: a zone no table knows. The console's own Save would have refused it.
  e2e::write_text(ws() / "schedules.json", R"([
  {"id": "s1", "pipeline_id": "p", "name": "p", "enabled": true, "timezone": "Mars/Olympus",
   "kind": {"type": "cron", "expr": "0 9 * * 1"}}])");
  const std::string token = add_user("otto", "operator");
  serve("127.0.0.1", 0, {{"TZ", "Asia/Tokyo"}});
  ProcResult r = run_scenario("page_messages.py", "page-messages",
                              {{"SORBEL_TEST_TOKEN", token}, {"SORBEL_TEST_LABEL", "otto"},
                               {"SORBEL_TEST_PIPELINE", "p"}, {"SORBEL_TEST_BROKEN", "broken"},
                               {"SORBEL_TEST_ZONE", "Asia/Tokyo"}, {"SORBEL_TEST_BAD_ZONE", "Mars/Olympus"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
}

TEST_F(BrowserConsole, TheSchedulesTabShowsAndSetsTheZoneACronIsReadIn) {
  add_run_pipeline();
  const std::string token = add_user("ann", "admin");
  serve("127.0.0.1");
  ProcResult r = run_scenario("schedule_zone.py", "schedule-zone",
                              {{"SORBEL_TEST_TOKEN", token}, {"SORBEL_TEST_LABEL", "ann"}, {"SORBEL_TEST_PIPELINE", "p"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string schedules = e2e::read_text(ws() / "schedules.json");
  EXPECT_NE(schedules.find(R"("timezone": "Asia/Tokyo")"), std::string::npos) << schedules;
}

TEST_F(BrowserConsole, SetupClaimOnANonLoopbackAddressThenSignInWithTheNewToken) {
  // 127.0.0.2 reaches this machine but is not a loopback name, so an empty workspace served on it
  // is unclaimed and prints its setup code.
  serve("127.0.0.2");
  const std::string marker = "    setup code: ";
  const std::string err = serve_err();
  const auto at = err.find(marker);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string code = err.substr(at + marker.size(), err.find('\n', at) - at - marker.size());
  ProcResult r = run_scenario("setup_claim.py", "setup-claim",
                              {{"SORBEL_TEST_SETUP_CODE", code}, {"SORBEL_TEST_LABEL", "ada"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(serve_err().find("sorbel-runner: claimed by 'ada'; setup is closed\n"), std::string::npos) << serve_err();
  const std::string log = audit();
  EXPECT_NE(log.find(R"("console.claim_refused")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("console.claimed")"), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::stat((ws() / ".sorbel" / "console.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BrowserConsole, OidcRoundTripThroughTheProviderSignsInAsTheMappedIdentity) {
  // No identity provider can run here: the stand-in serves discovery, keys, an authorize page
  // that sends the browser straight back, and a token endpoint, over HTTPS with a test CA that
  // serve trusts through SORBEL_CA_CERT (Chromium is told to ignore certificate errors).
  oidc_testing::SignInProvider provider;
  const int console_port = testing_peers::free_loopback_port();
  oidc_testing::Json config{
      {"issuer", provider.base_url()},
      {"clientId", "console-client"},
      {"redirectUri", "http://127.0.0.1:" + std::to_string(console_port) + "/auth/oidc/callback"},
      {"roleMappings",
       oidc_testing::Json::array({oidc_testing::Json{{"claim", "groups"}, {"contains", "ops"}, {"role", "operator"}}})}};
  e2e::write_text(ws() / ".sorbel" / "oidc.json", config.dump());
  add_user("ann", "admin");
  serve("127.0.0.1", console_port);
  ProcResult r = run_scenario("oidc_round_trip.py", "oidc-round-trip",
                              {{"SORBEL_TEST_LABEL", "u123 (Jane Doe)"}, {"SORBEL_TEST_ROLE", "operator"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(provider.token_requests(), 1);
  const std::string log = audit();
  EXPECT_NE(log.find("u123 (Jane Doe) as operator"), std::string::npos) << log;
  EXPECT_EQ(log.find("favicon"), std::string::npos) << log;
}

}  // namespace
}  // namespace sorbel
