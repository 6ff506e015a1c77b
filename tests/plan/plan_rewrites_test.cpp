/*
 * Feeds small hand-built plans to three rewrites of stage SQL and compares the resulting text. The
 * rewrites turn a marked source into a view for a shared session, carry the loading of the spatial
 * extension along data edges, and replace variable references with subqueries. Each rewrite
 * changes the vector of stages in place, so a test builds its plan, runs one rewrite and then
 * reads the same stages back. The last test also runs a rewritten query through the DuckDB
 * program, because matching text alone would not show that the literals still have their value.
 */
#include "engine/plan/plan_rewrites.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/exec/duckdb/session_preamble.h"
#include "engine/readers/extension_sql.h"

namespace sorbel {
namespace {

// Limits, native step, sink and local target keep their defaults, so a test sets only the property
// it is about. The default component is an ordinary transform; sources, sinks and variable stages
// pass their own id.
PlanStage sql_stage(std::string id, std::string sql, std::string component = "xf.filter") {
  PlanStage s;
  s.node_id = std::move(id);
  s.component_id = std::move(component);
  s.sql = std::move(sql);
  return s;
}

// ----- shared session -----

const char* kSourceSql =
    "INSTALL postgres; LOAD postgres; ATTACH 'dbname=shop' AS sorbel_src_pg (TYPE POSTGRES, "
    "READ_ONLY); CREATE OR REPLACE TABLE \"pg\" AS SELECT * FROM sorbel_src_pg.public.orders; "
    "DETACH sorbel_src_pg; ";

// Carries both the shared-session mark and the snapshot step. Tests take one of them away or
// replace it to see which combinations are still rewritten.
PlanStage marked_source() {
  PlanStage s = sql_stage("pg", kSourceSql, "src.postgres");
  s.shared_session_source = true;
  s.native = NativeStage{"snapshot_attached_source", JsonValue(Json::object())};
  return s;
}

// Builds a new source, view and sink chain on each call, so a test can compare a rewritten plan
// with an untouched one from a second call.
std::vector<PlanStage> shared_plan() {
  return {marked_source(), sql_stage("f", "CREATE OR REPLACE VIEW \"f\" AS SELECT * FROM \"pg\""),
          sql_stage("out", "COPY \"f\" TO 'out.csv'", "snk.csv")};
}

TEST(SharedSession, MarkedSourceBecomesALiveViewOverTheAttachment) {
  auto stages = shared_plan();
  rewrite_for_shared_session(stages);
  // TABLE becomes VIEW and the closing DETACH goes. A view reads the attached database when it is
  // queried, so the attachment has to outlive this stage.
  EXPECT_EQ(stages[0].sql,
            "INSTALL postgres; LOAD postgres; ATTACH 'dbname=shop' AS sorbel_src_pg (TYPE "
            "POSTGRES, READ_ONLY); CREATE OR REPLACE VIEW \"pg\" AS SELECT * FROM "
            "sorbel_src_pg.public.orders");
  // The snapshot step is dropped as well, leaving the stage with its SQL alone.
  EXPECT_FALSE(stages[0].native.has_value());
  EXPECT_EQ(stages[1].sql, shared_plan()[1].sql);
}

// Each case changes one thing in a plan that would otherwise be rewritten. Several changes touch
// only the filter or the sink, yet it is the source that must stay as it was: the decision is made
// for the plan as a whole.
TEST(SharedSession, PlansThatCannotShareOneSessionStayAsTheyAre) {
  struct Case {
    const char* name;
    void (*change)(std::vector<PlanStage>&);
  };
  // The lambdas capture nothing, which is what lets them convert to the plain function pointer in
  // Case.
  const Case cases[] = {
      {"two attempts", [](auto& s) { s[1].limits.retry_attempts = 2; }},
      {"write mode error", [](auto& s) { s[2].sink.emplace().mode = "error"; }},
      {"time limit", [](auto& s) { s[1].limits.time_limit_ms = 1000; }},
      {"continue on failure", [](auto& s) { s[2].limits.continue_on_failure = true; }},
      {"native stage", [](auto& s) { s[1].native = NativeStage{"run_python", JsonValue()}; }},
      {"excel sink", [](auto& s) { s[2].component_id = "snk.excel"; }},
      {"other native step on source",
       [](auto& s) { s[0].native = NativeStage{"run_duckdb_materialize_sink", JsonValue()}; }},
      {"one stage", [](auto& s) { s.resize(1); }},
      {"no marked stage", [](auto& s) { s[0].shared_session_source = false; }},
  };
  for (const auto& c : cases) {
    auto stages = shared_plan();
    c.change(stages);
    // Copied after the change, so the comparison is with the altered plan and not with the one
    // shared_plan() returns.
    auto before = stages;
    rewrite_for_shared_session(stages);
    EXPECT_EQ(stages[0].sql, before[0].sql) << c.name;
    EXPECT_EQ(stages[0].native, before[0].native) << c.name;
  }
}

TEST(SharedSession, TrailingSemicolonsAndBlanksAfterTheDetachGo) {
  std::vector<PlanStage> stages{marked_source(), sql_stage("f", "SELECT 1")};
  // A marked source with no native step is rewritten too, unlike one with a different native step,
  // which the cases above expect to be left alone.
  stages[0].native.reset();
  // The cut reaches back past the DETACH over " ; ;" to the end of "SELECT 1", so no empty
  // statement is left behind.
  stages[0].sql = "ATTACH 'x' AS sorbel_src; CREATE OR REPLACE TABLE \"pg\" AS SELECT 1 ; ;DETACH sorbel_src; ";
  rewrite_for_shared_session(stages);
  EXPECT_EQ(stages[0].sql, "ATTACH 'x' AS sorbel_src; CREATE OR REPLACE VIEW \"pg\" AS SELECT 1");
}

// ----- spatial -----

TEST(Spatial, LoadingFollowsTheDataDownstream) {
  std::vector<PlanStage> stages{sql_stage("s", "INSTALL spatial; LOAD spatial; CREATE TABLE s AS SELECT 1"),
                                sql_stage("t", "CREATE VIEW t AS SELECT * FROM s"),
                                sql_stage("u", "CREATE VIEW u AS SELECT * FROM t"),
                                sql_stage("w", "LOAD spatial; CREATE VIEW w AS SELECT * FROM t"),
                                sql_stage("v", "CREATE VIEW v AS SELECT 2")};
  std::vector<PipelineEdge> edges(3);
  edges[0].source = "t", edges[0].target = "u";  // listed before s->t: needs a second pass
  edges[1].source = "s", edges[1].target = "t";
  edges[2].source = "t", edges[2].target = "w";
  // These point into edges, which must not grow or be moved while they are in use.
  std::vector<const PipelineEdge*> data_edges{&edges[0], &edges[1], &edges[2]};
  propagate_spatial(stages, data_edges);
  // The expected prefix comes from the same helper the readers provide, so the test checks where
  // the load goes and not its exact wording.
  const std::string load = extension_load_sql("spatial", false);
  EXPECT_EQ(stages[1].sql, load + "CREATE VIEW t AS SELECT * FROM s");
  EXPECT_EQ(stages[2].sql, load + "CREATE VIEW u AS SELECT * FROM t");
  // This stage is downstream too, but it already loads the extension and gets no second prefix.
  EXPECT_EQ(stages[3].sql, "LOAD spatial; CREATE VIEW w AS SELECT * FROM t");
  // No edge leads here, so the stage stays without the load.
  EXPECT_EQ(stages[4].sql, "CREATE VIEW v AS SELECT 2");
  EXPECT_EQ(stages[0].sql, "INSTALL spatial; LOAD spatial; CREATE TABLE s AS SELECT 1");
}

// ----- variables -----

PipelineNode setvar(std::string id, Json name) {
  // The name is taken as Json so that a test can also pass one that is not a text, such as 5.
  PipelineNode n;
  n.id = std::move(id);
  n.data.componentId = "ctl.setvar";
  n.data.properties = JsonValue(Json{{"name", std::move(name)}});
  return n;
}

// The name becomes the suffix of the generated test, so it must be unique and use only letters,
// digits and underscores.
struct VarCase {
  std::string name, sql, expected;
};

class SetvarRefs : public testing::TestWithParam<VarCase> {};

TEST_P(SetvarRefs, Rewrites) {
  std::vector<PlanStage> stages{sql_stage("q", GetParam().sql)};
  // The second name is padded with blanks on purpose: references to ${who} must still find it.
  inline_setvar_refs(stages, {setvar("v1", "limit"), setvar("v2", " who ")});
  EXPECT_EQ(stages[0].sql, GetParam().expected);
}

// A literal is split around the reference and joined with ||, and empty pieces are left out:
// '${who}' becomes the bare subquery, with no '' beside it. Escaped quotes stay with their piece,
// so 'a''${who}' gives 'a''' and then the subquery, where the last of the three quotes closes the
// literal.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetvarRefs,
    testing::Values(
        VarCase{"outside_quotes", "SELECT * FROM t LIMIT ${limit}",
                R"(SELECT * FROM t LIMIT (SELECT v FROM "sorbel_var__limit"))"},
        VarCase{"name_trimmed", "SELECT ${ limit }", R"(SELECT (SELECT v FROM "sorbel_var__limit"))"},
        VarCase{"whole_literal", "SELECT '${who}' AS w",
                R"(SELECT (SELECT v FROM "sorbel_var__who") AS w)"},
        VarCase{"inside_literal", "SELECT 'Hello ${who}!'",
                R"(SELECT 'Hello ' || (SELECT v FROM "sorbel_var__who") || '!')"},
        VarCase{"two_in_one_literal", "SELECT '${who}${limit}'",
                R"(SELECT (SELECT v FROM "sorbel_var__who") || (SELECT v FROM "sorbel_var__limit"))"},
        VarCase{"unknown_name", "SELECT '${nobody}', ${other}", "SELECT '${nobody}', ${other}"},
        VarCase{"unclosed", "SELECT ${limit", "SELECT ${limit"},
        VarCase{"escaped_quote_before", "SELECT 'it''s ${who}'",
                R"(SELECT 'it''s ' || (SELECT v FROM "sorbel_var__who"))"},
        VarCase{"escaped_quote_right_before", "SELECT 'a''${who}'",
                R"(SELECT 'a''' || (SELECT v FROM "sorbel_var__who"))"},
        VarCase{"escaped_quote_after", "SELECT '${who}''s'",
                R"(SELECT (SELECT v FROM "sorbel_var__who") || '''s')"},
        // The query's own empty literals and concatenations are not the rewrite's to remove.
        VarCase{"own_text_untouched", "SELECT 'x''' || '' || ${limit}",
                R"(SELECT 'x''' || '' || (SELECT v FROM "sorbel_var__limit"))"},
        // Read as DuckDB reads it: a quote inside a dollar quote, an escape string or a comment
        // opens nothing; dollar-quoted and escape strings are split in their own form; a quoted
        // name, a comment and a hex string keep their text.
        VarCase{"after_a_dollar_quote_with_an_apostrophe", "SELECT $$it's$$, ${limit}",
                R"(SELECT $$it's$$, (SELECT v FROM "sorbel_var__limit"))"},
        VarCase{"inside_a_dollar_quote", "SELECT $t$Hello ${who}!$t$",
                R"(SELECT $t$Hello $t$ || (SELECT v FROM "sorbel_var__who") || $t$!$t$)"},
        VarCase{"inside_an_escape_string", "SELECT E'it\\'s ${who}'",
                R"(SELECT E'it\'s ' || (SELECT v FROM "sorbel_var__who"))"},
        VarCase{"after_a_comment_with_an_apostrophe", "SELECT 1 -- it's\n, ${limit}",
                "SELECT 1 -- it's\n, (SELECT v FROM \"sorbel_var__limit\")"},
        VarCase{"in_a_comment", "SELECT 1 /* ${limit} */", "SELECT 1 /* ${limit} */"},
        VarCase{"in_a_quoted_name", "SELECT 1 AS \"${who}\"", "SELECT 1 AS \"${who}\""},
        VarCase{"in_a_hex_string", "SELECT X'${who}'", "SELECT X'${who}'"}),
    [](const auto& info) { return info.param.name; });

TEST(SetvarRefsPlan, LeavesSetvarStagesAndVariableFreePlansAlone) {
  std::vector<PlanStage> stages{sql_stage("v1", "SELECT '${limit}'", "ctl.setvar"),
                                sql_stage("q", "SELECT ${limit}")};
  // The stage v1 holds a reference to a known variable and still keeps its text, while q, with the
  // same reference, is rewritten.
  inline_setvar_refs(stages, {setvar("v1", "limit")});
  EXPECT_EQ(stages[0].sql, "SELECT '${limit}'");
  EXPECT_EQ(stages[1].sql, R"(SELECT (SELECT v FROM "sorbel_var__limit"))");

  // Names that are not texts, and a component id in another case, set nothing.
  PipelineNode loud = setvar("v3", "limit");
  loud.data.componentId = "CTL.SETVAR";
  std::vector<PlanStage> plain{sql_stage("q", "SELECT ${limit}")};
  // Neither node defines a variable here, so the reference stays as written.
  inline_setvar_refs(plain, {setvar("v1", 5), loud});
  EXPECT_EQ(plain[0].sql, "SELECT ${limit}");
}

// A sink file whose name takes a variable is no longer one quoted name: the stage stops
// claiming a partial file (DuckDB answers such a target itself); a fixed name keeps its claim.
TEST(SetvarRefsPlan, ASinkFileNamedByAVariableIsNoLongerStaged) {
  // The path goes into the COPY text, the sink and the local target alike, as in a stage that
  // claims its file.
  auto local_sink = [](std::string id, std::string path) {
    PlanStage s = sql_stage(std::move(id), "COPY \"f\" TO '" + path + "' (FORMAT CSV, USE_TMP_FILE false)",
                            "snk.csv");
    s.sink.emplace();
    s.sink->path = path;
    s.local_target = path;
    return s;
  };
  std::vector<PlanStage> stages{local_sink("named", "out/${who}.csv"),
                                local_sink("fixed", "out/x.csv"),
                                local_sink("unset", "out/${nobody}.csv")};
  inline_setvar_refs(stages, {setvar("v", "who")});
  // The target is now 'out/' || (subquery) || '.csv', an expression whose value is not known from
  // the plan. The SQL is printed on failure to show what the rewrite made of it.
  EXPECT_EQ(stages[0].local_target, std::nullopt) << stages[0].sql;
  EXPECT_EQ(stages[1].local_target, "out/x.csv");
  // No node sets nobody, so the literal stays whole and the claim with it.
  EXPECT_EQ(stages[2].local_target, "out/${nobody}.csv");
}

// The rewritten literals must still be the same text to DuckDB.
TEST(SetvarRefsPlan, RewrittenLiteralsKeepTheirValueInDuckDB) {
  // Covers a reference between text, alone in a literal, between doubled quotes, in a dollar quote
  // that holds a semicolon, and between backslash-escaped quotes.
  std::vector<PlanStage> stages{sql_stage(
      "q", "SELECT 'Hello ${who}!' || '|' || '${who}' || '|' || 'it''s ${who}''s' || '|' || $$a;${who}$$ || '|' || "
           "E'\\'${who}\\'' AS r;")};
  inline_setvar_refs(stages, {setvar("v", "who")});
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("plan_rewrites_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "q.sql";
  // The table stands in for what a variable stage would leave: the name and the column v that the
  // subqueries read. The stream is a temporary, so the file is flushed and closed at the end of
  // this statement, before the program reads it.
  std::ofstream(script) << "CREATE TABLE sorbel_var__who AS SELECT 'Ann' AS v;\n"
                        << stages[0].sql << "\n";
  std::string command = std::string(SORBEL_BIN_DIR "/duckdb") + " -json -bail :memory: < " +
                        script.string();
  std::string output;
  // If the program cannot be started or prints nothing, output stays empty and the comparison
  // below fails.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) output += buf;
    ::pclose(pipe);
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(output, "[{\"r\":\"Hello Ann!|Ann|it's Ann's|a;Ann|'Ann'\"}]\n");
}

}  // namespace
}  // namespace sorbel
