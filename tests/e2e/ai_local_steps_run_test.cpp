// Chunking, PII redaction, near-duplicate removal and jq through the real runner: a CSV source,
// the step, a CSV sink. Full-text search has its own tests (text_search_run_test.cpp).

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// Each test writes an input CSV and a pipeline document into a fresh temporary folder, starts the
// runner there as a child process, then compares the whole text of out.csv or checks that it is
// absent. The parameterised cases share one three-node document, into which the component id and
// the step's properties are spliced as raw text, so `props` must already be a valid JSON object.
// The decimal test writes its own four-node document because it needs a SQL step ahead of the jq
// step. Paths in the documents are relative, so the runner has to be started in the test's folder.
std::string ai_step_pipeline(const std::string& component, const std::string& props) {
  return R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"step","type":"transform","position":{"x":1,"y":0},"data":{"label":"Step","componentId":")" +
         component + R"(","properties":)" + props + R"(}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"src","target":"step"},{"id":"e2","source":"step","target":"out"}]})";
}

// `name` becomes the test's suffix in gtest, so it must be unique and hold only letters, digits
// and underscores. `input` and `output` are whole file texts, header and final newline included.
struct RunCase {
  const char* name;
  std::string component, props, input, output;
};

class AiLocalStepRun : public testing::TestWithParam<RunCase> {};

TEST_P(AiLocalStepRun, LandsWhatTheStepMade) {
  const RunCase& c = GetParam();
  TempDir dir;
  write_text(dir.path() / "in.csv", c.input);
  write_text(dir.path() / "p.json", ai_step_pipeline(c.component, c.props));
  // Clearing SORBEL_WORKSPACE keeps a value set on the developer's machine from moving the run out
  // of this folder.
  auto run = run_runner({"--pipeline", "p.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), c.output);
}

// Worked values: a chunk size of 4 with overlap 1 advances by 3, so abcdefg gives abcd at 0 and
// defg at 3, and stops there with a count of 2. The PII case lists two types, so the phone number
// stays. In the dedupe case rows 1 and 2 have a cosine near 0.99995, above 0.9, so the earlier row
// is kept, while row 3 is at right angles to it.
INSTANTIATE_TEST_SUITE_P(
    Cases, AiLocalStepRun,
    testing::Values(
        RunCase{"chunk", "xf.ai.chunk", R"({"inputColumn":"body","chunkSize":4,"chunkOverlap":1})",
                "id,body\n1,abcdefg\n", "id,body,chunk,chunk_index,chunk_count\n1,abcdefg,abcd,0,2\n1,abcdefg,defg,1,2\n"},
        RunCase{"pii", "xf.ai.pii", R"({"inputColumn":"body","outputColumn":"clean","types":"email, ssn"})",
                "id,body\n1,mail a@b.co ssn 123-45-6789 tel 555-123-4567\n",
                "id,body,clean\n1,mail a@b.co ssn 123-45-6789 tel 555-123-4567,"
                "mail [REDACTED-EMAIL] ssn [REDACTED-SSN] tel 555-123-4567\n"},
        RunCase{"dedupe", "xf.ai.dedupe", R"({"embeddingColumn":"v","threshold":0.9})",
                "id,v\n1,\"[1,0]\"\n2,\"[0.99,0.01]\"\n3,\"[0,1]\"\n", "id,v\n1,\"[1,0]\"\n3,\"[0,1]\"\n"},
        RunCase{"jq", "xf.jq", R"({"column":"doc","filter":".a + 1","outputColumn":"n"})",
                "id,doc\n1,\"{\"\"a\"\":41}\"\n", "id,doc,n\n1,\"{\"\"a\"\":41}\",42\n"}),
    [](const auto& i) { return std::string(i.param.name); });

// A DECIMAL column made by the SQL stage before the jq step lands with its type and every digit
// (the SQL stage tells the step its columns).
TEST(AiLocalStepRunDecimals, JqCarriesADecimalColumnWhole) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,doc\n1,\"{\"\"a\"\":41}\"\n");
  // The amount has 20 digits before the point and 10 after, far more than a double can hold, so a
  // detour through floating point would change the text. The cast starts from a quoted string for
  // the same reason.
  write_text(dir.path() / "p.json", R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"calc","type":"transform","position":{"x":1,"y":0},"data":{"label":"Calc","componentId":"code.sql",
     "properties":{"sql":"SELECT id, CAST('12345678901234567890.1234567890' AS DECIMAL(38,10)) AS amount, doc FROM input"}}},
    {"id":"step","type":"transform","position":{"x":2,"y":0},"data":{"label":"Step","componentId":"xf.jq",
     "properties":{"column":"doc","filter":".a + 1","outputColumn":"n"}}},
    {"id":"out","type":"sink","position":{"x":3,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"src","target":"calc"},{"id":"e2","source":"calc","target":"step"},
             {"id":"e3","source":"step","target":"out"}]})");
  auto run = run_runner({"--pipeline", "p.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"),
            "id,amount,doc,n\n1,12345678901234567890.1234567890,\"{\"\"a\"\":41}\",42\n");
}

TEST(AiLocalStepRunFailure, JqFailModeFailsTheRun) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,doc\n1,x\n");
  // The raw string needs the `j` delimiter because the filter text itself contains a closing
  // parenthesis followed by a quote. The properties name no error handling, so this is what the
  // step does by default.
  write_text(dir.path() / "p.json", ai_step_pipeline("xf.jq", R"j({"column":"doc","filter":"error(\"no\")"})j"));
  auto run = run_runner({"--pipeline", "p.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  EXPECT_NE(run.code, 0) << run.out;
  EXPECT_NE((run.out + run.err).find("xf.jq: filter failed on a row (column `doc`): no."), std::string::npos)
      << run.out << run.err;
  // A failed run must not leave a sink file that could be taken for a result.
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

}  // namespace
}  // namespace sorbel::e2e
