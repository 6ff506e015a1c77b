// The Redis stages against a private redis-server (tests/connectors/services/
// store_test_support.h), inspected with redis-cli; a scripted peer speaking the Redis protocol
// stands in only where a real server cannot be made to answer on cue (a SCAN that returns a key
// twice, a server that never answers).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/connectors/services/redis/client.h"
#include "engine/connectors/services/redis/stages.h"
#include "engine/exec/duckdb/row_texts.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "tests/connectors/services/services_test_support.h"
#include "tests/connectors/services/store_test_support.h"
#include "tests/support/exact_values.h"

namespace sorbel {
namespace {

using services_testing::error_text;
using services_testing::StageRun;
using store_testing::kRedisTestPassword;
using store_testing::kRedisTestUser;
using store_testing::RedisServer;
using store_testing::resp_bulk;
using store_testing::resp_scan_reply;
using store_testing::ScriptedRedisPeer;

RedisServer& redis_server() {
  std::string why;
  RedisServer* server = store_testing::shared_redis(&why);
  if (server == nullptr) ADD_FAILURE() << "redis-server: " << why;
  return *server;
}

std::string limited_user_url(const RedisServer& server, int database) {
  return "redis://" + std::string(kRedisTestUser) + ":" + kRedisTestPassword + "@127.0.0.1:" +
         std::to_string(server.port()) + "/" + std::to_string(database);
}

// The connection of a stage, counting the batches it sends, and raising a cancel flag after a
// given number of them (a run cancelled while a stage works).
class CountingLink final : public RedisLink {
 public:
  explicit CountingLink(std::unique_ptr<RedisLink> inner) : inner_(std::move(inner)) {}
  std::expected<void, std::string> send(const RedisBatch& batch) override {
    batch_sizes.push_back(batch.count);
    auto sent = inner_->send(batch);
    if (cancel_after != 0 && batch_sizes.size() == cancel_after) cancel.store(true);
    return sent;
  }
  std::expected<RedisExchangeResult, std::string> receive(std::size_t count, bool keep_replies) override {
    return inner_->receive(count, keep_replies);
  }
  std::vector<std::size_t> batch_sizes;
  std::size_t cancel_after = 0;
  std::atomic<bool> cancel{false};

 private:
  std::unique_ptr<RedisLink> inner_;
};

std::unique_ptr<CountingLink> counting_link(const std::string& url) {
  auto link = open_redis_link(url, RedisTimeouts{});
  if (!link) {
    ADD_FAILURE() << link.error().text;
    return nullptr;
  }
  return std::make_unique<CountingLink>(std::move(*link));
}

DuckdbRowTexts numbered_rows(std::size_t count, std::string_view prefix) {
  std::vector<JsonValue> rows;
  for (std::size_t i = 0; i < count; ++i)
    rows.emplace_back(Json{{"id", std::string(prefix) + std::to_string(i)}, {"n", i}});
  return row_texts_of(rows, "id");
}

TEST(RedisUrl, ReadsAddressesAndRefusesWhatItCannotServe) {
  struct Case {
    std::string_view name, url;
    RedisAddress expected;  // host empty: refused
    std::string_view refusal_part = {};
  };
  const Case cases[] = {
      {"host alone", "redis://cache.internal", {"cache.internal", 6379, 0, "", std::nullopt}},
      {"port and database", "redis://127.0.0.1:6380/3", {"127.0.0.1", 6380, 3, "", std::nullopt}},
      {"scheme in capitals, empty path", "REDIS://h:1/", {"h", 1, 0, "", std::nullopt}},
      {"password alone", "redis://:pw@h", {"h", 6379, 0, "", std::string("pw")}},
      {"user and encoded password", "redis://app:p%40ss%3Aw%2F@h:7000/2", {"h", 7000, 2, "app", std::string("p@ss:w/")}},
      {"ipv6", "redis://[::1]:6390/1", {"::1", 6390, 1, "", std::nullopt}},
      {"tls", "rediss://:pw@h:6380", {}, "rediss:// (Redis over TLS) is not supported"},
      {"other scheme", "http://h:6379", {}, "is not a Redis address"},
      {"no scheme", "user:secret@h:6379", {}, "must begin with redis://"},
      {"no host", "redis://:secret@:6379", {}, "no host"},
      {"port 0", "redis://h:0", {}, "port"},
      {"port too large", "redis://:secret@h:65536", {}, "port"},
      {"port not a number", "redis://h:abc", {}, "port"},
      {"database not a number", "redis://h/zero", {}, "database"},
      {"query", "redis://h/0?timeout=5", {}, "query"},
      {"user without password", "redis://app@h", {}, "no password"},
      {"malformed escape", "redis://app:se%zzcret@h", {}, "%-escape"},
      {"bare ipv6", "redis://::1:6379", {}, "brackets"},
  };
  for (const Case& c : cases) {
    auto address = parse_redis_url(c.url);
    if (c.expected.host.empty()) {
      ASSERT_FALSE(address) << c.name;
      EXPECT_NE(address.error().find(c.refusal_part), std::string::npos) << c.name << ": " << address.error();
      EXPECT_EQ(address.error().find("secret"), std::string::npos) << c.name << ": " << address.error();
    } else {
      ASSERT_TRUE(address) << c.name << ": " << address.error();
      EXPECT_EQ(*address, c.expected) << c.name;
    }
  }
}

TEST(RedisSink, WritesRowsInPipelinedBatchesOfTheBatchSize) {
  RedisServer& server = redis_server();
  server.flush();
  auto link = counting_link(server.url(1));
  ASSERT_TRUE(link);
  RedisSinkSettings settings;
  settings.key_column = "id";
  settings.batch_size = 1000;
  auto written = redis_set_rows(settings, numbered_rows(2500, "k"), *link, nullptr);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, 2500u);
  EXPECT_EQ(link->batch_sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(server.cli({"DBSIZE"}, 1), "2500");
  EXPECT_EQ(server.cli({"GET", "k2499"}, 1), R"({"id":"k2499","n":2499})");
  EXPECT_EQ(server.cli({"TTL", "k7"}, 1), "-1");
}

TEST(RedisSink, CancelBetweenBatchesKeepsTheFirstBatch) {
  RedisServer& server = redis_server();
  server.flush();
  auto link = counting_link(server.url(2));
  ASSERT_TRUE(link);
  link->cancel_after = 1;
  RedisSinkSettings settings;
  settings.key_column = "id";
  settings.batch_size = 1000;
  auto written = redis_set_rows(settings, numbered_rows(2500, "c"), *link, &link->cancel);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(link->batch_sizes, (std::vector<std::size_t>{1000}));
  EXPECT_EQ(server.cli({"DBSIZE"}, 2), "1000");
}

// A stop of the stage once some keys are written: its note says how many the server confirmed,
// which are exactly the keys it holds.
TEST(RedisSink, AStopOfTheStageSaysHowManyKeysAreWritten) {
  RedisServer& server = redis_server();
  server.flush();
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 'k' || i AS id FROM range(300000) t(i)");
  const Json settings{{"relation", "up"}, {"url", server.url(7)}, {"key_column", "id"}, {"batch_size", 1}};
  std::thread canceller([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::atoi(server.cli({"DBSIZE"}, 7).c_str()) < 5 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    run.ctx().cancel->store(true);
  });
  std::string note;
  auto r = run.call_noting_stop("run_redis_sink", settings, "sink", note);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  const int held = std::atoi(server.cli({"DBSIZE"}, 7).c_str());
  EXPECT_GE(held, 5);
  EXPECT_LT(held, 300000);
  EXPECT_EQ(note, "what it wrote may be partial (" + std::to_string(held) + " row(s) were delivered before the stop)");
}

// The stage as the run loop calls it: keys and values from a real upstream relation.
TEST(RedisSink, StageTurnsRowsIntoKeysAndValues) {
  RedisServer& server = redis_server();
  server.flush();
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT * FROM (VALUES (42, 'ann', 1.5), (NULL, 'bob', 2.0), (7, NULL, 3.0)) "
          "t(id, name, score)");
  Json settings{{"relation", "up"}, {"url", server.url(3)}, {"key_column", "id"}, {"value_column", ""},
                {"ttl_seconds", 0},  {"batch_size", 2}};
  ASSERT_EQ(error_text(run.call("run_redis_sink", settings, "sink")), "<ok: " + with_rows_read_marker(3, "redis: SET 3 key(s)") + ">");
  // A number key is its digits, a null key the text null; the value is the row in column order.
  EXPECT_EQ(server.cli({"GET", "42"}, 3), R"({"id":42,"name":"ann","score":1.5})");
  EXPECT_EQ(server.cli({"GET", "null"}, 3), R"({"id":null,"name":"bob","score":2.0})");

  // A value column: a string as its text, null as "null"; a value column the rows lack stores
  // the empty text. An expiry sends SETEX.
  server.flush();
  settings["value_column"] = "name";
  settings["ttl_seconds"] = 60;
  ASSERT_EQ(error_text(run.call("run_redis_sink", settings, "sink")), "<ok: " + with_rows_read_marker(3, "redis: SET 3 key(s)") + ">");
  EXPECT_EQ(server.cli({"GET", "42"}, 3), "ann");
  EXPECT_EQ(server.cli({"GET", "7"}, 3), "null");
  const int ttl = std::atoi(server.cli({"TTL", "42"}, 3).c_str());
  EXPECT_GT(ttl, 50);
  EXPECT_LE(ttl, 60);
  settings["value_column"] = "nowhere";
  ASSERT_EQ(error_text(run.call("run_redis_sink", settings, "sink")), "<ok: " + with_rows_read_marker(3, "redis: SET 3 key(s)") + ">");
  EXPECT_EQ(server.cli({"STRLEN", "42"}, 3), "0");

  settings["key_column"] = "missing";
  EXPECT_EQ(error_text(run.call("run_redis_sink", settings, "sink")), "query: redis: keyColumn 'missing' not in row");
}

// Keys, values and value columns keep every digit: two keys that differ past a double's digits
// stay two keys, a row's value reads back (redis-cli) as DuckDB's own to_json of it, a DECIMAL
// value column is its digits; a NaN refuses its row.
TEST(RedisSink, KeysAndValuesKeepEveryDigit) {
  RedisServer& server = redis_server();
  server.flush();
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 170141183460469231731687303715884105727::HUGEINT - i AS account, "
          "12345678901234567.89::DECIMAL(38,2) + i AS amount FROM range(2) t(i) ORDER BY i");
  Json settings{{"relation", "up"}, {"url", server.url(4)}, {"key_column", "account"}, {"value_column", ""},
                {"ttl_seconds", 0},  {"batch_size", 10}};
  ASSERT_EQ(error_text(run.call("run_redis_sink", settings, "sink")),
            "<ok: " + with_rows_read_marker(2, "redis: SET 2 key(s)") + ">");
  EXPECT_EQ(server.cli({"DBSIZE"}, 4), "2");
  EXPECT_EQ(server.cli({"GET", "170141183460469231731687303715884105726"}, 4),
            R"({"account":170141183460469231731687303715884105726,"amount":12345678901234568.89})");
  settings["value_column"] = "amount";
  ASSERT_EQ(error_text(run.call("run_redis_sink", settings, "sink")),
            "<ok: " + with_rows_read_marker(2, "redis: SET 2 key(s)") + ">");
  EXPECT_EQ(server.cli({"GET", "170141183460469231731687303715884105727"}, 4), "12345678901234567.89");

  server.flush();
  run.sql("CREATE OR REPLACE TABLE up AS SELECT 'one' AS k, " + std::string(testing_support::kExactValuesSelect).substr(7));
  settings["key_column"] = "k";
  settings["value_column"] = "";
  ASSERT_EQ(error_text(run.call("run_redis_sink", settings, "sink")),
            "<ok: " + with_rows_read_marker(1, "redis: SET 1 key(s)") + ">");
  const Json reference = run.rows(testing_support::duckdb_to_json_sql("SELECT * FROM up"));
  ASSERT_TRUE(reference.is_array() && reference.size() == 1) << reference.dump();
  EXPECT_EQ(testing_support::differences_from_duckdb_json(server.cli({"GET", "one"}, 4),
                                                          reference[0]["j"].get<std::string>()),
            "");

  run.sql("CREATE OR REPLACE TABLE up AS SELECT 'two' AS k, 'inf'::DOUBLE AS ratio");
  const std::string refused = error_text(run.call("run_redis_sink", settings, "sink"));
  EXPECT_NE(refused.find("non-finite number"), std::string::npos) << refused;
  EXPECT_NE(refused.find("(column ratio, row 1)"), std::string::npos) << refused;
  EXPECT_EQ(server.cli({"EXISTS", "two"}, 4), "0");
}

TEST(RedisSink, EmptyUpstreamOpensNoConnection) {
  StageRun run;
  run.sql("CREATE TABLE up (id INTEGER)");
  // Nothing listens there: a connection attempt would fail the stage.
  const std::string url = "redis://127.0.0.1:" + std::to_string(testing_peers::free_loopback_port());
  EXPECT_EQ(error_text(run.call("run_redis_sink", Json{{"relation", "up"}, {"url", url}, {"key_column", "id"}}, "s")),
            "<ok: " + with_rows_read_marker(0, "redis: 0 rows to SET (from up)") + ">");
}

// An error reply fails its batch: the batches before it stay written, its own other commands
// were applied, the batch already sent after it is confirmed and nothing more is sent; the
// password of the address appears nowhere.
TEST(RedisSink, ErrorReplyFailsItsBatch) {
  RedisServer& server = redis_server();
  server.flush();
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT * FROM (VALUES ('ok:1'), ('ok:2'), ('ok:3'), ('other:4'), ('ok:5')) t(k)");
  const Json settings{
      {"relation", "up"}, {"url", limited_user_url(server, 4)}, {"key_column", "k"}, {"batch_size", 2}};
  const std::string error = error_text(run.call("run_redis_sink", settings, "sink"));
  EXPECT_EQ(error.rfind("query: redis: SET batch: the server refused 1 of the batch's 2 command(s), the first with: "
                        "NOPERM",
                        0),
            0u)
      << error;
  EXPECT_NE(error.find("3 key(s) of the other batches sent are written"), std::string::npos) << error;
  EXPECT_EQ(error.find(kRedisTestPassword), std::string::npos) << error;
  EXPECT_EQ(server.cli({"EXISTS", "ok:1", "ok:2", "ok:3", "ok:5"}, 4), "4");

  // A refusal in the last batch stops there as well, and nothing was left unconfirmed.
  server.flush();
  run.sql("CREATE OR REPLACE TABLE up AS SELECT * FROM (VALUES ('ok:1'), ('ok:2'), ('ok:3'), ('no:4')) t(k)");
  auto settings_3 = settings;
  settings_3["batch_size"] = 3;
  const std::string last = error_text(run.call("run_redis_sink", settings_3, "sink"));
  EXPECT_NE(last.find("refused 1 of the batch's 1 command(s)"), std::string::npos) << last;
  EXPECT_NE(last.find("3 key(s) of the other batches sent are written"), std::string::npos) << last;
}

TEST(RedisSink, ConnectionFailuresNameTheStepAndHideThePassword) {
  RedisServer& server = redis_server();
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 'ok:1' AS k");
  auto sink_error = [&](const std::string& url) {
    return error_text(run.call("run_redis_sink", Json{{"relation", "up"}, {"url", url}, {"key_column", "k"}}, "s"));
  };
  const std::string wrong_password = "redis://limited:not-the-pw-xyz@127.0.0.1:" + std::to_string(server.port());
  const std::string refused = sink_error(wrong_password);
  EXPECT_EQ(refused.rfind("query: redis: connect: AUTH: WRONGPASS", 0), 0u) << refused;
  EXPECT_EQ(refused.find("not-the-pw-xyz"), std::string::npos) << refused;

  EXPECT_EQ(sink_error("redis://127.0.0.1:" + std::to_string(server.port()) + "/99999"),
            "query: redis: connect: SELECT 99999: ERR DB index is out of range");
  const std::string closed = sink_error("redis://:pw-abc@127.0.0.1:" + std::to_string(testing_peers::free_loopback_port()));
  EXPECT_EQ(closed.rfind("query: redis: connect: ", 0), 0u) << closed;
  EXPECT_EQ(closed.find("pw-abc"), std::string::npos) << closed;
  const std::string tls = sink_error("rediss://:pw-abc@127.0.0.1:6380");
  EXPECT_EQ(tls.rfind("query: redis: client open: rediss:// (Redis over TLS) is not supported", 0), 0u) << tls;
  EXPECT_EQ(tls.find("pw-abc"), std::string::npos) << tls;
}

// A server that reads commands and never answers: the exchange ends at its time limit.
TEST(RedisSink, SilentServerEndsTheBatchAtTheCommandTimeLimit) {
  ScriptedRedisPeer peer([](const std::vector<std::string>&) { return std::string(); });
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 'a' AS k");
  const Json settings{{"relation", "up"}, {"url", peer.url()}, {"key_column", "k"}, {"command_timeout_ms", 200}};
  EXPECT_EQ(error_text(run.call("run_redis_sink", settings, "s")), "query: redis: SET batch: no answer within 200 ms");
  ASSERT_EQ(peer.commands().size(), 1u);
  EXPECT_EQ(peer.commands()[0], (std::vector<std::string>{"SET", "a", R"({"k":"a"})"}));

  // Stopped after the first batch was confirmed: the error says how many keys are written.
  ScriptedRedisPeer part([](const std::vector<std::string>& command) {
    return command[1] == "a" || command[1] == "b" ? std::string("+OK\r\n") : std::string();
  });
  run.sql("CREATE OR REPLACE TABLE up AS SELECT * FROM (VALUES ('a'), ('b'), ('c')) t(k)");
  const Json in_batches{{"relation", "up"}, {"url", part.url()}, {"key_column", "k"}, {"batch_size", 2},
                        {"command_timeout_ms", 200}};
  EXPECT_EQ(error_text(run.call("run_redis_sink", in_batches, "s")),
            "query: redis: SET batch: no answer within 200 ms (2 row(s) were delivered before the failure)");
}

TEST(RedisSource, LandsEveryReadableTypeAndRefusesTheOthersByName) {
  RedisServer& server = redis_server();
  server.flush();
  server.cli({"MSET", "user:1", "ann", "user:2", "bob", "order:1", "x"}, 5);
  server.cli({"HSET", "user:h", "field", "v", "other", "w"}, 5);
  server.cli({"RPUSH", "user:l", "b", "a"}, 5);
  server.cli({"SADD", "user:s", "y", "x"}, 5);
  server.cli({"ZADD", "user:z", "2", "two", "1.5", "one"}, 5);
  StageRun run;
  const Json settings{{"node_id", "keys"}, {"url", server.url(5)}, {"key_pattern", "user:*"}};
  ASSERT_EQ(error_text(run.call("run_redis_source", settings, "keys")),
            "<ok: redis: materialized 6 rows into keys>");
  EXPECT_EQ(run.rows("SELECT key, value FROM keys ORDER BY key"),
            Json::parse(R"([{"key":"user:1","value":"ann"},{"key":"user:2","value":"bob"},
                            {"key":"user:h","value":"{\"field\":\"v\",\"other\":\"w\"}"},
                            {"key":"user:l","value":"[\"b\",\"a\"]"},
                            {"key":"user:s","value":"[\"x\",\"y\"]"},
                            {"key":"user:z","value":"[[\"one\",\"1.5\"],[\"two\",\"2\"]]"}])"));

  // A stream is not read as an empty value: the stage names the key and its type.
  server.cli({"XADD", "user:x", "*", "f", "v"}, 5);
  EXPECT_EQ(error_text(run.call("run_redis_source", settings, "keys")),
            "query: redis: key 'user:x' holds a stream, which src.redis cannot read (it reads strings, hashes, lists, "
            "sets and sorted sets); narrow 'keyPattern' to leave it out");

  EXPECT_EQ(error_text(run.call("run_redis_source",
                                Json{{"node_id", "none"}, {"url", server.url(5)}, {"key_pattern", "nothing:*"}}, "none")),
            "query: none: query returned 0 records and no schema is declared to type an empty result");
}

TEST(RedisSource, MoreKeysThanTheLimitFailInsteadOfLandingPart) {
  RedisServer& server = redis_server();
  server.flush();
  for (int i = 0; i < 12; ++i) server.cli({"SET", "n:" + std::to_string(i), std::to_string(i)}, 5);
  StageRun run;
  auto with_limit = [&](int limit) {
    return run.call("run_redis_source",
                    Json{{"node_id", "few"}, {"url", server.url(5)}, {"key_pattern", "n:*"}, {"limit", limit}}, "few");
  };
  EXPECT_EQ(error_text(with_limit(10)),
            "query: redis: more than limit=10 keys match 'n:*'; the rest would be left out. Raise the 'limit' "
            "property to read them all, or narrow 'keyPattern' (limit is a runaway safety cap, not a sample size).");
  // A limit that every matching key fits lands them all.
  EXPECT_EQ(error_text(with_limit(12)), "<ok: redis: materialized 12 rows into few>");
}

// SCAN may return a key more than once; a key deleted between TYPE and its read answers nil,
// one that became another type WRONGTYPE: both read as null.
TEST(RedisSource, KeepsEachKeyOnceAndReadsVanishedValuesAsNull) {
  ScriptedRedisPeer peer([](const std::vector<std::string>& command) -> std::string {
    if (command[0] == "SCAN") return command[1] == "0" ? resp_scan_reply("17", {"a", "b", "a"}) : resp_scan_reply("0", {"b", "c", "d"});
    if (command[0] == "TYPE") return command[1] == "d" ? "+hash\r\n" : "+string\r\n";
    if (command[1] == "a") return resp_bulk("value-a");
    if (command[1] == "b") return "$-1\r\n";
    return "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
  });
  std::atomic<bool> cancel{false};
  RedisSourceSettings settings;
  settings.url = peer.url();
  settings.key_pattern = "*";
  auto link = open_redis_link(settings.url, RedisTimeouts{});
  ASSERT_TRUE(link) << link.error().text;
  auto rows = redis_collect_rows(settings, **link, &cancel);
  ASSERT_TRUE(rows) << rows.error().display();
  Json landed = Json::array();
  for (const JsonValue& row : *rows) landed.push_back(row.get());
  EXPECT_EQ(landed, Json::parse(R"([{"key":"a","value":"value-a"},{"key":"b","value":null},
                                    {"key":"c","value":null},{"key":"d","value":null}])"));
  const auto commands = peer.commands();
  ASSERT_EQ(commands.size(), 2u + 4u + 4u);  // 2 SCANs, 4 TYPEs, 3 GETs and an HGETALL
  EXPECT_EQ(commands[0], (std::vector<std::string>{"SCAN", "0", "MATCH", "*", "COUNT", "500"}));
  EXPECT_EQ(commands[1][1], "17");
  EXPECT_EQ(commands[6], (std::vector<std::string>{"GET", "a"}));
}

// A key beyond the limit ends the walk at once; a walk that reaches the limit goes on only to
// find out whether more keys match.
TEST(RedisSource, TheLimitIsCheckedAgainstTheRestOfTheWalk) {
  struct Case {
    std::string name;
    std::vector<std::string> second_reply;  // the keys of the second SCAN, cursor 0
    bool fails;
    std::size_t scans;
  };
  for (const Case& c : {Case{"beyond", {}, true, 1}, Case{"repeats only", {"k1", "k0"}, false, 2},
                        Case{"one more", {"k1", "k3"}, true, 2}}) {
    SCOPED_TRACE(c.name);
    const bool beyond = c.name == "beyond";
    ScriptedRedisPeer peer([&](const std::vector<std::string>& command) -> std::string {
      if (command[0] == "SCAN") {
        if (command[1] != "0") return resp_scan_reply("0", c.second_reply);
        return beyond ? resp_scan_reply("99", {"k0", "k1", "k2", "k3"}) : resp_scan_reply("99", {"k0", "k1", "k2"});
      }
      if (command[0] == "TYPE") return "+string\r\n";
      return resp_bulk("v");
    });
    RedisSourceSettings settings;
    settings.url = peer.url();
    settings.limit = 3;
    auto link = open_redis_link(settings.url, RedisTimeouts{});
    ASSERT_TRUE(link) << link.error().text;
    auto rows = redis_collect_rows(settings, **link, nullptr);
    EXPECT_EQ(rows.has_value(), !c.fails);
    if (rows) {
      EXPECT_EQ(rows->size(), 3u);
    }
    std::size_t scans = 0;
    for (const auto& command : peer.commands()) scans += command[0] == "SCAN";
    EXPECT_EQ(scans, c.scans);
  }
}

TEST(RedisSource, ErrorRepliesNameTheirStep) {
  ScriptedRedisPeer peer([](const std::vector<std::string>& command) -> std::string {
    if (command[0] == "SCAN") return "-ERR invalid cursor\r\n";
    return "+OK\r\n";
  });
  StageRun run;
  EXPECT_EQ(error_text(run.call("run_redis_source", Json{{"node_id", "k"}, {"url", peer.url()}}, "k")),
            "query: redis: SCAN: ERR invalid cursor");
}

}  // namespace
}  // namespace sorbel
