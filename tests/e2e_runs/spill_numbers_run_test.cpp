// Numbers a double does not hold, read by the sources and steps that land their rows through the
// spill (a YAML file, a REST answer, an AI step's passed-through columns), reach a DuckDB sink
// with every digit: the real runner into snk.duckdb, read back with our duckdb program and
// compared with DuckDB's own text of the same values.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/ai_peer.h"
#include "tests/support/exact_values.h"
#include "tests/support/scripted_http_peer.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::e2e {
namespace {

using testing_peers::ScriptedHttpPeer;
using testing_peers::ScriptedReply;
using testing_peers::ScriptedRequest;

// The numeric columns of the row of every type, and the type each lands as: the narrowest that
// holds its digits.
struct SpillNumberColumn {
  std::string name, type;
};
const std::vector<SpillNumberColumn> kSpillNumberColumns = {
    {"dec2", "DECIMAL(19,2)"},    {"dec10", "DECIMAL(26,10)"}, {"huge_max", "HUGEINT"}, {"huge_min", "HUGEINT"},
    {"uhuge_max", "UHUGEINT"},    {"ubig_max", "UBIGINT"},     {"big_53", "BIGINT"},    {"dbl17", "DOUBLE"},
};

std::string spill_number_list(const std::string& each) {
  std::string out;
  for (const SpillNumberColumn& c : kSpillNumberColumns) {
    if (!out.empty()) out += ", ";
    std::string item = each;
    for (std::size_t at; (at = item.find("{}")) != std::string::npos;) item.replace(at, 2, c.name);
    out += item;
  }
  return out;
}

class SpillNumbersRun : public testing::Test {
 protected:
  // Our duckdb program's answer to `sql`, one line per row, values joined by "|".
  std::string duck(const std::string& sql) {
    ProcResult q = run_program(duckdb_bin(), {":memory:", "-list", "-noheader", "-c", sql}, dir_.path(), env_);
    EXPECT_EQ(q.code, 0) << q.err;
    return q.out;
  }

  // The numeric columns of the row of every type as one JSON object: DuckDB's own to_json of
  // them, which is valid YAML too (a flow mapping of plain numbers).
  std::string source_record() {
    std::string text = duck("SELECT to_json(src)::VARCHAR FROM (SELECT " + spill_number_list("{}") + " FROM (" +
                            std::string(testing_support::kExactValuesSelect) + ")) src");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Checks that table `table` of out.duckdb holds the numeric columns with their digits, each
  // typed as kSpillNumberColumns says.
  void expect_exact_numbers(const std::string& table) {
    const std::string want_texts = duck("SELECT " + spill_number_list("{}::VARCHAR") + " FROM (" +
                                        std::string(testing_support::kExactValuesSelect) + ")");
    const std::string got_texts =
        duck("ATTACH 'out.duckdb' AS o (READ_ONLY); SELECT " + spill_number_list("{}::VARCHAR") + " FROM o." + table);
    EXPECT_EQ(got_texts, want_texts);
    std::string want_types;
    for (const SpillNumberColumn& c : kSpillNumberColumns) want_types += (want_types.empty() ? "" : "|") + c.type;
    EXPECT_EQ(duck("ATTACH 'out.duckdb' AS o (READ_ONLY); SELECT " + spill_number_list("typeof({})") + " FROM o." +
                   table),
              want_types + "\n");
  }

  ProcResult run_pipeline(const std::string& pipeline) {
    write_text(dir_.path() / "p.json", pipeline);
    return run_runner({"--pipeline", "p.json"}, dir_.path(), env_);
  }

  TempDir dir_;
  const std::map<std::string, std::optional<std::string>> env_{{"SORBEL_WORKSPACE", std::nullopt}};
  const std::string sink_ = R"({"database": "out.duckdb", "tableName": "t", "mode": "overwrite"})";
};

TEST_F(SpillNumbersRun, AYamlFileLandsEveryDigit) {
  write_text(dir_.path() / "in.yaml", "- " + source_record() + "\n");
  ProcResult r = run_pipeline(testing_util::source_to_sink_pipeline("src.yaml", R"({"path":"in.yaml"})", "snk.duckdb", sink_));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  expect_exact_numbers("t");
}

// The records go on as their own text; one that repeats a key is read as a value first.
TEST_F(SpillNumbersRun, ARestAnswerLandsEveryDigit) {
  for (const std::string prefix : {"", R"("dup": 1, "dup": 2, )"}) {
    SCOPED_TRACE(prefix.empty() ? "records as text" : "records as values");
    std::string record = source_record();
    record.insert(1, prefix);
    ScriptedHttpPeer peer([&](const ScriptedRequest&) { return ScriptedReply{.body = R"({"items":[)" + record + "]}"}; });
    const Json props = {{"url", peer.base_url() + "/numbers"}, {"responsePath", "$.items"}};
    ProcResult r = run_pipeline(testing_util::source_to_sink_pipeline("src.rest", props.dump(), "snk.duckdb", sink_));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    expect_exact_numbers("t");
  }
}

// The columns an AI step passes through beside its answer.
TEST_F(SpillNumbersRun, AnAiStepPassesNumbersThroughWithEveryDigit) {
  std::string record = source_record();
  record.insert(1, R"("text": "alpha", )");
  write_text(dir_.path() / "in.yaml", "- " + record + "\n");
  testing_support::AiPeer peer([](const testing_support::AiPeerRequest&, std::size_t) {
    return testing_support::AiPeerReply{200, testing_support::chat_reply("good")};
  });
  const Json classify = {{"apiKey", "sk-test"}, {"baseUrl", peer.base_url()}, {"categories", "good,bad"}, {"inputColumn", "text"}};
  ProcResult r = run_pipeline(testing_util::source_transform_sink_pipeline(
      {"src.yaml", R"({"path":"in.yaml"})"}, "cls", "Classify", {"xf.ai.classify", classify.dump()},
      {"snk.duckdb", sink_}));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  expect_exact_numbers("t");
}

}  // namespace
}  // namespace sorbel::e2e
