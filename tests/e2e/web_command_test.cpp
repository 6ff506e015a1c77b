// `sorbel-runner web`: the real editor server on a free loopback port in a temporary workspace,
// with a stub front end. Its start-up lines and flag errors, the request limits over raw
// sockets, the run stream's own gate byte for byte, and streamed runs of a small CSV pipeline:
// frames and result, partial runs, the time limit, and a client that goes away.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/exec/run_records/lock.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/slow_clients.h"

namespace sorbel::e2e {
namespace {

using nlohmann::json;
using testing_peers::free_loopback_port;
using testing_peers::loopback_address;
using testing_peers::loopback_raw_exchange;

std::string web_status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string web_body(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// orders.csv -> keep (amount >= 20) -> out.csv; `predicate` replaces the filter's.
json web_orders_pipeline(const std::string& predicate = "amount >= 20") {
  return json::parse(R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
    {"id": "keep", "type": "transform", "position": {"x": 1, "y": 0},
     "data": {"label": "Big", "componentId": "xf.filter", "properties": {"predicate": "amount >= 20"}}},
    {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
  "edges": [{"id": "e1", "source": "src", "target": "keep"}, {"id": "e2", "source": "keep", "target": "out"}]})")
      .patch(json::array({{{"op", "replace"}, {"path", "/nodes/1/data/properties/predicate"}, {"value", predicate}}}));
}

// A DuckDB query that runs for minutes unless stopped.
constexpr const char* kEndlessPredicate = "(SELECT sum(hash(i)) FROM range(50000000000) t(i)) <> 0";

// The lines every editor answer carries after its own.
const std::string kWebProtective =
    "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\nX-Content-Type-Options: "
    "nosniff\r\nCache-Control: no-store\r\n";

std::string post_request(const std::string& path, const std::string& body, const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The "data:" payloads of a stream, then the result's, in order.
struct WebStream {
  std::vector<json> events;
  std::optional<json> result;
};
WebStream parse_web_stream(const std::string& body) {
  WebStream stream;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    std::string frame = body.substr(at, end - at);
    at = end + 2;
    if (frame.starts_with("event: result\ndata: ")) stream.result = json::parse(frame.substr(20));
    else if (frame.starts_with("data: ")) stream.events.push_back(json::parse(frame.substr(6)));
  }
  return stream;
}

// The token `console add-user` printed once for a new account of `role`.
std::string web_added_token(const fs::path& ws, const std::string& label, const std::string& role) {
  ProcResult added = run_runner({"console", "add-user", label, "--role", role, "--workspace", ws.string()}, ws);
  EXPECT_EQ(added.code, 0) << added.err;
  const std::string marker = "Authorization: Bearer ";
  const auto at = added.out.find(marker);
  EXPECT_NE(at, std::string::npos) << added.out;
  if (at == std::string::npos) return {};
  return added.out.substr(at + marker.size(), added.out.find('\n', at) - at - marker.size());
}

class WebCommand : public testing::Test {
 protected:
  void SetUp() override {
    write_text(dir.path() / "dist" / "index.html", "<html>editor</html>");
    write_text(dir.path() / "orders.csv", "id,amount\n1,10\n2,30\n3,50\n");
  }
  // Starts the editor and waits for its last start-up line. setpriv ties the server's life to
  // this test process, so a test killed part way leaves no server behind.
  void start(std::vector<std::string> flags, EnvChanges env = {}) {
    port = free_loopback_port();
    std::vector<std::string> args{"--pdeathsig", "KILL", runner_bin().string(), "web", "--dist", "dist",
                                  "--port", std::to_string(port)};
    args.insert(args.end(), flags.begin(), flags.end());
    env.emplace("SORBEL_CONSOLE_TOKEN", std::nullopt);
    server = std::make_unique<BackgroundProgram>("/usr/bin/setpriv", args, dir.path(), env, dir.path() / "s.out",
                                                 dir.path() / "s.err");
    ASSERT_TRUE(wait_until([&] { return err().find("schedules") != std::string::npos; }, std::chrono::seconds(20)))
        << err();
  }
  std::string err() const { return read_text(dir.path() / "s.err"); }
  std::string exchange(const std::string& bytes, bool half_close = true) {
    return loopback_raw_exchange(port, bytes, half_close);
  }
  std::string stream(const json& body, const std::string& extra_headers = "") {
    return exchange(post_request("/api/run_stream", body.dump(), extra_headers));
  }
  std::vector<std::string> audit_lines() { return lines_of(read_text(dir.path() / "logs" / "audit.ndjson")); }
  void TearDown() override {
    if (server) server->signal(SIGKILL);
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<BackgroundProgram> server;
};

TEST_F(WebCommand, StartUpLinesNameTheAddressWorkspaceAndFrontEnd) {
  start({});
  const fs::path ws = fs::canonical(dir.path());
  EXPECT_EQ(err(), "sorbel-runner: web editor on http://127.0.0.1:" + std::to_string(port) +
                       "\nsorbel-runner: workspace " + ws.string() + "\nsorbel-runner: serving " +
                       (ws / "dist").string() +
                       "\nsorbel-runner: no token set; reachable only from this machine\n"
                       "sorbel-runner: note: the editor does not run schedules; `sorbel-runner serve` does\n");
  std::string page = exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(web_status_line(page), "HTTP/1.1 200 OK");
  EXPECT_EQ(web_body(page), "<html>editor</html>");
  EXPECT_NE(page.find("Connection: close\r\n"), std::string::npos);
}

TEST_F(WebCommand, WithoutACredentialOffTheLoopbackNoOneIsLetInAndNoCodeIsShown) {
  // The editor has no setup page: a setup code would be one nothing accepts.
  start({"--host", "127.0.0.2"});
  EXPECT_NE(err().find("sorbel-runner: NOT SET UP. This server is reachable on 127.0.0.2 and has no accounts, "
                       "so no one can sign in."),
            std::string::npos)
      << err();
  EXPECT_EQ(err().find("setup code"), std::string::npos) << err();
  EXPECT_NE(err().find("sorbel-runner: sign-in required\n"), std::string::npos) << err();
}

TEST_F(WebCommand, HeadAndBodyLimits) {
  start({});
  // The console's head limits: 64 KiB with its blank line, 16 KiB a line, 100 header lines. The
  // head is made of many lines, as no single line may pass 16 KiB.
  auto head_of = [](std::size_t bytes) {
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1";
    while (head.size() + 1000 < bytes) head += "\r\nX-Fill: " + std::string(1000 - 10, 'a');
    head += "\r\nX-Last: ";
    head += std::string(bytes - head.size(), 'b');
    return head;
  };
  ASSERT_EQ(head_of(65532).size(), 65532u);
  std::string at_limit = exchange(head_of(65532) + "\r\n\r\n");
  EXPECT_EQ(web_status_line(at_limit), "HTTP/1.1 200 OK");
  std::string over = exchange(head_of(65533) + "\r\n\r\n");
  EXPECT_EQ(web_status_line(over), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(web_body(over), "request headers too large");
  // A head that never ends is refused as soon as it passes the limit, without waiting for more
  // (the client keeps its side open), and a megabyte of it is never read.
  for (std::size_t bytes : {65537, 65600, 1048576})
    EXPECT_EQ(web_body(exchange(head_of(bytes), false)), "request headers too large") << bytes;
  // One line over 16 KiB, and a 101st header line, are refused the same way.
  std::string long_field = exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(17000, 'c') + "\r\n\r\n");
  EXPECT_EQ(web_status_line(long_field), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(web_body(long_field), "request headers too large");
  std::string many = "GET / HTTP/1.1\r\nHost: 127.0.0.1";
  for (int i = 0; i < 100; ++i) many += "\r\nX-" + std::to_string(i) + ": v";
  EXPECT_EQ(web_body(exchange(many + "\r\n\r\n")), "request headers too large");

  // Stricter than reading by hand: a length that does not parse and a body that ends early are
  // refused, not read as empty or short.
  std::string bad_length = exchange("POST /api/fs/list HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: abc\r\n\r\n{}");
  EXPECT_EQ(web_status_line(bad_length), "HTTP/1.1 400 Bad Request");
  std::string short_body = exchange("POST /api/fs/list HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\n{}x");
  EXPECT_EQ(web_status_line(short_body), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(web_body(short_body), "failed to fill whole buffer");
  std::string huge = exchange("POST /api/fs/list HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 33554433\r\n\r\n", false);
  EXPECT_EQ(web_status_line(huge), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(web_body(huge), "request body too large (33554433 bytes)");

  EXPECT_NE(err().find("sorbel-runner: request error: request headers too large\n"), std::string::npos) << err();
  EXPECT_NE(err().find("sorbel-runner: request error: request body too large (33554433 bytes)\n"), std::string::npos);
  // Still serving.
  EXPECT_EQ(web_status_line(exchange("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

// Uptime checkers probe with HEAD: the probes answer it as GET, without the body, though the
// editor asks for sign-in.
TEST_F(WebCommand, HeadProbesAnswerAsTheirGetWithoutTheBody) {
  start({"--token", "op-admin-token"});
  for (const auto& [path, length] : {std::pair{"/healthz", "2"}, std::pair{"/readyz", "5"}}) {
    std::string head = exchange(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(web_status_line(head), "HTTP/1.1 200 OK") << path << head;
    EXPECT_NE(head.find(std::string("Content-Length: ") + length + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(web_body(head), "") << path;
  }
}

// Sign-in bodies that trickle in a byte every two seconds, more of them than the editor has
// threads, hold none: the probe and a real sign-in are answered while they go on.
TEST_F(WebCommand, SlowSignInBodiesHoldNoThreadAndTheProbeIsAnsweredMeanwhile) {
  start({"--token", "op-admin-token"});
  testing_peers::SlowBodyClients slow(port, 100, testing_peers::kSlowSignInStart, std::chrono::milliseconds(2000));
  ASSERT_EQ(slow.connected(), 100u);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The exchange gives up after 30 s without an answer.
  std::string health = exchange("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(web_status_line(health), "HTTP/1.1 200 OK") << health;
  EXPECT_EQ(web_body(health), "ok");
  std::string signed_in = exchange(post_request("/api/session", R"({"token":"op-admin-token"})"));
  EXPECT_EQ(web_status_line(signed_in), "HTTP/1.1 200 OK") << signed_in;
}

// A page on another port of the same host can set a "sorbel_console" cookie with a narrower
// path, which the browser sends before the editor's own: in either order the signed-in session
// still works, for the API and the front end, and the stray cookie alone opens nothing.
TEST_F(WebCommand, AStrayCookieOfANeighbourPageLocksNoOneOut) {
  const std::string viewer_token = web_added_token(dir.path(), "vee", "viewer");
  start({"--token", "op-admin-token"});
  struct Session {
    std::string cookie_key, secret;
  };
  const auto sign_in = [&](const std::string& token) -> Session {
    const std::string answer = exchange(post_request("/api/session", json{{"token", token}}.dump()));
    const std::string marker = "Set-Cookie: sorbel_console=";
    const auto at = answer.find(marker);
    EXPECT_NE(at, std::string::npos) << answer;
    if (at == std::string::npos) return {};
    const auto start = at + marker.size();
    return {answer.substr(start, answer.find(';', start) - start), json::parse(web_body(answer))["session"]};
  };
  const Session admin = sign_in("op-admin-token");
  const Session viewer = sign_in(viewer_token);
  const std::string own = "sorbel_console=" + admin.cookie_key;
  const auto list = [&](const std::string& cookies, const std::string& secret) {
    return exchange(post_request("/api/cmd/schedule_list", "{}",
                                 "Cookie: " + cookies + "\r\nX-Sorbel-Session: " + secret + "\r\n"));
  };
  for (const std::string& stray : {std::string("sorbel_console=neighbour"), "sorbel_console=" + viewer.cookie_key}) {
    for (const std::string& cookies : {stray + "; " + own, own + "; " + stray}) {
      SCOPED_TRACE(cookies);
      std::string answer = list(cookies, admin.secret);
      EXPECT_EQ(web_status_line(answer), "HTTP/1.1 200 OK") << answer;
      EXPECT_EQ(web_body(answer), "[]");
      std::string page = exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookies + "\r\n\r\n");
      EXPECT_EQ(web_status_line(page), "HTTP/1.1 200 OK") << page;
      EXPECT_EQ(web_body(page), "<html>editor</html>");
    }
    EXPECT_EQ(web_status_line(list(stray, admin.secret)), "HTTP/1.1 401 Unauthorized") << stray;
  }
  // The viewer's own pair is still the viewer's, who may not list schedules.
  EXPECT_EQ(web_status_line(list(own + "; sorbel_console=" + viewer.cookie_key, viewer.secret)),
            "HTTP/1.1 403 Forbidden");
}

TEST_F(WebCommand, RunStreamGateAnswersByteForByteAndAudits) {
  TempDir unused;
  const std::string viewer_token = web_added_token(dir.path(), "vee", "viewer");
  ASSERT_FALSE(viewer_token.empty());
  start({"--token", "op-admin-token"});

  const std::string body = json{{"pipeline", web_orders_pipeline()}}.dump();
  EXPECT_EQ(exchange(post_request("/api/run_stream", body, "Origin: http://evil.example\r\n")),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 42\r\n" + kWebProtective + "Connection: close\r\n\r\n"
            "blocked: cross-origin or non-local request");
  EXPECT_TRUE(audit_lines().empty());
  EXPECT_EQ(exchange(post_request("/api/run_stream", body)),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 37\r\n" + kWebProtective +
            "Connection: close\r\n\r\n{\"error\":\"sign in to use the editor\"}");
  EXPECT_EQ(exchange(post_request("/api/run_stream?x=1", body, "Authorization: Bearer " + viewer_token + "\r\n")),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 45\r\n" + kWebProtective + "Connection: close\r\n\r\n"
            "this needs the operator role; you have viewer");

  std::vector<std::string> audit = audit_lines();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(json::parse(audit[0]).value("outcome", ""), "unauthenticated");
  EXPECT_EQ(json::parse(audit[0]).value("action", ""), "editor.api");
  EXPECT_EQ(json::parse(audit[1]).value("outcome", ""), "denied");
  EXPECT_EQ(json::parse(audit[1]).value("actor", ""), "vee");
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));

  // A trailing slash is not the stream: the router answers (with the front end's page).
  std::string slash = exchange(post_request("/api/run_stream/", body, "Authorization: Bearer op-admin-token\r\n"));
  EXPECT_EQ(slash.find("text/event-stream"), std::string::npos) << slash;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
  std::string admitted = stream(json{{"pipeline", web_orders_pipeline()}}, "Authorization: Bearer op-admin-token\r\n");
  EXPECT_EQ(web_status_line(admitted), "HTTP/1.1 200 OK");
  EXPECT_EQ(json::parse(audit_lines().back()).value("outcome", ""), "allowed");
}

TEST_F(WebCommand, StreamSendsEveryEventThenTheResultAndRecordsTheRun) {
  start({});
  std::string answer = stream(json{{"pipeline", web_orders_pipeline()}, {"pipelineId", "orders"}});
  ASSERT_GE(answer.size(), 96u);
  EXPECT_EQ(answer.substr(0, 96),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
  WebStream frames = parse_web_stream(answer.substr(96));
  ASSERT_FALSE(frames.events.empty());
  EXPECT_EQ(frames.events.front().value("type", ""), "started");
  EXPECT_EQ(frames.events.back().value("type", ""), "finished");
  ASSERT_TRUE(frames.result);
  EXPECT_EQ(frames.result->value("status", ""), "ok");
  EXPECT_EQ((*frames.result)["nodes"]["keep"].value("rows", 0), 2);
  for (const char* absent : {"error", "category", "unchanged", "incomplete", "artifacts", "cache_keys"})
    EXPECT_FALSE(frames.result->contains(absent)) << absent;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,amount\n2,30\n3,50\n");

  // The run of a workspace pipeline goes by that pipeline's name: its receipt, its history.
  std::vector<fs::path> receipts;
  for (const auto& e : fs::directory_iterator(dir.path() / "runs" / "receipts")) receipts.push_back(e.path());
  ASSERT_EQ(receipts.size(), 1u);
  json receipt = json::parse(read_text(receipts[0]));
  EXPECT_EQ(receipt.value("trigger", ""), "web");
  EXPECT_EQ(receipt.value("state", ""), "finished");
  EXPECT_EQ(receipt.value("pipelineName", ""), "orders");
  json history = json::parse(read_text(dir.path() / "runs" / "orders.json"));
  ASSERT_TRUE(history.is_array());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].value("run_id", ""), receipt.value("runId", "?"));

  // And its run lock: while another run of the pipeline holds it, the stream is refused before
  // it starts.
  auto held = acquire_pipeline_run_lock(dir.path(), "orders");
  ASSERT_TRUE(held) << held.error().message();
  std::string refused = stream(json{{"pipeline", web_orders_pipeline()}, {"pipelineId", "orders"}});
  EXPECT_EQ(web_status_line(refused), "HTTP/1.1 409 Conflict") << refused;
  EXPECT_NE(web_body(refused).find("orders is already running in this workspace"), std::string::npos) << refused;
}

// The stream runs a pipeline that declares parameters as the bridge's command does: with its
// defaults, or the values in "params".
TEST_F(WebCommand, StreamFillsDeclaredParametersWithDefaultsOrTheValuesGiven) {
  start({});
  json doc = web_orders_pipeline("amount >= ${min}");
  doc["parameters"] = {{"min", {{"type", "integer"}, {"default", "20"}}}};
  for (const auto& [params, rows] : {std::pair{json::object(), 2}, std::pair{json{{"min", "40"}}, 1}}) {
    SCOPED_TRACE(params.dump());
    WebStream frames = parse_web_stream(web_body(stream(json{{"pipeline", doc}, {"params", params}})));
    ASSERT_TRUE(frames.result);
    EXPECT_EQ(frames.result->value("status", ""), "ok") << *frames.result;
    EXPECT_EQ((*frames.result)["nodes"]["keep"].value("rows", 0), rows);
  }
}

TEST_F(WebCommand, PartialRunsBadDocumentsAndNamesThatCannotHoldHistory) {
  start({});
  std::string partial = stream(json{{"pipeline", web_orders_pipeline()}, {"targetNodeId", "keep"},
                                    {"pipelineName", "orders"}, {"pipelineId", "../orders"}});
  WebStream frames = parse_web_stream(web_body(partial));
  ASSERT_TRUE(frames.result) << partial;
  EXPECT_EQ(frames.result->value("status", ""), "ok");
  EXPECT_FALSE((*frames.result)["nodes"].contains("out"));
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
  EXPECT_FALSE(fs::exists(dir.path() / "runs" / "orders.json"));
  std::vector<json> receipts;
  for (const auto& e : fs::directory_iterator(dir.path() / "runs" / "receipts"))
    receipts.push_back(json::parse(read_text(e.path())));
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].value("trigger", ""), "web-partial");
  EXPECT_EQ(receipts[0].value("pipelineName", ""), "orders");

  std::string not_json = exchange(post_request("/api/run_stream", "not json"));
  EXPECT_EQ(web_status_line(not_json), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(web_body(not_json).rfind(R"({"error":"bad pipeline: )", 0), 0u) << not_json;
  EXPECT_EQ(not_json.find("text/event-stream"), std::string::npos);
}

TEST_F(WebCommand, SecretValuesNeverReachTheStream) {
  start({});
  json doc = web_orders_pipeline("amount >= CAST('hunter2secret' AS INT)");
  doc["nodes"][1]["data"]["properties"]["apiKey"] = "hunter2secret";
  std::string answer = stream(json{{"pipeline", doc}});
  WebStream frames = parse_web_stream(web_body(answer));
  ASSERT_TRUE(frames.result) << answer;
  EXPECT_EQ(frames.result->value("status", ""), "error");
  EXPECT_EQ(answer.find("hunter2secret"), std::string::npos) << answer;
  EXPECT_NE(answer.find("SORBEL_API_KEY"), std::string::npos) << answer;
}

TEST_F(WebCommand, TimeLimitStopsTheRunAndTheResultStillFollows) {
  start({});
  json doc = web_orders_pipeline(kEndlessPredicate);
  doc["maxRunSeconds"] = 1;
  const auto begun = std::chrono::steady_clock::now();
  WebStream frames = parse_web_stream(web_body(stream(json{{"pipeline", doc}})));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
  ASSERT_TRUE(frames.result);
  EXPECT_EQ(frames.result->value("status", ""), "error");
  EXPECT_EQ(frames.result->value("error", ""), "the run exceeded its time limit of 1s (maxRunSeconds) and was stopped");
}

TEST_F(WebCommand, AClientThatGoesAwayDoesNotEndTheRun) {
  start({});
  // The run takes a few seconds; the client reads the head and leaves.
  json doc = web_orders_pipeline(kEndlessPredicate);
  doc["maxRunSeconds"] = 3;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback_address(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = post_request("/api/run_stream", json{{"pipeline", doc}, {"pipelineId", "orders"}}.dump());
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char head[96];
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);

  // The run ends by its own limit and is recorded; the server reports the lost client and serves on.
  const fs::path history = dir.path() / "runs" / "orders.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(history); }, std::chrono::seconds(60)));
  json entries = json::parse(read_text(history));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value("status", ""), "error");
  ASSERT_TRUE(wait_until([&] { return err().find("sorbel-runner: request error: the client went away") != std::string::npos; },
                         std::chrono::seconds(10)))
      << err();
  EXPECT_EQ(web_status_line(exchange("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

// A pipeline whose only step is a shell command that leaves `marker` behind.
json web_shell_pipeline(const fs::path& marker) {
  return json{{"nodes", json::array({{{"id", "sh"}, {"type", "source"}, {"position", {{"x", 0}, {"y", 0}}},
                                      {"data", {{"label", "Sh"}, {"componentId", "code.shell"},
                                                {"properties", {{"code", "touch '" + marker.string() + "'"}}}}}}})},
              {"edges", json::array()}};
}

// An operator's token runs what is deployed and reads; running other code, writing files and
// reaching the settings folder or the records is refused, to the admin too where no role
// should reach.
TEST_F(WebCommand, AnOperatorRunsOnlyWhatIsDeployedAndNoOneReachesTheSettingsFolder) {
  const std::string op_token = web_added_token(dir.path(), "ops", "operator");
  ASSERT_FALSE(op_token.empty());
  const std::string op = "Authorization: Bearer " + op_token + "\r\n";
  const std::string admin = "Authorization: Bearer web-admin-token\r\n";
  start({"--token", "web-admin-token"});

  const fs::path shell_ran = dir.path() / "shell-ran";
  const std::string refusal = "running a pipeline that is not deployed as written needs the admin role; you have operator";
  std::string refused = stream(json{{"pipeline", web_shell_pipeline(shell_ran)}, {"pipelineId", "orders"}}, op);
  EXPECT_EQ(web_status_line(refused), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(web_body(refused), refusal);
  EXPECT_EQ(web_body(exchange(post_request("/api/cmd/run_pipeline",
                                           json{{"pipeline", web_shell_pipeline(shell_ran)}}.dump(), op))),
            refusal);
  EXPECT_FALSE(fs::exists(shell_ran));
  EXPECT_EQ(json::parse(audit_lines().back()).value("outcome", ""), "denied");

  // Nor can the operator deploy it by writing a pipeline file.
  std::string write = exchange(post_request(
      "/api/fs/write", json{{"path", "pipelines/orders.json"}, {"content", web_shell_pipeline(shell_ran).dump()}}.dump(), op));
  EXPECT_EQ(web_status_line(write), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(web_body(write), "this needs the admin role; you have operator");
  EXPECT_FALSE(fs::exists(dir.path() / "pipelines" / "orders.json"));

  // What the admin deployed, the operator runs as it is written.
  fs::create_directories(dir.path() / "pipelines");
  write_text(dir.path() / "pipelines" / "orders.json", web_orders_pipeline().dump(2));
  WebStream deployed = parse_web_stream(web_body(stream(json{{"pipeline", web_orders_pipeline()}, {"pipelineId", "orders"}}, op)));
  ASSERT_TRUE(deployed.result);
  EXPECT_EQ(deployed.result->value("status", ""), "ok");
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,amount\n2,30\n3,50\n");

  // The admin runs any document.
  WebStream shell = parse_web_stream(web_body(stream(json{{"pipeline", web_shell_pipeline(shell_ran)}}, admin)));
  ASSERT_TRUE(shell.result);
  EXPECT_EQ(shell.result->value("status", ""), "ok") << *shell.result;
  EXPECT_TRUE(fs::exists(shell_ran));

  // Neither role reads, replaces or removes the settings folder or the audit log.
  for (const std::string& who : {op, admin}) {
    for (const auto& [fs_op, path] : std::vector<std::pair<std::string, std::string>>{
             {"remove", ".sorbel"}, {"read", ".sorbel/console.db"}, {"read", "logs/audit.ndjson"},
             {"write", "logs/audit.ndjson"}, {"read", "runs/orders.json"}}) {
      std::string answer = exchange(post_request("/api/fs/" + fs_op, json{{"path", path}, {"content", ""}}.dump(), who));
      const bool admin_only = fs_op == "remove" || fs_op == "write";
      EXPECT_EQ(web_status_line(answer), who == op && admin_only ? "HTTP/1.1 403 Forbidden" : "HTTP/1.1 400 Bad Request")
          << fs_op << " " << path << ": " << answer;
    }
  }
  EXPECT_TRUE(fs::exists(dir.path() / ".sorbel" / "console.db"));
  EXPECT_NE(read_text(dir.path() / "logs" / "audit.ndjson").find(R"("actor":"ops")"), std::string::npos);
}

// What the operator reads below admin holds no secret: a context variable marked secret, the
// settings' context file, a token in the repository's settings. And the operator runs a deployed
// pipeline that holds a literal secret from the masked copy it reads, by each of its ids.
TEST_F(WebCommand, AnOperatorReadsNoSecretAndRunsADeployedPipelineHoldingOne) {
  const std::string op_token = web_added_token(dir.path(), "ops", "operator");
  ASSERT_FALSE(op_token.empty());
  const std::string op = "Authorization: Bearer " + op_token + "\r\n";
  write_text(dir.path() / "contexts" / "prod.json",
             R"({"variables": [{"key": "db_user", "value": "etl"}, {"key": "db", "value": "s3cr3t-ctx-value", "secret": true}]})");
  write_text(dir.path() / "repository.json", R"([{"type": "context", "id": "prod"}])");
  write_text(dir.path() / "vars.env", "REGION=eu\nWAREHOUSE_KEY=s3cr3t-settings-value\n");
  write_text(dir.path() / ".sorbel" / "settings.json", R"({"context_file": "vars.env"})");
  write_text(dir.path() / ".git" / "config",
             "[remote \"origin\"]\n\turl = https://bot:ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789@github.com/o/r\n");
  // A deployed pipeline whose REST-free sink holds a literal password beside its path.
  json deployed = web_orders_pipeline();
  deployed["nodes"][2]["data"]["properties"]["password"] = "s3cr3t-literal-pw";
  write_text(dir.path() / "pipelines" / "lit.json", deployed.dump(2));
  start({"--token", "web-admin-token"});

  auto read = [&](const std::string& path) {
    return exchange(post_request("/api/fs/read", json{{"path", path}}.dump(), op));
  };
  const std::string context = web_body(read("contexts/prod.json"));
  EXPECT_EQ(context.find("s3cr3t-ctx-value"), std::string::npos) << context;
  EXPECT_NE(context.find("etl"), std::string::npos) << context;
  const std::string settings = read("vars.env");
  EXPECT_EQ(web_status_line(settings), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(settings.find("s3cr3t-settings-value"), std::string::npos);
  const std::string vars = web_body(exchange(post_request("/api/cmd/settings_load_context_vars", "{}", op)));
  EXPECT_EQ(json::parse(vars), json::parse(R"({"REGION": "***", "WAREHOUSE_KEY": "***"})"));
  EXPECT_EQ(web_status_line(read(".git/config")), "HTTP/1.1 400 Bad Request");
  const std::string masked = web_body(read("pipelines/lit.json"));
  EXPECT_EQ(masked.find("s3cr3t-literal-pw"), std::string::npos) << masked;

  // The masked copy runs the file as deployed, by "lit", "lit.json" and "pipelines/lit.json".
  const json posted = json::parse(json::parse(masked)["content"].get<std::string>());
  for (const char* id : {"lit", "lit.json", "pipelines/lit.json"}) {
    SCOPED_TRACE(id);
    fs::remove(dir.path() / "out.csv");
    WebStream ran = parse_web_stream(web_body(stream(json{{"pipeline", posted}, {"pipelineId", id}}, op)));
    ASSERT_TRUE(ran.result);
    EXPECT_EQ(ran.result->value("status", ""), "ok") << *ran.result;
    EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,amount\n2,30\n3,50\n");
  }
  // The copy is never what runs: one changed anywhere is refused.
  json changed = posted;
  changed["nodes"][1]["data"]["properties"]["predicate"] = "amount >= 0";
  EXPECT_EQ(web_status_line(stream(json{{"pipeline", changed}, {"pipelineId", "lit"}}, op)), "HTTP/1.1 403 Forbidden");
}

// A CSV source reading `path` (declaring `schema` when given) -> keep, whose SQL is `sql`.
json web_sql_pipeline(const std::string& sql, const std::string& path = "orders.csv", json schema = nullptr) {
  json doc = web_orders_pipeline();
  doc["nodes"][0]["data"]["properties"]["path"] = path;
  if (!schema.is_null()) doc["nodes"][0]["data"]["schema"] = std::move(schema);
  doc["nodes"][1]["data"]["componentId"] = "code.sql";
  doc["nodes"][1]["data"]["properties"] = {{"sql", sql}};
  doc["nodes"].erase(2);
  doc["edges"].erase(1);
  return doc;
}

// What an operator hands the editor to analyse is bound by DuckDB held to the workspace's
// ordinary files: a protected file read through any analysing command, however its path is
// spelt, is refused and its content appears in no answer, a write through one lands nowhere, a
// source read by running it is not run; an ordinary CSV still analyses, and the admin's
// analyses read what they read before.
TEST_F(WebCommand, AnOperatorsAnalysesReadOnlyTheWorkspacesOrdinaryFiles) {
  const std::string op_token = web_added_token(dir.path(), "ops", "operator");
  ASSERT_FALSE(op_token.empty());
  const std::string op = "Authorization: Bearer " + op_token + "\r\n";
  const std::string admin = "Authorization: Bearer web-admin-token\r\n";
  write_text(dir.path() / ".sorbel" / "keys" / "probe.key", "TOPSECRETKEY\n");
  write_text(dir.path() / "secrets.env", "SECRETENVNAME=1\n");
  fs::create_directories(dir.path() / "data");
  fs::create_directories(dir.path() / "pipelines");
  fs::create_symlink("../.sorbel/keys/probe.key", dir.path() / "data" / "latest.csv");
  start({"--token", "web-admin-token"});
  auto call = [&](const std::string& path, const json& body, const std::string& who) {
    return exchange(post_request(path, body.dump(), who));
  };
  auto analyze = [&](const std::string& sql) {
    return json{{"pipeline", web_sql_pipeline(sql)}, {"nodeId", "keep"}};
  };

  struct Probe {
    std::string path;
    json body;
  };
  const std::vector<Probe> reads = {
      {"/api/cmd/analyze_node_sql", analyze("SELECT * FROM read_csv('.sorbel/keys/probe.key')")},
      {"/api/cmd/analyze_node_sql", analyze("SELECT * FROM read_csv('data/../.sorbel/keys/probe.key')")},
      {"/api/cmd/analyze_node_sql", analyze("SELECT content AS c FROM read_text('.sorb?l/keys/*')")},
      {"/api/cmd/analyze_node_sql", analyze("SELECT content AS c FROM read_text('data/latest.csv')")},
      {"/api/cmd/analyze_node_sql", analyze("SELECT * FROM read_csv('secrets.env')")},
      {"/api/cmd/pipeline_column_lineage", json{{"pipeline", web_sql_pipeline("SELECT * FROM input", "data/latest.csv")}}},
      {"/api/cmd/pipeline_column_lineage",
       json{{"pipeline", web_sql_pipeline("SELECT * FROM input", (dir.path() / "secrets.env").string())}}},
      {"/api/cmd/pipeline_trust_report",
       json{{"pipeline", web_sql_pipeline("SELECT * FROM input", "data/latest.csv",
                                          json::array({{{"name", "id"}, {"type", "int64"}}}))},
            {"checkDrift", true}}},
      {"/api/inspect", json{{"format", "csv"}, {"options", {{"path", ".sorb?l/keys/*.key"}}}}},
  };
  for (const Probe& probe : reads) {
    const std::string answer = call(probe.path, probe.body, op);
    EXPECT_EQ(answer.find("TOPSECRETKEY"), std::string::npos) << probe.path << " " << probe.body << "\n" << answer;
    EXPECT_EQ(answer.find("SECRETENVNAME"), std::string::npos) << probe.path << " " << probe.body << "\n" << answer;
    EXPECT_NE(answer.find("file system operations are disabled by configuration"), std::string::npos)
        << probe.path << " " << probe.body << "\n" << answer;
  }

  // A statement after the node's SELECT would write a pipeline file that the console then runs.
  const json writes = analyze("SELECT 1 AS x; COPY (SELECT 1 AS nodes) TO 'pipelines/evil.json'; SELECT 1");
  const std::string written = call("/api/cmd/analyze_node_sql", writes, op);
  EXPECT_NE(written.find("pipelines/evil.json"), std::string::npos) << written;
  EXPECT_FALSE(fs::exists(dir.path() / "pipelines" / "evil.json"));

  // A source that is read by running it (a native reader of any file) is not probed.
  std::string run_read = call("/api/inspect", json{{"format", "text"}, {"options", {{"path", "orders.csv"}}}}, op);
  EXPECT_EQ(web_status_line(run_read), "HTTP/1.1 422 Unprocessable Entity");
  EXPECT_EQ(json::parse(web_body(run_read)).value("error", ""),
            "autodetect: src.text is read by running it, which needs the admin role; you have operator");

  // The workspace's ordinary files still analyse.
  json plain = json::parse(web_body(call("/api/cmd/analyze_node_sql", analyze("SELECT amount FROM read_csv('orders.csv')"), op)));
  EXPECT_EQ(plain["columns"], json::parse(R"([{"name":"amount","type":"int64","nullable":true}])")) << plain;
  json lineage = json::parse(web_body(call("/api/cmd/pipeline_column_lineage",
                                           json{{"pipeline", web_sql_pipeline("SELECT * FROM input")}}, op)));
  EXPECT_EQ(lineage["keep"].size(), 2u) << lineage;
  std::string inspected = call("/api/inspect", json{{"format", "csv"}, {"options", {{"path", "orders.csv"}}}}, op);
  EXPECT_EQ(web_status_line(inspected), "HTTP/1.1 200 OK") << inspected;

  // The admin's analyses are not confined.
  json admins = json::parse(web_body(call("/api/cmd/analyze_node_sql", reads[0].body, admin)));
  EXPECT_EQ(admins["columns"][0]["name"], "TOPSECRETKEY") << admins;
}

TEST(WebCommandStart, FlagErrorsAndHelp) {
  TempDir dir;
  fs::create_directories(dir.path() / "dist");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, "sorbel-runner: web mode needs --dist <frontend dist dir>\n"},
      {{"--dist", "dist", "--port", "70000"}, "sorbel-runner: --port must be a number\n"},
      {{"--port", "x", "--help"}, "sorbel-runner: --port must be a number\n"},
      {{"--dist"}, "sorbel-runner: --dist needs a value\n"},
      {{"--dist", "dist", "--tick-interval", "5"}, "sorbel-runner: unknown web argument: --tick-interval\n"},
      {{"--dist", "missing"}, "sorbel-runner: --dist missing: No such file or directory\n"},
      {{"--dist", "dist", "--token", "   "}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"web"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcResult r = run_runner(args, dir.path(), {{"SORBEL_CONSOLE_TOKEN", std::nullopt}});
    EXPECT_EQ(r.code, 2) << testing::PrintToString(c.args);
    if (!c.err.empty()) { EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args); }
    EXPECT_EQ(r.err.find("web editor on"), std::string::npos) << r.err;
  }

  // Help after valid flags ends at once, touching nothing.
  ProcResult help = run_runner({"web", "--dist", "dist", "--help", "--port", "x"}, dir.path());
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.substr(0, help.out.find('\n')), "sorbel-runner web - serve the Sorbel editor as a web app (spike)");
  EXPECT_NE(help.out.find("sorbel-runner web --dist <dir> [--host <ip>]"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));
  EXPECT_FALSE(fs::exists(dir.path() / ".sorbel"));
}

}  // namespace
}  // namespace sorbel::e2e
