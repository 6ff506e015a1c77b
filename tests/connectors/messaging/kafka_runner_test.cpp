// The Kafka stages through the real runner against the mock cluster: one pipeline writes a CSV's
// rows to a topic, another reads them back and saves its position only when the run succeeds.

#include <gtest/gtest.h>

#include "tests/connectors/messaging/kafka_test_support.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::kafka_testing {
namespace {

namespace e2e = sorbel::e2e;
namespace fs = std::filesystem;

using testing_util::source_to_sink_pipeline;

TEST(KafkaRunner, SinkThenSourceSavesThePositionAfterSuccess) {
  e2e::TempDir dir;
  const std::string topic = MockKafka::shared().new_topic("runner");
  const std::string kafka = R"("brokers":")" + MockKafka::shared().bootstraps() + R"(","topic":")" + topic + R"(")";
  e2e::write_text(dir.path() / "in.csv", "id,name\n1,alpha\n2,beta\n3,gamma\n");
  e2e::write_text(dir.path() / "write.json", source_to_sink_pipeline("src.csv", R"({"path":"in.csv"})", "snk.kafka",
                                                                     "{" + kafka + R"(,"keyColumn":"name"})"));
  const std::map<std::string, std::optional<std::string>> env{{"SORBEL_WORKSPACE", dir.path().string()}};
  auto wrote = e2e::run_runner({"--pipeline", "write.json"}, dir.path(), env);
  ASSERT_EQ(wrote.code, 0) << wrote.out << wrote.err;
  auto records = read_all_records(topic);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].key, "beta");
  EXPECT_EQ(records[1].value, R"({"id":2,"name":"beta"})");

  e2e::write_text(dir.path() / "read.json",
                  source_to_sink_pipeline("src.kafka", "{" + kafka + R"(,"trackOffset":true})", "snk.csv",
                                          R"({"path":"back.csv"})"));
  auto read = e2e::run_runner({"--pipeline", "read.json"}, dir.path(), env);
  ASSERT_EQ(read.code, 0) << read.out << read.err;
  EXPECT_NE(read.out.find("kafka: materialized 3 record(s) into src (resumes at offset 3 if this run succeeds)"),
            std::string::npos)
      << read.out;
  EXPECT_EQ(e2e::lines_of(e2e::read_text(dir.path() / "back.csv")).size(), 4u);
  std::vector<fs::path> saved;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "state"))
    if (entry.is_regular_file()) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u);
  const std::string position = e2e::read_text(saved[0]);
  EXPECT_EQ(Json::parse(position), (Json{{"topic", topic}, {"partition", 0}, {"next_offset", 3}}));

  // Nothing new: the run fails on the empty read and the saved position stays as it was.
  auto again = e2e::run_runner({"--pipeline", "read.json"}, dir.path(), env);
  EXPECT_NE(again.code, 0);
  EXPECT_NE((again.out + again.err).find("src: query returned 0 records"), std::string::npos) << again.out << again.err;
  EXPECT_EQ(e2e::read_text(saved[0]), position);
}

}  // namespace
}  // namespace sorbel::kafka_testing
