// `sorbel-runner serve`: the real console on a free loopback port in a temporary workspace. The
// banner and its access line, the probes, sign-in by shared token, the gate before the body,
// requests the server cannot take, a port already taken, an unclaimed console on every
// address, and the flag errors.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/serve_banner.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/slow_clients.h"

namespace sorbel::e2e {
namespace {

using testing_peers::free_loopback_port;
using testing_peers::loopback_raw_exchange;
using json = nlohmann::json;

std::string serve_status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string serve_body(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

class ServeCommand : public testing::Test {
 protected:
  // Starts the console and waits for its banner. setpriv ties the server's life to this test
  // process, so a test killed part way leaves no console behind.
  void start(std::vector<std::string> flags, EnvChanges env = {}) {
    port = free_loopback_port();
    std::vector<std::string> args{"--pdeathsig", "KILL", runner_bin().string(), "serve", "--port",
                                  std::to_string(port)};
    args.insert(args.end(), flags.begin(), flags.end());
    env.emplace("SORBEL_CONSOLE_TOKEN", std::nullopt);
    server = std::make_unique<BackgroundProgram>("/usr/bin/setpriv", args, dir.path(), env, dir.path() / "s.out",
                                                 dir.path() / "s.err");
    ASSERT_TRUE(wait_until([&] { return testing_peers::serve_banner_printed(err()); },
                           std::chrono::seconds(20)))
        << err();
  }
  std::string err() const { return read_text(dir.path() / "s.err"); }
  std::string get(const std::string& path, const std::string& extra_headers = "") {
    return loopback_raw_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
  }
  void TearDown() override {
    if (server) server->signal(SIGKILL);
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<BackgroundProgram> server;
};

TEST_F(ServeCommand, OpenConsoleOnLoopbackAnswersProbesAndTheLocalAdmin) {
  start({});
  const std::string ws = fs::canonical(dir.path()).string();
  EXPECT_EQ(err(), "sorbel-runner: management console on http://127.0.0.1:" + std::to_string(port) +
                       "\nsorbel-runner: workspace " + ws + "\nsorbel-runner: DuckDB " + duckdb_bin().string() +
                       "\nsorbel-runner: no token set; reachable only from this machine\n");

  std::string health = get("/healthz");
  EXPECT_EQ(serve_status_line(health), "HTTP/1.1 200 OK");
  EXPECT_NE(health.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(serve_body(health), "ok");
  EXPECT_EQ(serve_body(get("/readyz")), "ready");
  EXPECT_EQ(serve_body(get("/api/whoami")), R"({"label":"local","role":"admin","open":true})");
  // Unknown paths and trailing slashes reach the API's 404, not a public route.
  EXPECT_EQ(serve_status_line(get("/healthz/")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(serve_body(get("/api/nothing")), R"({"error":"not found"})");
  std::string write = loopback_raw_exchange(port, "POST /api/run HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(serve_status_line(write), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(serve_body(write), R"({"error":"missing file"})");
}

TEST_F(ServeCommand, LoopbackConsoleRefusesAForeignHostOnEveryPath) {
  start({});
  for (const std::string path : {"/healthz", "/metrics", "/", "/api/whoami"}) {
    std::string answer = loopback_raw_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: rebound.example:8080\r\n\r\n");
    EXPECT_EQ(serve_status_line(answer), "HTTP/1.1 403 Forbidden") << path;
    EXPECT_EQ(serve_body(answer), "blocked: cross-origin or non-local request") << path;
  }
  EXPECT_EQ(serve_status_line(get("/healthz", "")), "HTTP/1.1 200 OK");
  std::string v6 = loopback_raw_exchange(port, "GET /healthz HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n");
  EXPECT_EQ(serve_status_line(v6), "HTTP/1.1 200 OK");
}

TEST_F(ServeCommand, SharedTokenSignsInAndTheGateAnswersBeforeTheBody) {
  start({"--token", "s3cret-token"});
  EXPECT_NE(err().find("sorbel-runner: sign-in required\n"), std::string::npos) << err();

  std::string anonymous = get("/api/whoami");
  EXPECT_EQ(serve_status_line(anonymous), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(serve_body(anonymous), R"({"error":"sign in to use the console"})");
  std::string signed_in = get("/api/whoami", "Authorization: Bearer s3cret-token\r\n");
  EXPECT_EQ(serve_status_line(signed_in), "HTTP/1.1 200 OK");
  EXPECT_NE(serve_body(signed_in).find(R"("role":"admin","open":false})"), std::string::npos) << signed_in;

  EXPECT_EQ(serve_status_line(get("/api/admin/users", "Authorization: Bearer s3cret-token\r\n")),
            "HTTP/1.1 200 OK");

  // The head promises a large body that never comes: the refusal must not wait for it, and the
  // connection is closed so that the unread bytes are never read as a request.
  std::string refused = loopback_raw_exchange(
      port, "POST /api/run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n", false);
  EXPECT_EQ(serve_status_line(refused), "HTTP/1.1 401 Unauthorized");
  std::string smuggled = loopback_raw_exchange(
      port,
      "POST /api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 60\r\n\r\n"
      "GET /api/whoami HTTP/1.1\r\nAuthorization: Bearer s3cret-token\r\n\r\n");
  EXPECT_EQ(serve_status_line(smuggled), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(smuggled.find("HTTP/1.1", 1), std::string::npos) << smuggled;

  // An admitted request's body reaches the gate's audit entry: the target is its "file".
  std::string run = loopback_raw_exchange(port,
                                       "POST /api/run HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                                       "s3cret-token\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"file\":\"q.json\"}");
  EXPECT_EQ(serve_status_line(run), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(serve_body(run), R"({"error":"not found: q.json"})");
  std::string audit = read_text(dir.path() / "logs" / "audit.ndjson");
  EXPECT_NE(audit.find(R"("pipeline.run")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("q.json")"), std::string::npos) << audit;
  EXPECT_EQ(audit.find("s3cret-token"), std::string::npos) << audit;

  // A signed-in caller's declared body over the 32 MiB cap is refused before it is read.
  std::string big = loopback_raw_exchange(port,
                                       "POST /api/run HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                                       "s3cret-token\r\nContent-Type: application/json\r\nContent-Length: 41943040\r\n\r\n",
                                       false);
  EXPECT_EQ(serve_status_line(big), "HTTP/1.1 413 Payload Too Large");
}

// The token `console add-user` printed once.
std::string added_user_token(const fs::path& ws, const std::string& label, const std::string& role) {
  ProcResult r = run_runner({"console", "add-user", label, "--role", role}, ws, {{"SORBEL_CONSOLE_TOKEN", std::nullopt}});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string marker = "Token (shown once, not stored):\n  ";
  const auto at = r.out.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return r.out.substr(start, r.out.find('\n', start) - start);
}

TEST_F(ServeCommand, AccountChangesOfTheConsoleCommandReachTheRunningServerAtOnce) {
  added_user_token(dir.path(), "ann", "admin");
  start({});
  const auto whoami = [&](const std::string& token) {
    return get("/api/whoami", "Authorization: Bearer " + token + "\r\n");
  };
  // Added while the server runs: signs in at once.
  const std::string first = added_user_token(dir.path(), "opr", "operator");
  std::string answer = whoami(first);
  EXPECT_EQ(serve_status_line(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_NE(serve_body(answer).find(R"("label":"opr","role":"operator")"), std::string::npos) << answer;

  // Re-issued as a viewer: the old token, proven a moment ago, no longer answers, the new one
  // answers as a viewer, and a run with it is refused.
  const std::string second = added_user_token(dir.path(), "opr", "viewer");
  EXPECT_EQ(serve_status_line(whoami(first)), "HTTP/1.1 401 Unauthorized");
  answer = whoami(second);
  EXPECT_NE(serve_body(answer).find(R"("label":"opr","role":"viewer")"), std::string::npos) << answer;
  std::string run = loopback_raw_exchange(port,
                                          "POST /api/run HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                              second +
                                              "\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n"
                                              "{\"file\":\"q.json\"}");
  EXPECT_EQ(serve_status_line(run), "HTTP/1.1 403 Forbidden") << run;

  // A key made and revoked by the command counts from the next request as well.
  ProcResult key = run_runner({"console", "key-add", "ci", "--role", "operator"}, dir.path(),
                              {{"SORBEL_CONSOLE_TOKEN", std::nullopt}});
  ASSERT_EQ(key.code, 0) << key.err;
  const auto key_at = key.out.find("sorbel_");
  ASSERT_NE(key_at, std::string::npos) << key.out;
  const std::string api_key = key.out.substr(key_at, 50);
  EXPECT_EQ(serve_status_line(whoami(api_key)), "HTTP/1.1 200 OK");
  ASSERT_EQ(run_runner({"console", "key-revoke", "ci"}, dir.path(), {{"SORBEL_CONSOLE_TOKEN", std::nullopt}}).code, 0);
  EXPECT_EQ(serve_status_line(whoami(api_key)), "HTTP/1.1 401 Unauthorized");
}

// `rm .sorbel/console.db*` or a store put in its place reaches the running server at its next
// request: the old tokens and sessions no longer answer.
TEST_F(ServeCommand, ARemovedOrReplacedAccountStoreReachesTheRunningServer) {
  const std::string ann = added_user_token(dir.path(), "ann", "admin");
  start({});
  const auto whoami = [&](const std::string& token) {
    return serve_status_line(get("/api/whoami", "Authorization: Bearer " + token + "\r\n"));
  };
  ASSERT_EQ(whoami(ann), "HTTP/1.1 200 OK");
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir.path() / ".sorbel" / (std::string("console.db") + suffix));
  EXPECT_EQ(whoami(ann), "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(err().find("credential store"), std::string::npos) << err();
  EXPECT_FALSE(fs::exists(dir.path() / ".sorbel" / "console.db"));

  const std::string bob = added_user_token(dir.path(), "bob", "admin");
  EXPECT_EQ(whoami(bob), "HTTP/1.1 200 OK");
  EXPECT_EQ(whoami(ann), "HTTP/1.1 401 Unauthorized");
}

// A viewer sees a pipeline's document with its secrets masked; an admin sees it as written.
TEST_F(ServeCommand, AViewerReadsAPipelineWithItsSecretsMasked) {
  const std::string admin = added_user_token(dir.path(), "ann", "admin");
  const std::string viewer = added_user_token(dir.path(), "vic", "viewer");
  fs::create_directories(dir.path() / "pipelines");
  write_text(dir.path() / "pipelines" / "orders.json", R"({"nodes": [{"id": "db", "data": {"componentId": "src.postgres",
    "properties": {"host": "db", "password": "hunter2", "dsn": "host=db password=pw9", "auth": "Bearer 9f8e7d6c5b4a"}}}], "edges": []})");
  start({});
  std::string masked = get("/api/pipeline?file=pipelines/orders.json", "Authorization: Bearer " + viewer + "\r\n");
  ASSERT_EQ(serve_status_line(masked), "HTTP/1.1 200 OK") << masked;
  EXPECT_EQ(json::parse(serve_body(masked))["nodes"][0]["data"]["properties"],
            json::parse(R"({"host": "db", "password": "***", "dsn": "host=db password=***", "auth": "***"})"));
  std::string whole = get("/api/pipeline?file=pipelines/orders.json", "Authorization: Bearer " + admin + "\r\n");
  EXPECT_NE(serve_body(whole).find("hunter2"), std::string::npos) << whole;
  EXPECT_EQ(serve_status_line(get("/api/pipeline?file=logs/audit.ndjson", "Authorization: Bearer " + admin + "\r\n")),
            "HTTP/1.1 404 Not Found");
}

// A browser session as a token sign-in answers it: the cookie's key and the page's secret.
struct ServeSession {
  std::string cookie_key;
  std::string secret;
};
std::optional<ServeSession> serve_sign_in(int port, const std::string& token) {
  const std::string body = json{{"token", token}}.dump();
  const std::string answer = loopback_raw_exchange(
      port, "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string marker = "Set-Cookie: sorbel_console=";
  const auto at = answer.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + marker.size();
  const json signed_in = json::parse(serve_body(answer), nullptr, false);
  if (!signed_in.is_object() || !signed_in.contains("session")) return std::nullopt;
  return ServeSession{answer.substr(start, answer.find(';', start) - start), signed_in["session"]};
}

// A page on another port of the same host can set a "sorbel_console" cookie with a narrower
// path, which the browser then sends before the console's own: in either order, the admin's
// session still signs in and signs out, and neither the stray cookie nor another account's real
// session key with the admin's secret acts as anyone.
TEST_F(ServeCommand, AStrayCookieOfANeighbourPageLocksNoOneOut) {
  const std::string admin = added_user_token(dir.path(), "ann", "admin");
  const std::string viewer = added_user_token(dir.path(), "vic", "viewer");
  start({});
  auto ann = serve_sign_in(port, admin);
  auto vic = serve_sign_in(port, viewer);
  ASSERT_TRUE(ann && vic);
  const auto whoami = [&](const std::string& cookies, const std::string& secret) {
    return get("/api/whoami", "Cookie: " + cookies + "\r\nX-Sorbel-Session: " + secret + "\r\n");
  };
  const std::string own = "sorbel_console=" + ann->cookie_key;
  for (const std::string& stray : {std::string("sorbel_console=neighbour"), "sorbel_console=" + vic->cookie_key}) {
    for (const std::string& cookies : {stray + "; " + own, own + "; " + stray}) {
      SCOPED_TRACE(cookies);
      std::string answer = whoami(cookies, ann->secret);
      EXPECT_EQ(serve_status_line(answer), "HTTP/1.1 200 OK") << answer;
      EXPECT_EQ(serve_body(answer), R"({"label":"ann","role":"admin","open":false})");
      // The page itself loads on the cookie alone, whichever comes first.
      EXPECT_EQ(serve_status_line(get("/", "Cookie: " + cookies + "\r\n")), "HTTP/1.1 200 OK");
    }
    EXPECT_EQ(serve_status_line(whoami(stray, ann->secret)), "HTTP/1.1 401 Unauthorized") << stray;
  }
  // The viewer's own pair stays the viewer's, beside the admin's cookie too.
  EXPECT_EQ(serve_body(whoami(own + "; sorbel_console=" + vic->cookie_key, vic->secret)),
            R"({"label":"vic","role":"viewer","open":false})");

  // Signing out with the stray cookie first ends the admin's session.
  const std::string cookies = "sorbel_console=neighbour; " + own;
  std::string out = loopback_raw_exchange(port, "DELETE /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookies +
                                                    "\r\nX-Sorbel-Session: " + ann->secret + "\r\n\r\n");
  EXPECT_EQ(serve_status_line(out), "HTTP/1.1 200 OK") << out;
  EXPECT_EQ(serve_status_line(whoami(own, ann->secret)), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(serve_status_line(whoami("sorbel_console=" + vic->cookie_key, vic->secret)), "HTTP/1.1 200 OK");
}

TEST_F(ServeCommand, PublicBodiesAreSmallAndEveryAnswerCarriesItsProtectiveHeaders) {
  start({"--token", "s3cret-token"});
  // A sign-in promising a large body is refused on its head: no byte of it was ever sent.
  std::string big = loopback_raw_exchange(port,
                                          "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                          "application/json\r\nContent-Length: 100000\r\n\r\n",
                                          false);
  EXPECT_EQ(serve_status_line(big), "HTTP/1.1 413 Payload Too Large") << big;
  for (const std::string& answer : {get("/healthz"), get("/api/whoami", "Authorization: Bearer s3cret-token\r\n")}) {
    for (const char* line : {"X-Frame-Options: DENY\r\n", "Content-Security-Policy: frame-ancestors 'none'\r\n",
                             "X-Content-Type-Options: nosniff\r\n", "Cache-Control: no-store\r\n"})
      EXPECT_NE(answer.find(line), std::string::npos) << line << answer;
  }
  // HEAD gets the head alone, its length that of the body left out, whoever answers it.
  std::string head = loopback_raw_exchange(port, "HEAD /api/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(serve_status_line(head), "HTTP/1.1 401 Unauthorized") << head;
  EXPECT_NE(head.find("Content-Length: 38\r\n"), std::string::npos) << head;
  EXPECT_EQ(serve_body(head), "");
}

// Uptime checkers probe with HEAD: the probes answer it as GET, without the body, however the
// console is signed into.
TEST_F(ServeCommand, HeadProbesAnswerAsTheirGetWithoutTheBody) {
  start({"--token", "s3cret-token"});
  for (const auto& [path, length] : {std::pair{"/healthz", "2"}, std::pair{"/readyz", "5"}}) {
    std::string head = loopback_raw_exchange(port, std::string("HEAD ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(serve_status_line(head), "HTTP/1.1 200 OK") << path << head;
    EXPECT_NE(head.find(std::string("Content-Length: ") + length + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(serve_body(head), "") << path;
  }
}

// Sign-in bodies that trickle in a byte every two seconds, more of them than the console has
// threads, hold none: the probe and a real sign-in are answered while they go on.
TEST_F(ServeCommand, SlowSignInBodiesHoldNoThreadAndTheProbeIsAnsweredMeanwhile) {
  start({"--token", "s3cret-token"});
  testing_peers::SlowBodyClients slow(port, 100, testing_peers::kSlowSignInStart, std::chrono::milliseconds(2000));
  ASSERT_EQ(slow.connected(), 100u);
  // Long enough for every head to have reached its handler.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The exchange gives up after 30 s without an answer.
  std::string health = get("/healthz");
  EXPECT_EQ(serve_status_line(health), "HTTP/1.1 200 OK") << health;
  EXPECT_EQ(serve_body(health), "ok");
  const std::string token = R"({"token":"s3cret-token"})";
  std::string signed_in = loopback_raw_exchange(port,
                                                "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                                "application/json\r\nContent-Length: " +
                                                    std::to_string(token.size()) + "\r\n\r\n" + token);
  EXPECT_EQ(serve_status_line(signed_in), "HTTP/1.1 200 OK") << signed_in;
}

// What parsing a body may cost counts against the body budget, not only its bytes: twenty
// megabytes of small numbers would take several hundred megabytes once parsed and are refused
// before any parse, while a body of the same size that is one long text is taken.
TEST_F(ServeCommand, ABodyWhoseParseWouldCostTooMuchIsRefusedBeforeItIsParsed) {
  start({});
  const auto post_plans = [&](const std::string& body) {
    return loopback_raw_exchange(port, "POST /api/plans HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                       "application/json\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  std::string numbers = R"({"id":"p","steps":[)";
  while (numbers.size() < 20 * 1024 * 1024) numbers += "0,";
  numbers += "0]}";
  std::string refused = post_plans(numbers);
  EXPECT_EQ(serve_status_line(refused), "HTTP/1.1 413 Payload Too Large") << refused.substr(0, 300);
  const json error = json::parse(serve_body(refused), nullptr, false);
  EXPECT_TRUE(error.is_object() && error["error"].get<std::string>().starts_with("the body would take "))
      << serve_body(refused);
  EXPECT_NE(serve_body(refused).find("over the 256 MiB one request may use"), std::string::npos);

  std::string text = R"({"id":"p","name":")" + std::string(20 * 1024 * 1024, 'a') + R"(","steps":[]})";
  std::string taken = post_plans(text);
  EXPECT_NE(serve_status_line(taken), "HTTP/1.1 413 Payload Too Large") << taken.substr(0, 300);
  EXPECT_NE(serve_status_line(taken), "HTTP/1.1 503 Service Unavailable") << taken.substr(0, 300);
}

TEST_F(ServeCommand, SigtermCancelsTheRunsInProgressRecordsThemAndEnds) {
  write_text(dir.path() / "orders.csv", "id,amount\n1,10\n");
  write_text(dir.path() / "slow.json", kEndlessFilterPipeline);
  start({});
  const std::string body = R"({"file":"slow.json"})";
  std::string started = loopback_raw_exchange(port, "POST /api/run/async HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                                    "application/json\r\nContent-Length: " +
                                                        std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(serve_status_line(started), "HTTP/1.1 202 Accepted") << started;
  ASSERT_TRUE(wait_until([&] { return serve_body(get("/api/run/status?runId=" +
                                                     json::parse(serve_body(started))["runId"].get<std::string>()))
                                          .find(R"("state":"running")") != std::string::npos; },
                         std::chrono::seconds(20)));
  ASSERT_TRUE(server->signal(SIGTERM));
  auto ended = server->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "serve did not end after SIGTERM";
  EXPECT_EQ(ended->code, 0) << ended->err;
  EXPECT_NE(ended->err.find("sorbel-runner: stopping: cancelling runs in progress"), std::string::npos) << ended->err;
  // The run's history says it was cancelled, not left to read as interrupted next time.
  const json history = json::parse(read_text(dir.path() / "runs" / "slow.json"), nullptr, false);
  ASSERT_TRUE(history.is_array() && history.size() == 1) << history.dump();
  EXPECT_EQ(history[0]["status"], "cancelled");
  server.reset();
}

TEST_F(ServeCommand, RequestsTheLayerCannotReadAreRefusedBeforeTheGate) {
  start({"--token", "s3cret-token"});
  std::string endless_line = "GET /api/whoami HTTP/1.1\r\nX-Long: " + std::string(200 * 1024, 'a');
  EXPECT_EQ(serve_status_line(loopback_raw_exchange(port, endless_line)).substr(0, 12), "HTTP/1.1 400");
  EXPECT_EQ(serve_status_line(loopback_raw_exchange(port, "NOT HTTP AT ALL\r\n\r\n")).substr(0, 12), "HTTP/1.1 400");
  // Still serving afterwards.
  EXPECT_EQ(serve_status_line(get("/healthz")), "HTTP/1.1 200 OK");
}

TEST_F(ServeCommand, UnclaimedConsoleOnEveryAddressServesOnlyTheSetUpRoutes) {
  port = free_loopback_port();
  std::vector<std::string> args{"--pdeathsig", "KILL", runner_bin().string(), "serve", "--host", "0.0.0.0",
                                "--port", std::to_string(port)};
  server = std::make_unique<BackgroundProgram>("/usr/bin/setpriv", args, dir.path(),
                                               EnvChanges{{"SORBEL_CONSOLE_TOKEN", std::nullopt}},
                                               dir.path() / "s.out", dir.path() / "s.err");
  ASSERT_TRUE(wait_until([&] { return testing_peers::serve_banner_printed(err()); },
                         std::chrono::seconds(20)))
      << err();
  EXPECT_NE(err().find("sorbel-runner: NOT SET UP. This console is reachable on "), std::string::npos) << err();
  EXPECT_NE(err().find("sorbel-runner: management console on http://0.0.0.0:" + std::to_string(port) +
                       "\n"),
            std::string::npos);
  EXPECT_NE(err().find("sorbel-runner: sign-in required\n"), std::string::npos);

  std::string whoami = get("/api/whoami");
  EXPECT_EQ(serve_status_line(whoami), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(serve_body(whoami), R"({"error":"this server has not been set up yet. Open /setup to claim it"})");
  EXPECT_EQ(serve_status_line(get("/healthz")), "HTTP/1.1 200 OK");
}

TEST_F(ServeCommand, LastFlagWinsAndAMissingWorkspaceIsUsedAsGiven) {
  // start() puts its own --port first; the later flags here replace it and the first host.
  const int chosen = testing_peers::free_loopback_port();
  start({"--host", "0.0.0.0", "--host", "127.0.0.1", "--port", "+" + std::to_string(chosen), "--workspace",
         "not-there-yet"});
  port = chosen;
  EXPECT_NE(err().find("sorbel-runner: management console on http://127.0.0.1:" + std::to_string(chosen) +
                       "\nsorbel-runner: workspace not-there-yet\n"),
            std::string::npos)
      << err();
  EXPECT_EQ(serve_status_line(get("/healthz")), "HTTP/1.1 200 OK");
}

TEST(ServeCommandStart, InvalidOidcConfigurationStopsBeforeListening) {
  TempDir dir;
  write_text(dir.path() / ".sorbel" / "oidc.json", "not json");
  const std::string port = std::to_string(testing_peers::free_loopback_port());
  ProcResult r = run_runner({"serve", "--port", port}, dir.path(), {{"SORBEL_CONSOLE_TOKEN", std::nullopt}});
  EXPECT_EQ(r.code, 2);
  const std::string oidc_path = (fs::canonical(dir.path()) / ".sorbel" / "oidc.json").string();
  EXPECT_EQ(r.err.rfind("sorbel-runner: " + oidc_path + ": ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("management console on"), std::string::npos) << r.err;
}

TEST(ServeCommandStart, PortTakenEndsWithTheBindErrorAndNoBanner) {
  TempDir dir;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  ProcResult r = run_runner({"serve", "--port", port}, dir.path(), {{"SORBEL_CONSOLE_TOKEN", std::nullopt}});
  ::close(fd);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "sorbel-runner: bind 127.0.0.1:" + port + ": Address already in use\n");
}

TEST(ServeCommandStart, FlagErrorsAndHelp) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--port", "70000"}, 2, "sorbel-runner: --port must be a number\n"},
      {{"--port", "80x"}, 2, "sorbel-runner: --port must be a number\n"},
      {{"--port", "-1"}, 2, "sorbel-runner: --port must be a number\n"},
      {{"--tick-interval", "5s"}, 2, "sorbel-runner: --tick-interval must be a number (seconds)\n"},
      {{"--host"}, 2, "sorbel-runner: --host needs a value\n"},
      {{"--port", "x", "--help"}, 2, "sorbel-runner: --port must be a number\n"},
      {{"extra"}, 2, "sorbel-runner: unknown serve argument: extra\n"},
      {{"--duckdb", "/no/such/duckdb"}, 2, "sorbel-runner: --duckdb path does not exist: /no/such/duckdb\n"},
      {{"--token", "   "}, 2, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"serve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcResult r = run_runner(args, dir.path(), {{"SORBEL_CONSOLE_TOKEN", std::nullopt}});
    EXPECT_EQ(r.code, c.code) << args[1];
    if (!c.err.empty()) { EXPECT_EQ(r.err, c.err) << args[1]; }
    EXPECT_EQ(r.err.find("management console on"), std::string::npos) << args[1];
  }

  ProcResult help = run_runner({"serve", "--help", "--port", "x"}, dir.path());
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.substr(0, help.out.find('\n')), "sorbel-runner serve - web management console");
  EXPECT_EQ(lines_of(help.out).size(), 24u);
  EXPECT_NE(help.out.find("SIGTERM or Ctrl-C stops it"), std::string::npos);
  EXPECT_NE(help.out.find("    --tick-interval <secs> Scheduler poll cadence in seconds (default 15; also "
                          "SORBEL_TICK_INTERVAL)\n    --token"),
            std::string::npos);
  EXPECT_EQ(help.out.back(), '\n');
}

}  // namespace
}  // namespace sorbel::e2e
