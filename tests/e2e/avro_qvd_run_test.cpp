// Avro and QVD files through the real runner: one run writes a CSV's rows with snk.avro or
// snk.qvd, a second reads the file back with src.avro or src.qvd into a CSV.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

std::string avro_qvd_pipeline(const std::string& source, const std::string& source_path, const std::string& sink,
                              const std::string& sink_path) {
  return R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":")" + source +
         R"(","properties":{"path":")" + source_path + R"("}}},
    {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":")" + sink +
         R"(","properties":{"path":")" + sink_path + R"("}}}],
    "edges":[{"id":"e1","source":"src","target":"out"}]})";
}

class AvroQvdRun : public testing::TestWithParam<std::string> {};

TEST_P(AvroQvdRun, SinkThenSourceGivesTheRowsBack) {
  const std::string format = GetParam();
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,name,score\n1,alpha,1.5\n2,,2.25\n3,gamma,\n");
  write_text(dir.path() / "write.json", avro_qvd_pipeline("src.csv", "in.csv", "snk." + format, "files/t." + format));
  auto wrote = run_runner({"--pipeline", "write.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(wrote.code, 0) << wrote.out << wrote.err;
  ASSERT_TRUE(fs::exists(dir.path() / "files" / ("t." + format))) << wrote.out;

  write_text(dir.path() / "read.json", avro_qvd_pipeline("src." + format, "files/t." + format, "snk.csv", "back.csv"));
  auto read = run_runner({"--pipeline", "read.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(read.code, 0) << read.out << read.err;
  EXPECT_EQ(read_text(dir.path() / "back.csv"), "id,name,score\n1,alpha,1.5\n2,,2.25\n3,gamma,\n");
}

INSTANTIATE_TEST_SUITE_P(Formats, AvroQvdRun, testing::Values("avro", "qvd"));

TEST(AvroQvdRunRefusals, SnappyContainerFailsTheRunNamingTheCodec) {
  TempDir dir;
  std::string schema = R"({"type":"record","name":"R","fields":[{"name":"v","type":"long"}]})";
  std::string file = std::string("Obj\x01", 4) + "\x04" + "\x16" + "avro.schema" +
                     std::string("\x84\x01", 2) + schema + "\x14" + "avro.codec" + "\x0c" + "snappy" +
                     std::string(1, '\0') + "0123456789abcdef";
  write_text(dir.path() / "in.avro", file);
  write_text(dir.path() / "read.json", avro_qvd_pipeline("src.avro", "in.avro", "snk.csv", "back.csv"));
  auto read = run_runner({"--pipeline", "read.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  EXPECT_NE(read.code, 0);
  EXPECT_NE((read.out + read.err).find("avro: open container in.avro: Codec 'snappy' is not supported/enabled"),
            std::string::npos)
      << read.out << read.err;
  EXPECT_FALSE(fs::exists(dir.path() / "back.csv"));
}

}  // namespace
}  // namespace sorbel::e2e
