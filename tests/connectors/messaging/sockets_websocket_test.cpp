// The WebSocket sink and source against a Beast server of the test's own, and the opening
// request the stages build.

#include "engine/base/url/userinfo.h"
#include "engine/connectors/messaging/websocket/handshake.h"
#include "engine/connectors/messaging/websocket/stages.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tests/connectors/messaging/messaging_test_support.h"
#include "tests/connectors/messaging/sockets_ws_peer.h"
#include "engine/base/process/child_process.h"
#include "tests/support/scoped_env.h"

namespace sorbel::messaging_testing {
namespace {

using ws_testing::WsPeerSide;
using ws_testing::WsTestServer;

// The relation is fixed to `up`, so a test that reads another table overwrites
// `settings["relation"]` and passes the same name to `run.call`. A null `message_column` sends
// each whole row as a JSON object, and `headers` is an array of [name, value] pairs.
Json ws_sink_settings(const std::string& url, Json message_column = nullptr, Json headers = Json::array()) {
  return Json{{"relation", "up"}, {"url", url}, {"headers", std::move(headers)}, {"message_column", message_column}};
}

// Reading stops at `max_messages` or after `timeout_ms`, whichever comes first. The rows land in a
// table named after the node, which is why the tests query `feed`. A null `subscribe` means that
// no opening message is configured.
Json ws_source_settings(const std::string& url, std::uint64_t max_messages, std::uint64_t timeout_ms,
                        Json subscribe = nullptr) {
  return Json{{"node_id", "feed"},       {"url", url},
              {"headers", Json::array()}, {"subscribe", std::move(subscribe)},
              {"max_messages", max_messages}, {"timeout_ms", timeout_ms}};
}

// What a recording server saw: the data messages in order, and whether the client closed.
struct WsRecording {
  std::vector<std::string> messages;
  bool client_closed = false;
};

// The script runs on the server's thread and holds `out` by reference, so the recording must
// outlive the server. The tests declare the WsRecording before the WsTestServer: locals are
// destroyed in reverse order, and the server's destructor joins its thread first.
ws_testing::WsScript ws_record_into(WsRecording& out) {
  return [&out](WsPeerSide& side) {
    while (auto m = side.read()) out.messages.push_back(*m);
    // `read()` returns nothing both for a Close frame and for a failed connection, so this flag is
    // the only thing that tells them apart.
    out.client_closed = side.client_closed;
  };
}

TEST(WebSocketHandshake, SchemeAndUrlChecks) {
  // An empty `error` means that the URL must be accepted.
  struct Case {
    std::string_view name, url, error;
  };
  const Case cases[] = {
      {"upper_case_scheme", "WSS://example.com/feed", ""},
      {"mixed_case_scheme", "Ws://example.com", ""},
      {"http", "http://example.com/", "websocket url must start with ws:// or wss:// (got 'http://example.com/')"},
      {"no_scheme_separator", "ws", "bad websocket url ws: relative URL without a base"},
      {"empty_host", "ws:///path", "bad websocket url ws:///path: empty host"},
      {"only_user_info", "ws://user:pw@/x", "bad websocket url ws:///x: empty host"},
      {"bad_port", "ws://h:99999/", "bad websocket url ws://h:99999/: invalid port number"},
      {"password_not_quoted", "ftp://bob:s3cret@h/", "websocket url must start with ws:// or wss:// (got 'ftp://h/')"},
  };
  for (const Case& c : cases) {
    auto h = websocket_handshake_request(c.url, {});
    if (c.error.empty()) {
      EXPECT_TRUE(h) << c.name << ": " << h.error();
    } else {
      // This has to be an ASSERT, since the next line reads the error, which exists only when the
      // call failed.
      ASSERT_FALSE(h) << c.name;
      EXPECT_EQ(h.error(), c.error) << c.name;
    }
  }
}

TEST(WebSocketHandshake, RequestFieldsPortsAndConfiguredHeaders) {
  // One URL covers several rules. The user info and the `#frag` part are left out of the request,
  // the host is lower-cased, the missing port becomes 80 for ws, and path and query together form
  // the target.
  auto plain = websocket_handshake_request("ws://u:p@Example.com/a/b?x=1#frag", {});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->port, 80);
  EXPECT_EQ(plain->host, "example.com");
  EXPECT_EQ(plain->target, "/a/b?x=1");
  std::vector<std::string> names;
  for (const auto& f : plain->fields) names.push_back(f.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                             "Sec-WebSocket-Key"}));
  // The generated field is named `Host`, so this lookup also shows that `field` ignores case.
  EXPECT_EQ(plain->field("host"), "example.com");
  EXPECT_EQ(plain->field("sec-websocket-key").size(), 24u);  // 16 bytes in base64

  // Of the four configured headers two survive. `HOST` takes over the generated Host field despite
  // its case. `Bad Name` is dropped because a space cannot stand in a field name, and the first
  // X-Token because its line break would start a second header line. Five generated fields plus
  // the remaining X-Token make six.
  auto tls = websocket_handshake_request("wss://[::1]:8443", {{"HOST", "feed.example"},
                                                              {"Bad Name", "x"},
                                                              {"X-Token", "a\r\nInjected: 1"},
                                                              {"X-Token", "t1"}});
  ASSERT_TRUE(tls);
  EXPECT_TRUE(tls->tls);
  EXPECT_EQ(tls->port, 8443);
  EXPECT_EQ(tls->host, "::1");
  EXPECT_EQ(tls->target, "/");
  EXPECT_EQ(tls->field("Host"), "feed.example");
  // `field` gives an empty string for a name that is not present.
  EXPECT_EQ(tls->field("Bad Name"), "");
  EXPECT_EQ(tls->field("X-Token"), "t1");
  EXPECT_EQ(tls->fields.size(), 6u);  // Host replaced in place of the generated one, X-Token added
  // The password itself contains an `@`, so the user info ends at the last `@` before the path.
  // The `@` in the query stays.
  EXPECT_EQ(url_for_display("wss://bob:p@ss@h:1/x?y=@"), "wss://h:1/x?y=@");
}

TEST(WebSocketSink, SendsEachRowAsJsonThenCloses) {
  WsRecording seen;
  WsTestServer server(ws_record_into(seen));
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT * FROM (VALUES (1, 'a'), (2, 'b')) t(id, name) ORDER BY id;");
  Json headers = Json::array({Json::array({"X-Feed", "orders"})});
  auto r = run.call("run_websocket_sink", ws_sink_settings(server.url("/in?k=1"), nullptr, headers), "up");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "websocket: sent 2 message(s) to " + server.url("/in?k=1"));
  // The sink can return while the server's thread is still recording. `seen`, `target` and
  // `fields` are plain data without a lock, so they are read only after the atomic done flag is
  // set.
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(seen.messages, (std::vector<std::string>{R"({"id":1,"name":"a"})", R"({"id":2,"name":"b"})"}));
  EXPECT_TRUE(seen.client_closed);
  EXPECT_EQ(server.target, "/in?k=1");
  bool feed_header = false;
  for (const auto& [n, v] : server.fields) feed_header |= (n == "X-Feed" && v == "orders");
  EXPECT_TRUE(feed_header);
}

TEST(WebSocketSink, MessageColumnValuesAndAnEmptyUpstream) {
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT * FROM (VALUES (1, 'a', 5), (2, NULL, NULL)) t(id, s, n) ORDER BY id;");
  struct Case {
    std::string_view name;
    std::string column;
    std::vector<std::string> frames;
  };
  // A text value goes out bare, as a and not as "a" in quotes, and a NULL goes out as the text
  // null. A column that does not exist is no error: the call succeeds with 0 messages.
  const Case cases[] = {
      {"text_bare", "s", {"a", "null"}},
      {"number", "n", {"5", "null"}},
      {"column_not_there", "missing", {}},
  };
  // Each case needs its own server, because a WsTestServer accepts a single connection.
  for (const Case& c : cases) {
    WsRecording seen;
    WsTestServer server(ws_record_into(seen));
    auto r = run.call("run_websocket_sink", ws_sink_settings(server.url(), c.column), "up");
    ASSERT_TRUE(r) << c.name << ": " << error_text(r);
    EXPECT_EQ(*r, fmt::format("websocket: sent {} message(s) to {}", c.frames.size(), server.url())) << c.name;
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(seen.messages, c.frames) << c.name;
  }
  // No rows: the connection is still opened and closed.
  run.sql("CREATE TABLE empty_up AS SELECT 1 AS id WHERE false;");
  WsRecording seen;
  WsTestServer server(ws_record_into(seen));
  Json settings = ws_sink_settings(server.url());
  settings["relation"] = "empty_up";
  auto r = run.call("run_websocket_sink", settings, "empty_up");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "websocket: sent 0 message(s) to " + server.url());
  ASSERT_TRUE(server.wait_done());
  // `connected()` shows only that the TCP connection was accepted. The flag on the next line shows
  // that the WebSocket handshake succeeded as well and that a Close frame arrived.
  EXPECT_TRUE(server.connected());
  EXPECT_TRUE(seen.client_closed);
}

TEST(WebSocketSink, ConnectFailuresQuoteTheUrlWithoutItsPassword) {
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 1 AS id;");
  // The expected text depends on nothing listening on this port when the sink connects.
  const int port = testing_peers::free_loopback_port();
  const std::string url = "ws://bob:s3cret@127.0.0.1:" + std::to_string(port) + "/";
  auto r = run.call("run_websocket_sink", ws_sink_settings(url), "up");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(), "connect ws://127.0.0.1:" + std::to_string(port) + "/: Connection refused");

  auto scheme = run.call("run_websocket_sink", ws_sink_settings("https://bob:s3cret@h/"), "up");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(), "websocket url must start with ws:// or wss:// (got 'https://h/')");

  // The flag stays set for the rest of this run, so this step comes last. The URL that gave a
  // Query error above now gives Cancelled.
  run.ctx().cancel->store(true);
  auto cancelled = run.call("run_websocket_sink", ws_sink_settings(url), "up");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
}

// A certificate for the name localhost, made for the test, trusted through SORBEL_CA_CERT.
struct WsTestCertificate {
  ScratchDir dir;
  std::string cert, key;
  // On failure `cert` and `key` stay empty, and the test must check for that: a WsTestServer given
  // an empty certificate would serve plain ws instead of TLS.
  WsTestCertificate() {
    ChildSpec spec;
    spec.program = "openssl";
    // The certificate is self-signed, so the same file can serve as the trusted CA. `-nodes`
    // leaves the key without a passphrase, so the server can load it unattended. The only
    // alternative name is localhost, which the host name case below relies on.
    spec.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", (dir.path() / "key.pem").string(), "-out", (dir.path() / "cert.pem").string(),
                 "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"};
    auto r = run_child(spec);
    if (!r || !r->succeeded()) return;
    cert = read_file(dir.path() / "cert.pem");
    key = read_file(dir.path() / "key.pem");
  }
};

TEST(WebSocketSink, WssVerifiesTheCertificateAndTheHostName) {
  WsTestCertificate made;
  ASSERT_FALSE(made.cert.empty()) << "openssl could not make a certificate";
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 1 AS id;");
  {
    testing_util::ScopedEnv ca("SORBEL_CA_CERT", (made.dir.path() / "cert.pem").string());
    WsRecording seen;
    WsTestServer server(ws_record_into(seen), made.cert, made.key);
    const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/secure";
    auto r = run.call("run_websocket_sink", ws_sink_settings(url), "up");
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, "websocket: sent 1 message(s) to " + url);
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(seen.messages, std::vector<std::string>{R"({"id":1})"});
  }
  struct Case {
    std::string_view name;
    std::string host;
    bool trusted;
  };
  // Each case takes away one condition: the first trusts the certificate but connects by a name it
  // does not carry, the second uses the right name without the CA setting.
  for (const Case& c : {Case{"another_name", "127.0.0.1", true}, Case{"untrusted", "localhost", false}}) {
    // The optional lets one iteration set the variable and the other leave it alone, with the
    // setting limited to its own iteration.
    std::optional<testing_util::ScopedEnv> ca;
    if (c.trusted) ca.emplace("SORBEL_CA_CERT", (made.dir.path() / "cert.pem").string());
    WsRecording seen;
    WsTestServer server(ws_record_into(seen), made.cert, made.key);
    const std::string url = "wss://" + c.host + ":" + std::to_string(server.port()) + "/";
    auto r = run.call("run_websocket_sink", ws_sink_settings(url), "up");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("connect " + url + ": ")) << r.error().message();
    EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << r.error().message();
    // The TLS handshake fails, so the server never gets as far as running the script.
    EXPECT_TRUE(seen.messages.empty()) << c.name;
  }
}

TEST(WebSocketSink, APeerThatLeavesAfterTheLastFrameIsFineOneThatLeavesEarlyIsNot) {
  StageRun run;
  run.sql("CREATE TABLE two AS SELECT * FROM range(2) t(i);");
  run.sql("CREATE TABLE many AS SELECT * FROM range(50000) t(i);");
  // Builds a script that reads up to `frames` messages and then drops the connection without a
  // Close frame. The count is tested before `read()`, so with 2 it never waits for a third message
  // or for the client's Close.
  const auto read_then_drop = [](std::size_t frames) {
    return [frames](WsPeerSide& side) {
      for (std::size_t i = 0; i < frames && side.read(); ++i) {
      }
      side.drop();
    };
  };
  {
    WsTestServer server(read_then_drop(2));
    Json settings = ws_sink_settings(server.url());
    settings["relation"] = "two";
    auto r = run.call("run_websocket_sink", settings, "two");
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, "websocket: sent 2 message(s) to " + server.url());
  }
  {
    // The peer leaves after 1 of 50000 rows. The large table matters: a few small frames could all
    // fit into the socket buffers and be written without an error before the drop is noticed.
    WsTestServer server(read_then_drop(1));
    Json settings = ws_sink_settings(server.url());
    settings["relation"] = "many";
    auto r = run.call("run_websocket_sink", settings, "many");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Query);
    EXPECT_TRUE(r.error().message().starts_with("send: ")) << r.error().message();
  }
}

TEST(WebSocketSource, MessagesBecomeRows) {
  WsTestServer server([](WsPeerSide& side) {
    side.send_text(R"([{"a":1},{"a":2},{"a":3}])");
    side.read();  // until the client closes
  });
  StageRun run;
  // The limit counts messages while the result text counts rows: one message holding an array of
  // three objects reaches the limit of 1 and is reported as 3.
  auto r = run.call("run_websocket_source", ws_source_settings(server.url(), 1, 10000), "feed");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "websocket: received 3 message(s) from " + server.url() + " -> feed");
  EXPECT_EQ(run.rows("SELECT a FROM feed ORDER BY a"), Json::parse(R"([{"a":1},{"a":2},{"a":3}])"));
}

TEST(WebSocketSource, ShapesOfMessagesPingsAndTheServersClose) {
  WsRecording subscribed;
  WsTestServer server([&subscribed](WsPeerSide& side) {
    // Waiting for the subscription first means that nothing is sent to a client that has not
    // subscribed.
    if (auto first = side.read()) subscribed.messages.push_back(*first);
    side.send_text("[]");  // no row, and it does not count
    side.ping();
    side.send_text("plain words");
    side.send_text(R"("quoted")");
    // Each array element becomes a row: the bare 1 goes under `value`, the object under its own
    // key.
    side.send_text(R"([1, {"b": 2}])");
    side.send_binary(std::string("ab\xff", 3));
    // The server's Close ends the reading as a success, well before 100 messages or 20 seconds.
    side.close();
  });
  StageRun run;
  auto r = run.call("run_websocket_source", ws_source_settings(server.url(), 100, 20000, "SUB orders"), "feed");
  ASSERT_TRUE(r) << error_text(r);
  // The five are one row each from the plain text, the quoted string and the binary message, and
  // two from the mixed array. The ping and the empty array add none.
  EXPECT_EQ(*r, "websocket: received 5 message(s) from " + server.url() + " -> feed");
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(subscribed.messages, std::vector<std::string>{"SUB orders"});
  // The landed table has the columns of all rows together, with null where a row lacks one. Text
  // that is not JSON, and a JSON string with its quotes, go under `message`, and the invalid byte
  // 0xff becomes U+FFFD.
  EXPECT_EQ(run.rows("SELECT message, \"value\", b FROM feed"), Json::parse(R"([
      {"message":"plain words","value":null,"b":null},
      {"message":"\"quoted\"","value":null,"b":null},
      {"message":null,"value":1,"b":null},
      {"message":null,"value":null,"b":2},
      {"message":"ab\ufffd","value":null,"b":null}])"));
}

TEST(WebSocketSource, DroppedConnectionFailsWhileEmptyWindowsFailInTheLanding) {
  {
    WsTestServer server([](WsPeerSide& side) {
      side.send_text(R"({"a":1})");
      side.drop();
    });
    StageRun run;
    auto r = run.call("run_websocket_source", ws_source_settings(server.url(), 5, 10000), "feed");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Query);
    EXPECT_TRUE(r.error().message().starts_with("recv: ")) << r.error().message();
    // The row that did arrive is discarded with the failed call. The query then fails for want of
    // a table, so the helper does not return an array.
    EXPECT_FALSE(run.rows("SELECT 1 FROM feed").is_array());  // nothing was landed
  }
  const std::string empty_error = "feed: query returned 0 records and no schema is declared to type an empty result";
  {
    WsTestServer server([](WsPeerSide& side) { side.close(); });
    StageRun run;
    auto r = run.call("run_websocket_source", ws_source_settings(server.url(), 5, 10000), "feed");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), empty_error);
  }
  {
    WsTestServer server([](WsPeerSide& side) {
      side.send_text(R"({"late":true})");
      side.read();
    });
    StageRun run;
    // With a window of 0 ms the source takes no message, even though the server sends one, and
    // ends in the same landing error as a connection closed at once.
    auto r = run.call("run_websocket_source", ws_source_settings(server.url(), 5, 0), "feed");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), empty_error);
  }
}

TEST(WebSocketSource, TheWindowEndsAWaitAndTheConnectionIsStillClosedCleanly) {
  WsRecording seen;
  WsTestServer server([&seen](WsPeerSide& side) {
    side.send_text(R"({"a":1})");
    while (side.read()) {
    }
    seen.client_closed = side.client_closed;
  });
  StageRun run;
  // One message arrives out of a limit of 5, so it is the 400 ms window that ends the wait. Having
  // too few messages is not an error.
  auto r = run.call("run_websocket_source", ws_source_settings(server.url(), 5, 400), "feed");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "websocket: received 1 message(s) from " + server.url() + " -> feed");
  ASSERT_TRUE(server.wait_done());
  EXPECT_TRUE(seen.client_closed);  // a Close frame, not a dropped connection
}

TEST(WebSocketSource, AStopEndsTheWaitForMessages) {
  WsTestServer server([](WsPeerSide& side) { side.read(); });  // silent until the client goes
  StageRun run;
  // The flag is set from a second thread because `run.call` blocks this one. The delay gives the
  // source time to connect and start waiting.
  std::thread stopper([&run] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.ctx().cancel->store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = run.call("run_websocket_source", ws_source_settings(server.url(), 5, 60000), "feed");
  // The join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  // Far less than the 60 s window: the wait watched the flag.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace sorbel::messaging_testing
