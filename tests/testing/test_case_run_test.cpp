/*
 * Tests how a test case is carried out: first the replacement of a node's input by a fixture, then
 * whole cases run by the real DuckDB. The fixture tests change a pipeline document in memory and
 * compare the node's data, or the error, with the expected text. The run tests write a pipeline
 * and its CSV files to a private folder, load a test file from text, pass its case to
 * run_test_case and hand the outcome to evaluate_case for the verdict. Files the engine makes go
 * to the folder's scratch part, where some tests look for them by name.
 */
#include "engine/testing/test_case_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "engine/testing/case_checks.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

// Reads bytes without newline conversion, so comparisons are exact. A file that cannot be opened
// gives an empty text, which then differs from the non-empty text it is compared with.
std::string slurp_case_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns a temporary folder for one test. The destructor removes it, so it also goes when an ASSERT
// returns from the test early.
class CaseFolder {
 public:
  CaseFolder() {
    // Counts the folders of this process, and the process id in the name separates processes: the
    // first folder ends in -1, the next in -2, so a test never meets files of an earlier one.
    static int sequence = 0;
    path_ = fs::temp_directory_path() /
            ("sorbel-case-run-" + std::to_string(::getpid()) + "-" + std::to_string(++sequence));
    // Creates the folder itself along with scratch, which the tests pass on as an existing folder
    // for the engine's files.
    fs::create_directories(path_ / "scratch");
  }
  ~CaseFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path scratch() const { return path_ / "scratch"; }
  void write(const std::string& name, const std::string& text) const {
    // The name may contain folders, as in "tests/small.csv"; they are made first because opening a
    // stream does not create them.
    fs::create_directories((path_ / name).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk when the
    // call returns.
    std::ofstream(path_ / name, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

// ---- Fixtures put in place of a node's input ----

struct FixtureCase {
  std::string name;
  // When empty, the test leaves "componentId" out of the node altogether instead of setting it to
  // an empty text.
  std::string component;  // of the node "orders"; empty: the node has none
  // Either the name of a file in the test folder or the rows themselves; a text that names no
  // regular file is taken as rows.
  std::string fixture;
  // Its content is just "x", so the format these cases expect can come only from the name's
  // ending. It may contain a folder: "sub/x.csv" is there to make "sub" a folder.
  std::string existing_file;  // a file of that name in the test folder, when not empty
  // The node's data afterwards, or the error.
  std::optional<std::string> data;
  // A row sets either this or the data: without an error the test dereferences the data.
  std::optional<std::string> error;
  std::string inline_file;  // the scratch file written, when not empty
};

// Keeps GoogleTest from printing a failing case as raw bytes; it is found through the namespace of
// its argument.
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.name; }

// Needs no members, as the test makes its own CaseFolder. The cases are registered under the
// prefix Fixtures, so the plain TEST that uses the same suite name further down does not clash
// with them.
class ApplyFixture : public testing::TestWithParam<FixtureCase> {};

// Applies one fixture to the node "orders" and checks the error, or the node's new data and the
// scratch file written for inline rows.
TEST_P(ApplyFixture, ReplacesTheInput) {
  const FixtureCase& p = GetParam();
  CaseFolder folder;
  if (!p.existing_file.empty()) folder.write("tests/" + p.existing_file, "x");
  // Starts with a database source's properties, so the result shows whether they were kept, as for
  // src.excel, or replaced by those of a CSV or JSON reader.
  Json node_data = Json::parse(R"({"label": "Orders", "properties": {"connection": "pg", "table": "o"}})");
  // Added after the label and the properties. The comparison is on dumped text, so member order
  // counts, and the expected texts have this member last.
  if (!p.component.empty()) node_data["componentId"] = p.component;
  Json doc = Json::parse(R"({"nodes": [{"id": "orders", "position": {"x": 0, "y": 0}}], "edges": []})");
  doc["nodes"][0]["data"] = node_data;

  // Fixture names are looked up in the tests folder. The last argument is a path without an
  // ending: the engine adds .csv or .json according to the rows.
  auto applied = apply_fixture(doc, "orders", p.fixture, folder.path() / "tests", folder.path() / "p.json",
                               folder.scratch() / "given_orders");
  if (p.error) {
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), *p.error);
    return;
  }
  ASSERT_TRUE(applied.has_value()) << applied.error();
  std::string data = doc["nodes"][0]["data"].dump();
  const std::string root = folder.path().string();
  // The folder's name changes from run to run, so it is replaced by a fixed mark before the
  // comparison. Searching from the start again ends, because the mark does not contain the path.
  for (auto at = data.find(root); at != std::string::npos; at = data.find(root))
    data.replace(at, root.size(), "<dir>");
  EXPECT_EQ(data, *p.data);
  if (!p.inline_file.empty()) {
    // Inline rows are written exactly as given, including the two blanks before the JSON array.
    EXPECT_EQ(slurp_case_file(folder.scratch() / p.inline_file), p.fixture);
  }
}

// The rows follow one rule: a reader of files keeps its component and properties and gets a new
// path, while a database source, or a node without a component, becomes a CSV or JSON reader.
// Inline rows count as JSON when their first character after blanks opens an array, as in "
// [{"id": 1}]"; the others here count as CSV. The ending is matched in any case, so o.TSV is read
// as CSV. A spreadsheet cannot replace a database source, and CSV cannot feed a JSON reader; both
// give an error that names the node.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ApplyFixture,
    testing::Values(
        FixtureCase{"inline_csv_turns_a_database_source_into_a_csv_reader", "src.postgres", "id,amount\n1,5\n", "",
                    R"({"label":"Orders","properties":{"path":"<dir>/scratch/given_orders.csv","hasHeader":true},"componentId":"src.csv"})",
                    std::nullopt, "given_orders.csv"},
        FixtureCase{"inline_json_after_spaces", "src.postgres", "  [{\"id\": 1}]", "",
                    R"({"label":"Orders","properties":{"path":"<dir>/scratch/given_orders.json"},"componentId":"src.json"})",
                    std::nullopt, "given_orders.json"},
        FixtureCase{"file_reader_keeps_its_other_properties", "src.excel", "book.xlsx", "book.xlsx",
                    R"({"label":"Orders","properties":{"connection":"pg","table":"o","path":"<dir>/tests/book.xlsx"},"componentId":"src.excel"})",
                    std::nullopt, ""},
        FixtureCase{"no_component_reads_a_tsv_file", "", "o.TSV", "o.TSV",
                    R"({"label":"Orders","properties":{"path":"<dir>/tests/o.TSV","hasHeader":true},"componentId":"src.csv"})",
                    std::nullopt, ""},
        FixtureCase{"spreadsheet_for_a_database_source", "src.postgres", "book.xlsx", "book.xlsx", std::nullopt,
                    "orders is a src.postgres and does not read a file, so its input has to be given as a "
                    "fixture FILE this can read in its place - name one ending .csv, .json, .jsonl, .ndjson or "
                    ".parquet",
                    ""},
        // A fixture of another format than the source parses fails here, naming the fixture.
        FixtureCase{"a_csv_file_for_a_json_source", "src.json", "o.csv", "o.csv", std::nullopt,
                    "the fixture given to orders (o.csv) holds CSV, but orders is a src.json, which reads JSON: give "
                    "it the rows as JSON (a .json or .jsonl file, or inline as a JSON array)",
                    ""},
        FixtureCase{"inline_csv_for_a_json_source", "src.jsonl", "id\n1\n", "", std::nullopt,
                    "the fixture given to orders (inline rows) holds CSV, but orders is a src.jsonl, which reads "
                    "JSON: give it the rows as JSON (a .json or .jsonl file, or inline as a JSON array)",
                    ""},
        FixtureCase{"json_lines_for_a_json_source", "src.json", "o.ndjson", "o.ndjson",
                    R"({"label":"Orders","properties":{"connection":"pg","table":"o","path":"<dir>/tests/o.ndjson"},"componentId":"src.json"})",
                    std::nullopt, ""},
        FixtureCase{"a_folder_is_no_fixture_file", "", "sub", "sub/x.csv",
                    R"({"label":"Orders","properties":{"path":"<dir>/scratch/given_orders.csv","hasHeader":true},"componentId":"src.csv"})",
                    std::nullopt, "given_orders.csv"}),
    [](const auto& info) { return info.param.name; });

TEST(ApplyFixture, ErrorsOfTheDocument) {
  const fs::path scratch = fs::temp_directory_path();
  Json no_nodes = Json::object();
  // A fixture text that names no file is written first, so use one that exists.
  EXPECT_EQ(apply_fixture(no_nodes, "a", "/etc/hostname", ".", "p.json", scratch / "x").error(),
            "pipeline has no nodes");
  // Each node stops at a different check: "a" has no data at all, and "b" has data whose
  // properties are a list. An id that is in neither, "ghost", stops earlier, at the search for the
  // node.
  Json doc = Json::parse(R"({"nodes": [{"id": "a"}, {"id": "b", "data": {"properties": []}}]})");
  EXPECT_EQ(apply_fixture(doc, "ghost", "/etc/hostname", ".", "p.json", scratch / "x").error(),
            "no node called ghost to give input to");
  EXPECT_EQ(apply_fixture(doc, "a", "/etc/hostname", ".", "p.json", scratch / "x").error(), "node a has no data");
  EXPECT_EQ(apply_fixture(doc, "b", "/etc/hostname", ".", "p.json", scratch / "x").error(),
            "node b properties are not an object");
}

// Ids become parts of file names, so separators and dots must not survive: "../../etc/x" turns
// into one plain name that cannot lead out of the scratch folder.
TEST(NodeFilePart, KeepsNoSeparatorOrDots) {
  EXPECT_EQ(node_file_part("a.b/c"), "a_b_c");
  EXPECT_EQ(node_file_part("../../etc/x"), "______etc_x");
  // The hyphen is kept. Replacement works on bytes: the blank gives one underscore and é, two
  // bytes in UTF-8, gives two, hence three at the end.
  EXPECT_EQ(node_file_part("Ab-9 é"), "Ab-9___");
}

// ---- Whole cases, run by the engine with the real DuckDB ----

// orders.csv -> big (amount >= ${min}, default 20) -> out.csv; and calc, a typed SQL step.
const char* kCasePipeline = R"({"parameters": {"min": {"default": "20"}},
  "nodes": [
    {"id": "orders", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
    {"id": "big", "type": "transform", "position": {"x": 1, "y": 0},
     "data": {"label": "Big", "componentId": "xf.filter", "properties": {"predicate": "amount >= ${min}"}}},
    {"id": "a.b/c", "type": "transform", "position": {"x": 1, "y": 1},
     "data": {"label": "Typed", "componentId": "code.sql",
              "properties": {"sql": "SELECT id, CAST(amount AS DECIMAL(18,2)) AS m FROM input"}}},
    {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
  "edges": [{"id": "e1", "source": "orders", "target": "big"}, {"id": "e2", "source": "big", "target": "out"},
            {"id": "e3", "source": "orders", "target": "a.b/c"}]})";

// One whole case run from pipeline to verdict.
struct RunCase {
  std::string name;
  // Pasted as it stands into the "cases" list of the test file, so it has to be a complete JSON
  // object.
  std::string test_case;  // one element of "cases"
  // Either a failed run or a failed check: both reach the test as the text evaluate_case returns,
  // and std::nullopt means the case passed.
  std::optional<std::string> failure;
  // Table rows that leave this out get the shared pipeline; it stays last so that they can.
  std::string pipeline = kCasePipeline;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunTestCase : public testing::TestWithParam<RunCase> {};

// Writes the pipeline and its inputs, runs the one case and checks the verdict, then makes sure
// that the run left no output of the sink and did not touch the pipeline file.
TEST_P(RunTestCase, RunsAsFarAsTheNode) {
  const RunCase& p = GetParam();
  CaseFolder folder;
  // Relative paths in a pipeline are read from the current folder, as in a headless run; the
  // tests run elsewhere, so the source names its file absolutely.
  std::string pipeline = p.pipeline;
  // Skips the opening quote and replaces the 10 characters of orders.csv, so the quotes around the
  // path stay. A pipeline without that text, as in nodes_not_a_list, is left alone.
  if (auto at = pipeline.find("\"orders.csv\""); at != std::string::npos)
    pipeline.replace(at + 1, 10, (folder.path() / "orders.csv").string());
  folder.write("p.json", pipeline);
  folder.write("orders.csv", "id,amount\n1,50\n2,60\n");
  // With the default minimum of 20 only the row 7,70 passes the filter and 8,8 does not, so the
  // case that uses this file expects one row whose id is 7.
  folder.write("tests/small.csv", "id,amount\n7,70\n8,8\n");
  // The pipeline's path is relative to the test file, which is placed in the tests folder, hence
  // the step up.
  auto loaded = load_test_file(folder.path() / "tests/a.test.json",
                               R"({"pipeline": "../p.json", "cases": [)" + p.test_case + "]}");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EngineContext ctx = new_run_handle(fs::path(SORBEL_BIN_DIR) / "duckdb");
  // Fixture names in "given" are looked up in the tests folder, and the files the run makes go to
  // scratch.
  CaseOutcome outcome =
      run_test_case(ctx, loaded->pipeline, folder.path() / "tests", loaded->cases[0], folder.scratch());
  EXPECT_EQ(evaluate_case(ctx, loaded->cases[0], outcome), p.failure);
  // A case runs only what its node needs: the sink elsewhere writes nothing, and the pipeline
  // file is only read.
  EXPECT_FALSE(fs::exists(folder.path() / "out.csv"));
  // Fixtures and the capture have to be put into a copy in memory: the file must still hold the
  // same bytes after the run.
  EXPECT_EQ(slurp_case_file(folder.path() / "p.json"), pipeline);
}

// The filter keeps amounts from the default of 20 up: the pipeline's own 50 and 60 both pass, and
// of the inline amounts 5 and 30 only the row with id 2 is left. The typed case checks that a
// decimal's precision and scale come through from the run. The last four rows fail before there
// are rows to judge, so their text comes from the run and not from a check; two of them bring a
// pipeline of their own.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunTestCase,
    testing::Values(
        RunCase{"the_pipelines_own_input_and_parameter_default",
                R"({"expect": {"node": "big", "rows": [{"id": 1, "amount": 50}, {"id": 2, "amount": 60}]}})",
                std::nullopt},
        RunCase{"inline_csv_fixture",
                R"({"given": {"orders": "id,amount\n1,5\n2,30\n"}, "expect": {"node": "big", "rows": [{"id": 2}]}})",
                std::nullopt},
        RunCase{"fixture_file_beside_the_test", R"({"given": {"orders": "small.csv"}, "expect": {"node": "big", "rowCount": 1, "sql": "SELECT min(id) = 7 FROM {rows}"}})",
                std::nullopt},
        RunCase{"a_wrong_expectation_fails", R"({"expect": {"node": "big", "rows": [{"id": 1}]}})",
                "expected 1 row(s), got 2"},
        RunCase{"precise_type_from_the_runs_preview",
                R"~({"expect": {"node": "a.b/c", "schema": {"m": "decimal(18, 2)", "id": "int64"}, "rowCount": 2}})~",
                std::nullopt},
        RunCase{"fixture_for_a_node_the_pipeline_lacks",
                R"({"given": {"ghost": "id\n1\n"}, "expect": {"node": "big", "rowCount": 0}})",
                "no node called ghost to give input to"},
        RunCase{"tested_node_the_pipeline_lacks", R"({"expect": {"node": "ghost", "rowCount": 0}})",
                "no node 'ghost' in this pipeline"},
        RunCase{"a_pipeline_without_edges", R"({"expect": {"node": "orders", "rowCount": 2}})",
                "pipeline has no edges",
                R"({"nodes": [{"id": "orders", "position": {"x": 0, "y": 0},
                    "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}}]})"},
        RunCase{"nodes_not_a_list", R"({"expect": {"node": "big", "rowCount": 0}})", "pipeline has no nodes",
                "{\"nodes\": 3}"}),
    [](const auto& info) { return info.param.name; });

// The id "a.b/c" contains a slash, which would otherwise make the capture file's path point into a
// subfolder that does not exist.
TEST(RunTestCase, CaptureFileIsNamedAfterTheSanitisedNode) {
  CaseFolder folder;
  std::string pipeline = kCasePipeline;
  // The shared pipeline is known to contain this text, so the position is used without a check; if
  // the path in kCasePipeline changes, this line has to follow.
  pipeline.replace(pipeline.find("\"orders.csv\"") + 1, 10, (folder.path() / "orders.csv").string());
  folder.write("p.json", pipeline);
  folder.write("orders.csv", "id,amount\n1,50\n");
  auto loaded = load_test_file(folder.path() / "a.test.json",
                               R"({"pipeline": "p.json", "cases": [{"expect": {"node": "a.b/c", "rowCount": 1}}]})");
  ASSERT_TRUE(loaded.has_value());
  EngineContext ctx = new_run_handle(fs::path(SORBEL_BIN_DIR) / "duckdb");
  CaseOutcome outcome = run_test_case(ctx, loaded->pipeline, folder.path(), loaded->cases[0], folder.scratch());
  // The message after the assertion is evaluated only when it fails, so the std::get for the
  // failure does not throw on a successful run.
  ASSERT_TRUE(std::holds_alternative<CaseRan>(outcome)) << std::get<CaseFailure>(outcome).text;
  EXPECT_EQ(std::get<CaseRan>(outcome).capture_file, folder.scratch() / "expect_a_b_c.json");
  EXPECT_TRUE(fs::exists(folder.scratch() / "expect_a_b_c.json"));
}

// Both "x.y" and "x/y" turn into x_y, so naming fixture files by the sanitised id alone would let
// the second overwrite the first. The inline rows turn the two database sources into CSV readers,
// so no database is contacted.
TEST(RunTestCase, NodesWhoseIdsSanitiseAlikeKeepTheirOwnFixtures) {
  CaseFolder folder;
  folder.write("p.json", R"({"nodes": [
    {"id": "x.y", "position": {"x": 0, "y": 0}, "data": {"label": "A", "componentId": "src.postgres", "properties": {}}},
    {"id": "x/y", "position": {"x": 0, "y": 1}, "data": {"label": "B", "componentId": "src.postgres", "properties": {}}},
    {"id": "u", "position": {"x": 1, "y": 0}, "data": {"label": "U", "componentId": "xf.union", "properties": {}}}],
    "edges": [{"id": "e1", "source": "x.y", "target": "u", "targetHandle": "main_1"},
              {"id": "e2", "source": "x/y", "target": "u", "targetHandle": "main_2"}]})");
  auto loaded = load_test_file(folder.path() / "a.test.json", R"({"pipeline": "p.json", "cases": [
    {"given": {"x.y": "id\n1\n", "x/y": "id\n2\n"},
     "expect": {"node": "u", "rows": [{"id": 1}, {"id": 2}], "unordered": true}}]})");
  ASSERT_TRUE(loaded.has_value());
  EngineContext ctx = new_run_handle(fs::path(SORBEL_BIN_DIR) / "duckdb");
  CaseOutcome outcome = run_test_case(ctx, loaded->pipeline, folder.path(), loaded->cases[0], folder.scratch());
  // Were the two sources to read one file, the union would hold the same id twice and the expected
  // 1 and 2 would not both be found.
  EXPECT_EQ(evaluate_case(ctx, loaded->cases[0], outcome), std::nullopt);
  EXPECT_TRUE(fs::exists(folder.scratch() / "given_x_y.csv"));
  // The second file gets a number behind the shared name, while the first keeps the plain one.
  EXPECT_TRUE(fs::exists(folder.scratch() / "given_x_y_2.csv"));
}

// The query multiplies out 200000 by 200000 rows, 40 billion pairs, which is far more than fits
// into the limit of one second set below.
TEST(RunTestCase, ACaseIsStoppedAtItsTimeLimit) {
  CaseFolder folder;
  folder.write("p.json", R"({"nodes": [
    {"id": "slow", "position": {"x": 0, "y": 0}, "data": {"label": "Slow", "componentId": "code.sql",
     "properties": {"sql": "SELECT sum(a.range * b.range) AS s FROM range(200000) a, range(200000) b"}}}],
    "edges": []})");
  auto loaded = load_test_file(folder.path() / "a.test.json",
                               R"({"pipeline": "p.json", "cases": [{"expect": {"node": "slow", "rowCount": 1}}]})");
  ASSERT_TRUE(loaded.has_value());
  EngineContext ctx = new_run_handle(fs::path(SORBEL_BIN_DIR) / "duckdb");
  // Set on this context only, so the other tests keep their own limit. The expected message
  // repeats the value as "1s".
  ctx.settings.test_case_timeout_secs = 1;
  CaseOutcome outcome = run_test_case(ctx, loaded->pipeline, folder.path(), loaded->cases[0], folder.scratch());
  // Hitting the limit has to come back as a CaseFailure, not as a CaseRan without rows, and the
  // next check reads its text.
  ASSERT_TRUE(std::holds_alternative<CaseFailure>(outcome));
  EXPECT_EQ(std::get<CaseFailure>(outcome).text,
            "the case ran longer than its time limit of 1s (SORBEL_TEST_CASE_TIMEOUT) and was stopped");
  EXPECT_FALSE(ctx.cancelled());  // the next case may run
}

}  // namespace
}  // namespace sorbel
