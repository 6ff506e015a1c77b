// `sorbel-runner listen`: requests sent with curl and over raw sockets, the records they leave in
// the spool, the answers for refused requests, the request-head limits, the message limit, a
// stop by signal, a silent client that must not hold the listener, and the argument errors.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_peer.h"

namespace sorbel::e2e {
namespace {

using testing_peers::free_loopback_port;
using testing_peers::loopback_raw_exchange;

// The body and status curl saw: "{body} {code}".
std::string curl(int port, const std::string& path, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"-s", "-o", "-", "-w", " %{http_code}", "--max-time", "30"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  return run_program("/usr/bin/curl", args, fs::temp_directory_path()).out;
}

class ListenCommand : public testing::Test {
 protected:
  void start(std::vector<std::string> flags) {
    port = free_loopback_port();
    std::vector<std::string> args{"listen", "--port", std::to_string(port), "--spool", "spool.ndjson"};
    args.insert(args.end(), flags.begin(), flags.end());
    listener = std::make_unique<BackgroundProgram>(runner_bin(), args, dir.path(), EnvChanges{},
                                                   dir.path() / "l.out", dir.path() / "l.err");
    ASSERT_TRUE(wait_until([&] { return read_text(dir.path() / "l.err").find("Ctrl-C to stop.") != std::string::npos; },
                           std::chrono::seconds(20)))
        << read_text(dir.path() / "l.err");
  }
  ProcResult stop() {
    listener->signal(SIGTERM);
    auto r = listener->wait_for(std::chrono::seconds(20));
    EXPECT_TRUE(r) << "listen did not stop";
    return r ? *r : ProcResult{};
  }
  std::vector<nlohmann::ordered_json> records() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : lines_of(read_text(dir.path() / "spool.ndjson"))) {
      if (line.empty()) continue;
      auto j = nlohmann::ordered_json::parse(line);
      EXPECT_TRUE(j.contains("received_at"));
      j.erase("received_at");
      out.push_back(std::move(j));
    }
    return out;
  }
  TempDir dir;
  int port = 0;
  std::unique_ptr<BackgroundProgram> listener;
};

TEST_F(ListenCommand, CurlRequestsAreSpooledOrRefused) {
  start({"--path-filter", "/hook"});
  EXPECT_EQ(curl(port, "/hook", {"-H", "X-Id: 1", "-H", "X-Id: 2", "-H", "Content-Type: application/json",
                                 "--data-binary", "  {\"b\": [1.5, 2], \"a\": 18446744073709551615} "}),
            "ok 200");
  EXPECT_EQ(curl(port, "/hooks/x?y=1", {"-H", "Authorization: Bearer s3cr3t-bearer", "-H", "Cookie: sid=s3cr3t-cookie",
                                         "-H", "X-Api-Key: s3cr3t-key", "-H", "X-Hub-Signature-256: sha256=ab12",
                                         "--data-binary", "plain text"}),
            "ok 200");
  EXPECT_EQ(curl(port, "/hook", {"--data-binary", "1 2"}), "ok 200");
  EXPECT_EQ(curl(port, "/Hook", {"--data-binary", "x"}), "not spooled 404");
  EXPECT_EQ(curl(port, "/hook", {"-H", "Transfer-Encoding: gzip, Chunked", "--data-binary", "x"}),
            "chunked bodies are not accepted; send Content-Length 411");
  write_text(dir.path() / "big.bin", std::string(8388609, 'a'));
  EXPECT_EQ(curl(port, "/hook", {"--data-binary", "@" + (dir.path() / "big.bin").string()}),
            "body of 8388609 bytes is over the 8388608 byte limit 413");
  auto r = stop();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err,
            "sorbel-runner listen: http://127.0.0.1:" + std::to_string(port) + " -> spool.ndjson\n"
            "  Loopback only. Put a tunnel or a reverse proxy in front to take public traffic.\n"
            "  Read it with src.spool pointed at that file. Ctrl-C to stop.\n"
            "listen: request not taken (411): chunked bodies are not accepted; send Content-Length\n"
            "listen: request not taken (413): body of 8388609 bytes is over the 8388608 byte limit\n"
            "listen: 3 record(s) spooled to spool.ndjson\n");

  auto recs = records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["method"], "POST");
  EXPECT_EQ(recs[0]["path"], "/hook");
  EXPECT_EQ(recs[0]["headers"]["x-id"], "2");
  std::vector<std::string> keys;
  for (const auto& [k, v] : recs[0]["headers"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "user-agent", "accept", "x-id", "content-type",
                                            "content-length"}));
  EXPECT_EQ(recs[0]["json"].dump(), R"({"b":[1.5,2],"a":18446744073709551615})");
  EXPECT_FALSE(recs[0].contains("body"));
  EXPECT_EQ(recs[1]["path"], "/hooks/x?y=1");
  EXPECT_EQ(recs[1]["body"], "plain text");
  // Credentials a reader of the spool could replay are not written; a signature stays whole.
  EXPECT_EQ(recs[1]["headers"]["authorization"], "[redacted]");
  EXPECT_EQ(recs[1]["headers"]["cookie"], "[redacted]");
  EXPECT_EQ(recs[1]["headers"]["x-api-key"], "[redacted]");
  EXPECT_EQ(recs[1]["headers"]["x-hub-signature-256"], "sha256=ab12");
  EXPECT_EQ(read_text(dir.path() / "spool.ndjson").find("s3cr3t"), std::string::npos);
  EXPECT_EQ(recs[2]["body"], "1 2");  // two values are not one JSON body
}

// Raw requests: an empty connection, a body that ends early, a length that is not a number,
// and request heads past the limits, which are answered 400 instead of being buffered.
TEST_F(ListenCommand, RawRequestsAndHeadLimits) {
  write_text(dir.path() / "spool.ndjson", "{\"torn\":");
  start({});
  EXPECT_TRUE(loopback_raw_exchange(port, "").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  // Without a length there is no body: what follows the head is not read as one.
  EXPECT_TRUE(loopback_raw_exchange(port, "PUT /x HTTP/1.1\r\nX-Length: nope\r\n\r\nignored")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  // A length that is not a number leaves the request's framing unknown: refused, not guessed.
  EXPECT_EQ(loopback_raw_exchange(port, "PUT /x HTTP/1.1\r\nContent-Length: nope\r\n\r\nignored"),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 37\r\n"
            "Connection: close\r\n\r\nmalformed request: bad Content-Length");
  EXPECT_EQ(loopback_raw_exchange(port, "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 27\r\n"
            "Connection: close\r\n\r\nfailed to fill whole buffer");
  const std::string long_line = "GET /x HTTP/1.1\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n";
  EXPECT_NE(loopback_raw_exchange(port, long_line).find("400 Bad Request"), std::string::npos);
  std::string many = "GET /x HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  EXPECT_NE(loopback_raw_exchange(port, many + "\r\n").find("more than 100 header lines"), std::string::npos);
  EXPECT_TRUE(loopback_raw_exchange(port, "GET /x HTTP/1.1\r\n\xff\xfe\r\n\r\n").find("400 Bad Request") != std::string::npos);
  // A header value HTTP allows but the spool's JSON text cannot carry.
  EXPECT_TRUE(loopback_raw_exchange(port, "GET /x HTTP/1.1\r\nX-Bin: \xff\r\n\r\n")
                  .ends_with("\r\n\r\nstream did not contain valid UTF-8"));
  auto r = stop();
  EXPECT_NE(r.err.find("listen: request not taken (400): failed to fill whole buffer\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("listen: request not taken (400): the connection ended before the request head "
                       "did (no empty line after the headers)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("listen: 1 record(s) spooled to spool.ndjson\n"), std::string::npos) << r.err;

  // The torn line was ended first, so the record is a whole line of its own.
  auto lines = lines_of(read_text(dir.path() / "spool.ndjson"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"torn\":");
  auto put = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ(put["headers"]["x-length"], "nope");
  EXPECT_EQ(put["body"], "");
}

// --max-messages counts spooled records only; the listener ends by itself after the last one.
TEST_F(ListenCommand, MaxMessagesStopsTheListener) {
  start({"--max-messages", "2", "--path-filter", "/in"});
  EXPECT_EQ(curl(port, "/in", {"--data-binary", "{}"}), "ok 200");
  EXPECT_EQ(curl(port, "/out", {"--data-binary", "{}"}), "not spooled 404");
  EXPECT_EQ(curl(port, "/in", {"--data-binary", "[]"}), "ok 200");
  auto r = listener->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(r) << "listen did not stop after two records";
  EXPECT_EQ(r->code, 0);
  EXPECT_TRUE(r->err.ends_with("listen: 2 record(s) spooled to spool.ndjson\n")) << r->err;
  EXPECT_EQ(records().size(), 2u);
}

// A client that goes away in the middle of its request head sent no request: nothing is
// spooled, the listener says why, and it is not counted towards --max-messages, so the listener
// is still there for the whole request that follows.
TEST_F(ListenCommand, AHalfSentRequestIsDroppedAndNotCounted) {
  start({"--max-messages", "1"});
  for (const std::string& cut : {std::string("POST /hook HTTP/1.1\r\nContent-Type: application/json\r\n"
                                             "Content-Length: 8\r\n"),
                                 std::string("POST /hook HTTP/1.1\r\nContent-Le"), std::string("POST /ho"),
                                 std::string()}) {
    EXPECT_TRUE(loopback_raw_exchange(port, cut).starts_with("HTTP/1.1 400 Bad Request\r\n")) << cut;
  }
  EXPECT_EQ(records().size(), 0u);
  EXPECT_EQ(curl(port, "/hook", {"--data-binary", "{\"a\":1}"}), "ok 200");
  auto r = listener->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(r) << "listen did not stop after the one whole request";
  EXPECT_EQ(r->code, 0);
  std::size_t dropped = 0;
  for (const auto& line : lines_of(r->err))
    dropped += line == "listen: request not taken (400): the connection ended before the request head "
                       "did (no empty line after the headers)";
  EXPECT_EQ(dropped, 4u) << r->err;
  EXPECT_TRUE(r->err.ends_with("listen: 1 record(s) spooled to spool.ndjson\n")) << r->err;
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["json"]["a"], 1);
}

// A client that connects and sends nothing is given up after the read limit, so the single
// listener goes on to serve the next one.
TEST_F(ListenCommand, ASilentClientDoesNotHoldTheListener) {
  start({});
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(curl(port, "/after", {"--data-binary", "x"}), "ok 200");
  ::close(silent);
  auto r = stop();
  EXPECT_NE(r.err.find("listen: request not taken (400): "), std::string::npos) << r.err;
  ASSERT_EQ(records().size(), 1u);
}

// An IPv6 bind address is bound as such and named in brackets; only the literal 127.0.0.1 gets
// the loopback line.
TEST_F(ListenCommand, BindsAnIPv6Address) {
  start({"--bind", "::1"});
  std::vector<std::string> args{"-s", "-g", "-o", "-", "-w", " %{http_code}", "--max-time", "30", "--data-binary", "{}",
                                "http://[::1]:" + std::to_string(port) + "/v6"};
  EXPECT_EQ(run_program("/usr/bin/curl", args, fs::temp_directory_path()).out, "ok 200");
  auto r = stop();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "sorbel-runner listen: http://[::1]:" + std::to_string(port) + " -> spool.ndjson\n"
                   "  Read it with src.spool pointed at that file. Ctrl-C to stop.\n"
                   "listen: 1 record(s) spooled to spool.ndjson\n");
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["path"], "/v6");
}

TEST_F(ListenCommand, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "--port is required"},
      {{"--spool", ""}, "--port is required"},
      {{"--port", "0", "--spool", "s"}, "--port is required"},
      {{"--port", "8080"}, "--spool is required (the file src.spool will read)"},
      {{"--port", "70000"}, "--port wants a number, got 70000"},
      {{"--port", "80", "--spool", "s", "--max-messages", "x"}, "--max-messages wants a number, got x"},
      {{"--port", "80", "--verbose"}, "unknown flag --verbose"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "1", "--spool", "s", "--bind", "no.such.host.invalid"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"listen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_runner(args, dir.path());
    EXPECT_EQ(r.code, 2) << r.err;
    if (!c.err.empty()) EXPECT_EQ(r.err, "sorbel-runner listen: " + c.err + "\n");
    else EXPECT_TRUE(r.err.starts_with("sorbel-runner listen: bind no.such.host.invalid:1: ")) << r.err;
  }
  auto help = run_runner({"listen", "--bind", "-h"}, dir.path());
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("sorbel-runner listen --port N --spool FILE [flags]\n")) << help.out;
}

}  // namespace
}  // namespace sorbel::e2e
