// `drift` on real CSV, Parquet and JSON files through the built runner and `duckdb`: the text
// and JSON reports, the exit codes a CI job gates on, and the argument rules.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// One source node with a declared schema (a JSON array of columns).
std::string drift_source(const std::string& id, const std::string& component, const std::string& path,
                         const std::string& schema) {
  return R"({"id": ")" + id + R"(", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "L)" + id + R"(", "componentId": ")" + component +
         R"(", "properties": {"path": ")" + path + R"("}, "schema": )" + schema + "}}";
}

std::string drift_pipeline(const std::vector<std::string>& nodes) {
  std::string out = R"({"nodes": [)";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? ", " : "") + nodes[i];
  return out + R"(], "edges": []})";
}

const std::string kIdName = R"([{"name": "id", "type": "int32"}, {"name": "name", "type": "string"}])";
// DuckDB reads the digits of a CSV column as BIGINT.
const std::string kCsvIdName = R"([{"name": "id", "type": "int64"}, {"name": "name", "type": "string"}])";

ProcResult run_drift(const fs::path& cwd, std::vector<std::string> extra) {
  std::vector<std::string> args{"drift"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_runner(args, cwd, {{"SORBEL_DUCKDB_BIN", duckdb_bin().string()}});
}

void write_parquet(const fs::path& dir, const std::string& file, const std::string& select) {
  auto r = run_program(duckdb_bin(), {"-c", "COPY (" + select + ") TO '" + file + "' (FORMAT parquet)"}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
}

TEST(DriftCommand, AddedColumnAloneIsDriftButExitsZero) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,name,extra\n1,a,x\n");
  write_text(dir.path() / "p.json", drift_pipeline({drift_source("src", "src.csv", "in.csv", kCsvIdName)}));
  auto r = run_drift(dir.path(), {"p.json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "drift: p.json\n"
            "  src (Lsrc) [src.csv]: drift\n"
            "    + added:   extra\n"
            "  summary: 1 checked, 1 with drift, 0 breaking, 0 not-introspectable, 0 unreadable, 0 "
            "no-schema\n");
  EXPECT_EQ(r.err, "");
}

// A missing Parquet column and a JSON type change are breaking; a matching source, one without
// a declared schema and an unreadable one are reported and do not change the verdict.
TEST(DriftCommand, MissingColumnOrTypeChangeExitsOne) {
  TempDir dir;
  write_parquet(dir.path(), "p.parquet", "SELECT 1::INTEGER AS id, 'a' AS name");
  write_text(dir.path() / "in.json", R"([{"id": 1, "name": "a"}])");
  write_text(dir.path() / "same.csv", "id,name\n1,a\n");
  const std::string with_gone =
      R"([{"name": "id", "type": "int32"}, {"name": "name", "type": "string"}, {"name": "gone", "type": "string"}])";
  write_text(dir.path() / "p.json",
             drift_pipeline({drift_source("pq", "src.parquet", "p.parquet", with_gone),
                             drift_source("js", "src.json", "in.json", kIdName),
                             drift_source("ok", "src.csv", "same.csv", kCsvIdName),
                             drift_source("none", "src.csv", "same.csv", "[]"),
                             drift_source("lost", "src.csv", "lost.csv", kIdName)}));
  auto r = run_drift(dir.path(), {"--pipeline", "p.json"});
  EXPECT_EQ(r.code, 1) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 11u) << r.out;
  EXPECT_EQ(lines[0], "drift: p.json");
  EXPECT_EQ(lines[1], "  pq (Lpq) [src.parquet]: drift");
  EXPECT_EQ(lines[2], "    - missing: gone");
  EXPECT_EQ(lines[3], "  js (Ljs) [src.json]: drift");
  EXPECT_EQ(lines[4], "    ~ type:    id int32 -> int64");
  EXPECT_EQ(lines[5], "  ok (Lok) [src.csv]: match");
  EXPECT_EQ(lines[6], "  none (Lnone) [src.csv]: no_declared_schema");
  EXPECT_EQ(lines[7], "    (no declared schema to compare against (run Autodetect to capture one))");
  EXPECT_EQ(lines[8], "  lost (Llost) [src.csv]: unreadable");
  EXPECT_TRUE(lines[9].starts_with("    (could not read the source: query: ")) << lines[9];
  EXPECT_EQ(lines.back(),
            "  summary: 3 checked, 2 with drift, 2 breaking, 0 not-introspectable, 1 unreadable, 1 "
            "no-schema");

  auto j = run_drift(dir.path(), {"p.json", "--json"});
  EXPECT_EQ(j.code, 1);
  auto report = nlohmann::ordered_json::parse(j.out);
  EXPECT_EQ(report["hasBreaking"], true);
  EXPECT_EQ(report["sources"][0]["missingColumns"], nlohmann::ordered_json::parse(R"(["gone"])"));
  EXPECT_EQ(report["sources"][1]["typeChanges"],
            nlohmann::ordered_json::parse(R"([{"column": "id", "declared": "int32", "live": "int64"}])"));
  EXPECT_EQ(report["summary"]["unreadable"], 1);
  EXPECT_EQ(j.out.back(), '\n');
  EXPECT_NE(j.out[j.out.size() - 2], '\n');
}

// A bare file name takes the current folder as its workspace: its secrets.env fills the path.
TEST(DriftCommand, BareFileNameUsesTheCurrentFolderAsWorkspace) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,name\n1,a\n");
  write_text(dir.path() / "secrets.env", "DRIFT_INPUT=in.csv\n");
  write_text(dir.path() / "p.json",
             drift_pipeline({drift_source("src", "src.csv", "${ENV:DRIFT_INPUT}", kCsvIdName)}));
  auto r = run_drift(dir.path(), {"p.json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).at(1), "  src (Lsrc) [src.csv]: match") << r.out;
}

// A value from the secrets file never shows in a note, even when the probe's error quotes it.
TEST(DriftCommand, NotesMaskSecretValues) {
  TempDir dir;
  write_text(dir.path() / "secrets.env", "DRIFT_HIDDEN=hidden-7f3a9.csv\n");
  write_text(dir.path() / "p.json",
             drift_pipeline({drift_source("src", "src.csv", "${ENV:DRIFT_HIDDEN}", kCsvIdName)}));
  auto r = run_drift(dir.path(), {"p.json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("unreadable"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("${ENV:DRIFT_HIDDEN}"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hidden-7f3a9"), std::string::npos) << r.out;
}

struct DriftArgCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::string err;
};

class DriftArguments : public testing::TestWithParam<DriftArgCase> {};

TEST_P(DriftArguments, RefuseOrHelpBeforeReadingAnything) {
  TempDir dir;
  write_text(dir.path() / "b.json", drift_pipeline({}));
  write_text(dir.path() / "broken.json", "{\"nodes\": [");
  const auto& c = GetParam();
  auto r = run_drift(dir.path(), c.args);
  EXPECT_EQ(r.code, c.code) << r.out << r.err;
  if (c.code == 2) {
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriftArguments,
    testing::Values(
        DriftArgCase{"no_arguments", {}, 2, "sorbel-runner: --pipeline <file.json> is required\n"},
        DriftArgCase{"unknown_before_help", {"--bogus", "--help"}, 2, "sorbel-runner: unknown argument: --bogus\n"},
        DriftArgCase{"second_bare_path", {"--pipeline", "a.json", "b.json"}, 2, "sorbel-runner: unknown argument: b.json\n"},
        DriftArgCase{"single_dash", {"-x"}, 2, "sorbel-runner: unknown argument: -x\n"},
        DriftArgCase{"flag_without_value", {"--pipeline"}, 2, "sorbel-runner: --pipeline needs a value\n"},
        DriftArgCase{"duckdb_without_value", {"b.json", "--duckdb"}, 2, "sorbel-runner: --duckdb needs a value\n"},
        DriftArgCase{"missing_file", {"absent.json"}, 2, "sorbel-runner: read absent.json: No such file or directory\n"},
        DriftArgCase{"later_pipeline_wins", {"a.json", "--pipeline", "b.json"}, 0, ""},
        DriftArgCase{"help_after_path", {"absent.json", "--help"}, 0, ""}),
    [](const testing::TestParamInfo<DriftArgCase>& info) { return std::string(info.param.name); });

TEST(DriftCommand, HelpAndParseErrors) {
  TempDir dir;
  auto help = run_drift(dir.path(), {"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("sorbel-runner drift - detect schema drift in a pipeline's sources\n"));
  EXPECT_TRUE(help.out.ends_with("2 usage/IO error.\n"));
  EXPECT_EQ(help.out.size(), 944u);

  write_text(dir.path() / "broken.json", "{\"nodes\": [");
  auto broken = run_drift(dir.path(), {"broken.json"});
  EXPECT_EQ(broken.code, 2);
  EXPECT_TRUE(broken.err.starts_with("sorbel-runner: parse broken.json: ")) << broken.err;
}

}  // namespace
}  // namespace sorbel::e2e
