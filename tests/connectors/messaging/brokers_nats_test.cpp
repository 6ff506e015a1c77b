// The NATS stages against a real nats-server (max_payload 4096): the subject each row goes to,
// the payload limit, the server list, the collection window and its ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "engine/connectors/messaging/nats_stages.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/plan/compilers/messaging_compiler.h"
#include "tests/connectors/messaging/brokers_nats_probe.h"
#include "tests/connectors/messaging/brokers_servers.h"
#include "tests/connectors/messaging/messaging_test_support.h"

namespace sorbel::messaging_testing {
namespace {

using brokers_testing::NatsFeeder;
using brokers_testing::NatsProbe;
using brokers_testing::shared_nats;

#define REQUIRE_NATS(server_var)                                  \
  std::string nats_why_;                                          \
  auto& server_var = shared_nats(&nats_why_);                     \
  ASSERT_TRUE(nats_why_.empty()) << nats_why_

std::string dead_nats_url(const std::string& userinfo = "") {
  return "nats://" + userinfo + "127.0.0.1:" + std::to_string(testing_peers::free_loopback_port());
}

Json nats_sink_settings(const std::string& urls, const std::string& suffix_column = "") {
  return Json{{"relation", "up"}, {"urls", urls}, {"subject", "orders"}, {"subject_suffix_column", suffix_column},
              {"batch_size", 2}};
}

struct SuffixCase {
  const char* name;
  const char* select;
  const char* subject;
};

TEST(BrokersNatsSink, EachRowGoesToItsSuffixedSubject) {
  REQUIRE_NATS(server);
  for (const SuffixCase& c : {
           SuffixCase{"text", "SELECT 'eu' AS region, 1 AS n", "orders.eu"},
           SuffixCase{"number", "SELECT 42 AS region", "orders.42"},
           SuffixCase{"null", "SELECT NULL AS region", "orders.null"},
           SuffixCase{"empty text", "SELECT '' AS region", "orders"},
           SuffixCase{"missing column", "SELECT 7 AS other", "orders"},
       }) {
    StageRun run;
    run.sql(std::string("CREATE TABLE up AS ") + c.select);
    NatsProbe probe(server.url());
    ASSERT_TRUE(probe.ok());
    auto r = run.call(kNatsSinkKind, nats_sink_settings(server.url(), "region"), "sink");
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(*r, with_rows_read_marker(1, "nats: published 1 message(s) to orders")) << c.name;
    auto got = probe.take(1);
    ASSERT_EQ(got.size(), 1u) << c.name;
    auto payload = run.rows(std::string("SELECT to_json(t)::VARCHAR AS j FROM (") + c.select + ") t");
    EXPECT_EQ(got[0], std::string(c.subject) + " " + payload[0]["j"].get<std::string>()) << c.name;
  }
}

TEST(BrokersNatsSink, ReachesTheSecondServerWhenTheFirstIsDown) {
  REQUIRE_NATS(server);
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT i AS id FROM range(5) t(i) ORDER BY i");
  NatsProbe probe(server.url());
  ASSERT_TRUE(probe.ok());
  auto r = run.call(kNatsSinkKind, nats_sink_settings(dead_nats_url() + "," + server.url()), "sink");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, with_rows_read_marker(5, "nats: published 5 message(s) to orders"));
  auto got = probe.take(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], R"(orders {"id":0})");
  EXPECT_EQ(got[4], R"(orders {"id":4})");
}

// Batches go out while the server is still proving the ones before: every row of many small
// batches arrives once, in order, and counts as delivered.
TEST(BrokersNatsSink, ManySmallBatchesArriveWholeAndInOrder) {
  REQUIRE_NATS(server);
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT i AS id FROM range(3001) t(i) ORDER BY i");
  NatsProbe probe(server.url());
  ASSERT_TRUE(probe.ok());
  auto r = run.call(kNatsSinkKind, nats_sink_settings(server.url()), "sink");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, with_rows_read_marker(3001, "nats: published 3001 message(s) to orders"));
  auto got = probe.take(3001);
  ASSERT_EQ(got.size(), 3001u);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], fmt::format(R"(orders {{"id":{}}})", i)) << i;
}

TEST(BrokersNatsSink, RefusesWhatCannotGoOut) {
  REQUIRE_NATS(server);
  StageRun run;
  // An empty upstream connects nowhere: the server list is unreachable and it still succeeds.
  run.sql("CREATE TABLE up AS SELECT 1 AS id WHERE false");
  auto empty = run.call(kNatsSinkKind, nats_sink_settings(dead_nats_url()), "sink");
  EXPECT_EQ(error_text(empty), "<ok: " + with_rows_read_marker(0, "nats: 0 rows to publish to orders") + ">");

  // The payload limit is the server's announced maximum, in the documented words.
  run.sql("CREATE OR REPLACE TABLE up AS SELECT repeat('x', 5000) AS big");
  auto big = run.call(kNatsSinkKind, nats_sink_settings(server.url()), "sink");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ErrorKind::Query);
  EXPECT_EQ(big.error().message(), "nats sink: publish: Payload size limit of 4096 exceeded by message size of 5010");

  // Stopped part-way (batches of 2): the error says how many rows the server already has.
  run.sql("CREATE OR REPLACE TABLE up AS SELECT i AS n, CASE WHEN i = 2 THEN repeat('x', 5000) END AS big "
          "FROM range(3) t(i) ORDER BY i");
  auto third = run.call(kNatsSinkKind, nats_sink_settings(server.url()), "sink");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "nats sink: publish: Payload size limit of 4096 exceeded by message size of "
                                     "5016 (2 row(s) were delivered before the failure)");

  // A suffix with white space would change the protocol line the server reads.
  run.sql("CREATE OR REPLACE TABLE up AS SELECT 'eu PUB x' AS region");
  auto spaced = run.call(kNatsSinkKind, nats_sink_settings(server.url(), "region"), "sink");
  ASSERT_FALSE(spaced);
  EXPECT_TRUE(spaced.error().message().starts_with("nats sink: publish: invalid subject")) << spaced.error().message();

  // No server reachable: the connect step's text, and never the URL's password.
  run.sql("CREATE OR REPLACE TABLE up AS SELECT 1 AS id");
  auto down = run.call(kNatsSinkKind, nats_sink_settings(dead_nats_url("ann:s3cret@")), "sink");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(down.error().message().starts_with("nats sink: connect: ")) << down.error().message();
  EXPECT_EQ(down.error().message().find("s3cret"), std::string::npos) << down.error().message();
}

// Stopped while it publishes: a stop, not a failure, and the stage's note says how many rows
// the server proved it has.
TEST(BrokersNatsSink, AStopSaysHowManyRowsTheServerHas) {
  REQUIRE_NATS(server);
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT i AS n FROM range(20000000) t(i)");
  Json settings = nats_sink_settings(server.url());
  settings["batch_size"] = 1000;
  // The stop comes while the sink reads or publishes its 20M rows, whichever it is at: the note
  // carries the count either way (0 included). No subscriber reads the flood beside it.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.ctx().cancel->store(true);
  });
  std::string note;
  auto r = run.call_noting_stop(kNatsSinkKind, settings, "sink", note);
  canceller.join();
  ASSERT_FALSE(r) << "published every row before the stop";
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << r.error().display();
  const std::string head = "what it wrote may be partial (";
  const std::string tail = " row(s) were delivered before the stop)";
  ASSERT_TRUE(note.starts_with(head) && note.ends_with(tail)) << note;
  const std::string count = note.substr(head.size(), note.size() - head.size() - tail.size());
  EXPECT_TRUE(!count.empty() && count.find_first_not_of("0123456789") == std::string::npos) << note;
}

// A row refused part-way through a batch: the rows before it went out and are proved, so they
// count as delivered and the server has exactly them, whatever the batch size.
TEST(BrokersNatsSink, TheRowsBeforeARefusedRowCountAsDelivered) {
  REQUIRE_NATS(server);
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT i AS n, CASE WHEN i = 3 THEN repeat('x', 5000) END AS big "
          "FROM range(6) t(i) ORDER BY i");
  for (int batch : {2, 500}) {
    NatsProbe probe(server.url());
    ASSERT_TRUE(probe.ok());
    Json settings = nats_sink_settings(server.url());
    settings["batch_size"] = batch;
    auto r = run.call(kNatsSinkKind, settings, "sink");
    ASSERT_FALSE(r) << batch;
    EXPECT_EQ(r.error().message(), "nats sink: publish: Payload size limit of 4096 exceeded by message size of "
                                   "5016 (3 row(s) were delivered before the failure)")
        << batch;
    // The server had the sink's rows before the run ended: a message published after it comes
    // right after them.
    probe.publish("orders.end", "end");
    auto got = probe.take(4);
    ASSERT_EQ(got.size(), 4u) << batch;
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(got[i], fmt::format(R"(orders {{"n":{},"big":null}})", i)) << batch;
    EXPECT_EQ(got[3], "orders.end end") << batch;
  }
}

Json nats_source_settings(const std::string& urls, const std::string& subject, std::uint64_t max_records,
                          std::uint64_t timeout_ms) {
  return Json{{"node_id", "got"}, {"urls", urls}, {"subject", subject}, {"max_records", max_records},
              {"timeout_ms", timeout_ms}};
}

TEST(BrokersNatsSource, StopsAtMaxRecordsWithTheDeliverySubject) {
  REQUIRE_NATS(server);
  StageRun run;
  NatsFeeder feeder(server.url(), "sensors.eu.7", std::string("t=\xff") + "1");
  const auto start = std::chrono::steady_clock::now();
  auto r = run.call(kNatsSourceKind, nats_source_settings(dead_nats_url() + "," + server.url(), "sensors.>", 3, 60000),
                    "got");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "nats: materialized 3 message(s) into got");
  // It returned on the third message, long before its one-minute window.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  EXPECT_EQ(run.rows("SELECT * FROM got LIMIT 1").dump(), "[{\"subject\":\"sensors.eu.7\",\"payload\":\"t=\xEF\xBF\xBD" "1\"}]");
  EXPECT_EQ(run.rows("SELECT count(*) AS n FROM got")[0]["n"], 3);
}

TEST(BrokersNatsSource, AnEmptyWindowFailsTheLanding) {
  REQUIRE_NATS(server);
  StageRun run;
  auto r = run.call(kNatsSourceKind, nats_source_settings(server.url(), "quiet.subject", 10, 0), "got");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(), "got: query returned 0 records and no schema is declared to type an empty result");
}

TEST(BrokersNatsSource, ASubjectWithWhiteSpaceIsRefused) {
  REQUIRE_NATS(server);
  StageRun run;
  // "SUB events grp 1" would quietly join the queue group "grp" and share the messages.
  auto r = run.call(kNatsSourceKind, nats_source_settings(server.url(), "events grp", 10, 1000), "got");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "nats source: subscribe: invalid subject \"events grp\": a subject may not contain white space");
}

TEST(BrokersNatsSource, ACancelEndsTheWaitEarly) {
  REQUIRE_NATS(server);
  StageRun run;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.ctx().cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = run.call(kNatsSourceKind, nats_source_settings(server.url(), "quiet.subject", 10, 120000), "got");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// The connection never reconnects: a server that goes away ends the window early, and the
// summary says so (with messages) or the stage fails (without).
TEST(BrokersNatsSource, ALostConnectionEndsTheWindowAndIsReported) {
  for (const bool fed : {true, false}) {
    SCOPED_TRACE(fed);
    brokers_testing::NatsServer own;
    ASSERT_EQ(own.start(), "");
    std::optional<NatsFeeder> feeder;
    if (fed) feeder.emplace(own.url(), "lost.events", "hello");
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      own.stop();
    });
    StageRun run;
    auto r = run.call(kNatsSourceKind, nats_source_settings(own.url(), "lost.events", 1000000, 60000), "got");
    stopper.join();
    feeder.reset();
    const std::string text = error_text(r);
    if (fed) {
      EXPECT_TRUE(text.starts_with("<ok: nats: materialized ")) << text;
      EXPECT_NE(text.find(" ms into the 60000 ms window: messages sent after that were not collected)"),
                std::string::npos)
          << text;
    } else {
      EXPECT_TRUE(text.starts_with("query: nats source: subscribe: the connection to the server was lost ")) << text;
      EXPECT_TRUE(text.ends_with(" ms into the 60000 ms window, before any message arrived")) << text;
    }
  }
}

}  // namespace
}  // namespace sorbel::messaging_testing
