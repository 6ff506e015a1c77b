// Source files cut short or damaged, through the real runner: a first run writes a thousand rows
// with the product's own sink (snk.qvd, snk.xml, snk.avro), the file is then cut or one header
// number changed, and a second run reads it with the matching source. Every such run must fail
// naming the file; none may land part of the rows, or rows whose values no longer belong
// together, as a success. A JSON document nested past the reader's depth limit is refused the
// same way, before DuckDB spends minutes typing it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {


// Source node "src" (label "Damaged") feeding a sink node "out".
std::string source_to_sink(const std::string& source, const Json& source_props, const std::string& sink,
                           const Json& sink_props) {
  Json doc{{"nodes",
            Json::array({Json{{"id", "src"}, {"type", "source"}, {"position", {{"x", 0}, {"y", 0}}},
                              {"data", {{"label", "Damaged"}, {"componentId", source}, {"properties", source_props}}}},
                         Json{{"id", "out"}, {"type", "sink"}, {"position", {{"x", 1}, {"y", 0}}},
                              {"data", {{"label", "Out"}, {"componentId", sink}, {"properties", sink_props}}}}})},
           {"edges", Json::array({Json{{"id", "e1"}, {"source", "src"}, {"target", "out"}}})}};
  return doc.dump();
}

const EnvChanges kNoWorkspace{{"SORBEL_WORKSPACE", std::nullopt}};

// A thousand rows whose id and name belong together ("name-{id}").
std::string thousand_rows_csv() {
  std::string csv = "id,name\n";
  for (int i = 1; i <= 1000; ++i) csv += std::to_string(i) + ",name-" + std::to_string(i) + "\n";
  return csv;
}

// How the written file is damaged.
struct Damage {
  std::size_t cut = 0;    // bytes removed from the end
  std::string from, to;   // one header text replaced by another of the same length
};

struct CutCase {
  std::string name;
  std::string format;     // qvd, xml or avro: snk.{format} writes, src.{format} reads
  Json source_props;      // besides "path"
  Damage damage;
  std::string expected;   // in the run's output, after the file's name
};

class CutSourceFiles : public testing::TestWithParam<CutCase> {};

TEST_P(CutSourceFiles, FailTheRunNamingTheFile) {
  const CutCase& c = GetParam();
  TempDir dir;
  const std::string file = "files/t." + c.format;
  write_text(dir.path() / "in.csv", thousand_rows_csv());
  write_text(dir.path() / "write.json", source_to_sink("src.csv", {{"path", "in.csv"}}, "snk." + c.format, {{"path", file}}));
  auto wrote = run_runner({"--pipeline", "write.json"}, dir.path(), kNoWorkspace);
  ASSERT_EQ(wrote.code, 0) << wrote.out << wrote.err;

  std::string bytes = read_text(dir.path() / file);
  ASSERT_GT(bytes.size(), c.damage.cut);
  bytes.resize(bytes.size() - c.damage.cut);
  if (!c.damage.from.empty()) {
    ASSERT_EQ(c.damage.from.size(), c.damage.to.size());
    const std::size_t at = bytes.find(c.damage.from);
    ASSERT_NE(at, std::string::npos) << c.damage.from << " is not in the written file";
    bytes.replace(at, c.damage.from.size(), c.damage.to);
  }
  write_text(dir.path() / file, bytes);

  Json props = c.source_props;
  props["path"] = file;
  write_text(dir.path() / "read.json", source_to_sink("src." + c.format, props, "snk.csv", {{"path", "back.csv"}}));
  auto read = run_runner({"--pipeline", "read.json"}, dir.path(), kNoWorkspace);
  EXPECT_EQ(read.code, 1) << read.out << read.err;
  EXPECT_NE(read.out.find("status   : error\n"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("error    : Damaged (src): query: " + c.expected), std::string::npos) << read.out << read.err;
  EXPECT_FALSE(fs::exists(dir.path() / "back.csv"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutSourceFiles,
    testing::Values(
        // A record area taken from the end of a cut file gives every row another row's name.
        CutCase{"qvd_cut_by_100_bytes", "qvd", Json::object(), {100, "", ""},
                "qvd: files/t.qvd: QVD: the file is cut short: it has "},
        CutCase{"qvd_cut_by_1_byte", "qvd", Json::object(), {1, "", ""}, "qvd: files/t.qvd: QVD: the file is cut short"},
        // Ids and names each take 10 bits of a 3-byte record; bit 99 is far outside it.
        CutCase{"qvd_bit_offset_outside_the_record", "qvd", Json::object(),
                {0, "<BitOffset>10</BitOffset>", "<BitOffset>99</BitOffset>"},
                "qvd: files/t.qvd: QVD: field \"name\": BitOffset 99 and BitWidth 10 reach past the 24-bit record"},
        CutCase{"qvd_bias_that_marks_no_null", "qvd", Json::object(), {0, "<Bias>0</Bias>", "<Bias>5</Bias>"},
                "qvd: files/t.qvd: QVD: field \"id\": Bias 5 is not one a QVD index uses"},
        CutCase{"qvd_record_area_offset_moved", "qvd", Json::object(),
                {0, "<RecordByteSize>3</RecordByteSize>", "<RecordByteSize>2</RecordByteSize>"},
                "qvd: files/t.qvd: QVD: the header's record area Length is 3000 bytes, but NoOfRecords 1000 x "
                "RecordByteSize 2 is 2000 bytes"},
        // A plain document cut mid-way is well formed up to the cut: only its open elements tell.
        CutCase{"xml_cut_in_the_middle", "xml", Json{{"rowPath", "row"}}, {20000, "", ""},
                "xml: parse files/t.xml: "},
        CutCase{"xml_cut_before_the_root_closes", "xml", Json{{"rowPath", "row"}}, {8, "", ""},
                "xml: parse files/t.xml: the input ends inside <root> with 1 element(s) still open"},
        CutCase{"avro_cut_inside_its_block", "avro", Json::object(), {100, "", ""}, "avro: files/t.avro: read record"}),
    [](const auto& info) { return info.param.name; });

TEST(DeepJsonSource, ANestingPastTheLimitIsRefusedNamingTheFileBeforeDuckDbReadsIt) {
  TempDir dir;
  // 200,000 levels held DuckDB's type inference for minutes.
  constexpr std::size_t kLevels = 200000;
  write_text(dir.path() / "deep.json", "{\"a\":" + std::string(kLevels, '[') + std::string(kLevels, ']') + "}\n");
  // Brackets inside strings are text, not nesting.
  write_text(dir.path() / "brackets.json", "{\"a\":\"" + std::string(20000, '[') + "\",\"b\":[[1]]}\n");

  write_text(dir.path() / "deep_run.json", source_to_sink("src.json", {{"path", "deep.json"}}, "snk.csv", {{"path", "back.csv"}}));
  auto deep = run_runner({"--pipeline", "deep_run.json"}, dir.path(), kNoWorkspace);
  EXPECT_NE(deep.code, 0) << deep.out << deep.err;
  EXPECT_NE((deep.out + deep.err)
                .find("Damaged (src.json / src): the JSON file deep.json nests arrays and objects deeper than 10000 "
                      "levels (passed at byte 10004)"),
            std::string::npos)
      << deep.out << deep.err;
  EXPECT_FALSE(fs::exists(dir.path() / "back.csv"));

  write_text(dir.path() / "brackets_run.json",
             source_to_sink("src.json", {{"path", "brackets.json"}}, "snk.csv", {{"path", "back.csv"}}));
  auto brackets = run_runner({"--pipeline", "brackets_run.json"}, dir.path(), kNoWorkspace);
  EXPECT_EQ(brackets.code, 0) << brackets.out << brackets.err;
}

}  // namespace
}  // namespace sorbel::e2e
