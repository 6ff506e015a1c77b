// A write mode a sink does not do, through the real runner: the run is refused before its first
// stage, naming the node, the mode and the modes the sink does, and nothing is written; the
// sink's own mode, in any spelling its builder reads, runs. `capabilities` shows the modes done.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::e2e {
namespace {

struct RefusedModeCase {
  std::string name;
  std::string sink;
  std::string props;
  std::string says;  // what the refusal holds after "Out ({sink} / out): "
};

class SinkModeRefusalRun : public testing::TestWithParam<RefusedModeCase> {
 protected:
  TempDir dir_;
  const EnvChanges env_{{"SORBEL_WORKSPACE", std::nullopt}, {"HOME", dir_.path().string()},
                        {"XDG_CACHE_HOME", runs_cache_home()}};
};

TEST_P(SinkModeRefusalRun, IsRefusedBeforeTheFirstStage) {
  const RefusedModeCase& c = GetParam();
  write_text(dir_.path() / "a.csv", "id\n1\n");
  write_text(dir_.path() / "p.json",
             testing_util::source_to_sink_pipeline("src.csv", R"({"path":"a.csv"})", c.sink, c.props));
  ProcResult r = run_runner({"--pipeline", "p.json"}, dir_.path(), env_);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("error    : config: Out (" + c.sink + " / out): " + c.says), std::string::npos) << r.out << r.err;
  for (const std::string& line : lines_of(r.out)) EXPECT_FALSE(line.starts_with("src ")) << "a stage ran: " << r.out;
  EXPECT_FALSE(fs::exists(dir_.path() / "t")) << "the sink wrote its table";

  ProcResult v = run_runner({"validate", "p.json"}, dir_.path(), env_);
  EXPECT_EQ(v.code, 1) << v.out << v.err;
  EXPECT_NE(v.out.find(c.says), std::string::npos) << v.out;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SinkModeRefusalRun,
    testing::Values(
        // snk.delta appends only: an overwrite used to append with a warning.
        RefusedModeCase{"delta_overwrite", "snk.delta", R"({"path":"t","mode":"overwrite"})",
                        "mode \"overwrite\" is not a mode snk.delta writes in; it writes in mode append. Choose one of "
                        "those, or write with a sink that does \"overwrite\""},
        RefusedModeCase{"delta_write_mode", "snk.delta", R"({"path":"t","writeMode":"replace"})",
                        "writeMode \"replace\" is not a mode snk.delta writes in; it writes in mode append"},
        // The form offers overwrite, and the Oracle writer can only append or truncate.
        RefusedModeCase{"oracle_overwrite", "snk.oracle",
                        R"({"connect":"127.0.0.1:9/x","user":"u","tableName":"t","mode":"overwrite"})",
                        "mode \"overwrite\" is not a mode snk.oracle writes in; it writes in modes append, truncate, "
                        "upsert"},
        // Teradata reads mode where writeMode is absent; it does not truncate.
        RefusedModeCase{"teradata_truncate", "snk.teradata",
                        R"({"host":"127.0.0.1","tableName":"t","mode":"truncate"})",
                        "mode \"truncate\" is not a mode snk.teradata writes in; it writes in modes append, overwrite"}),
    [](const testing::TestParamInfo<RefusedModeCase>& info) { return info.param.name; });

TEST(SinkModeRun, TheSinksOwnModeInAnySpellingItReadsRuns) {
  TempDir dir;
  const EnvChanges env{{"SORBEL_WORKSPACE", std::nullopt}, {"HOME", dir.path().string()}};
  write_text(dir.path() / "a.csv", "id\n1\n");
  write_text(dir.path() / "p.json", testing_util::source_to_sink_pipeline("src.csv", R"({"path":"a.csv"})", "snk.delta",
                                                                          R"({"path":"t","mode":" Append "})"));
  ProcResult r = run_runner({"--pipeline", "p.json"}, dir.path(), env);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(dir.path() / "t" / "_delta_log")) << r.out;
}

TEST(SinkModeRun, CapabilitiesShowTheModesEachSinkDoes) {
  TempDir ws;
  ProcResult json = run_runner({"capabilities", "--json", "--kind", "sink"}, ws.path());
  ASSERT_EQ(json.code, 0) << json.err;
  const Json doc = Json::parse(json.out);
  auto modes_of = [&](std::string_view id) {
    for (const Json& c : doc["components"])
      if (c["component"] == id) return c["writeModes"];
    return Json();
  };
  EXPECT_EQ(modes_of("snk.delta"), Json::array({"append"}));
  EXPECT_EQ(modes_of("snk.oracle"), Json::array({"append", "truncate", "upsert"}));
  EXPECT_EQ(modes_of("snk.sqlite"), Json::array({"overwrite", "append", "truncate", "upsert", "merge"}));

  ProcResult table = run_runner({"capabilities", "--kind", "sink"}, ws.path());
  ASSERT_EQ(table.code, 0) << table.err;
  for (const std::string& line : lines_of(table.out)) {
    if (line.starts_with("snk.delta ")) {
      EXPECT_TRUE(line.ends_with(" append")) << line;
    }
  }
}

}  // namespace
}  // namespace sorbel::e2e
