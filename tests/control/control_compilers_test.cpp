/*
 * Compiles one control node at a time and compares the resulting stage, or the refusal, with exact
 * SQL, settings and error texts. Most tests go through `compile`, which builds node `n1` with
 * label `L`, feeds it the relation `up` and hands back the stage; `error_of` runs the same path
 * and turns a refusal into its message. Those fixed names reappear in the expected texts, so
 * changing a default in a helper changes many expectations. Steps that only need SQL are judged by
 * `sql`, while steps with runtime work are judged through `settings`, which reads their native
 * part. The last test is separate: it compares a list of setting keys with the component catalog
 * on disk.
 */
#include "engine/plan/compilers/control_compilers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "engine/base/sql/json_lines.h"

namespace sorbel {
namespace {

// The label and id both matter to the expectations: errors print them as `L (ctl.file / n1)`, and
// the id names the relations a step creates.
PipelineNode node(std::string id, Json props) {
  PipelineNode n;
  n.id = std::move(id);
  n.data.label = "L";
  n.data.properties = JsonValue(std::move(props));
  return n;
}

// One upstream relation on the `main` port. Tests for a missing connection pass an empty
// `NodeInputs{}` instead, because leaving the argument out means connected to `up`.
NodeInputs main_in(std::string rel = "up") { return NodeInputs{{"main", {std::move(rel)}}}; }

// A refusal by the compiler is returned early by TRY_ASSIGN, and an id the compiler does not claim
// becomes an error too, so a value here means the step was both claimed and compiled. `counts`
// maps a relation name to its number of readers; it matters to the switch, which builds a case
// only if it is counted.
Result<PlanStage> compile(std::string_view id, Json props, NodeInputs inputs = main_in(),
                          std::map<std::string, std::uint64_t> counts = {}) {
  PlanStage stage;
  TRY_ASSIGN(bool handled, compile_control_step(node("n1", std::move(props)), id, inputs, counts, stage));
  if (!handled) return other_error("not handled");
  return stage;
}

// Returns the word "compiled" when no error came back, so the caller's text comparison fails with
// a readable difference. The kind check does not stop the test, so a refusal of another kind
// reports both the kind and the message.
std::string error_of(std::string_view id, Json props, NodeInputs inputs = main_in()) {
  auto r = compile(id, std::move(props), std::move(inputs));
  if (r) return "compiled";
  EXPECT_EQ(r.error().kind(), ErrorKind::Config);
  return r.error().message();
}

// Reads the native part without checking that it exists, so use it only on stages of steps that
// have one; a switch or parallelize stage has none. The reference points into the stage, which
// must outlive it.
const Json& settings(const PlanStage& s) { return s.native->settings.get(); }

// An id outside the control family is answered with `false`, not with an error, and the stage
// filled in beforehand must come back as it was. A caller can therefore offer the same stage to
// another compiler.
TEST(ControlCompile, OtherComponentsAreNotTouched) {
  PlanStage stage;
  stage.sql = "keep";
  auto r = compile_control_step(node("n", Json::object()), "xf.filter", main_in(), stage);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(stage.sql, "keep");
}

// ----- ctl.switch -----

TEST(ControlCompile, SwitchBuildsReadCasesAndAlwaysTheDefault) {
  // The blank condition of `b` is dropped before numbering, so `c` becomes case 2, not case 3. One
  // reader gives a view and two give a table.
  auto s = compile("ctl.switch", Json{{"branches", Json{{"a", "x > 1"}, {"b", "  "}, {"c", "y = 2"}}}},
                   main_in(), {{"n1__case_1", 1}, {"n1__case_2", 2}});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Each case excludes the conditions before it, so a row goes to its first match only: x = 5, y =
  // 2 lands in case 1 and fails case 2. COALESCE turns a NULL condition into FALSE; without it
  // `NOT (x > 1)` would be NULL for a NULL x and the row would be lost from the later cases and
  // the default as well. The default is built although the counts do not mention it.
  EXPECT_EQ(s->sql,
            "CREATE OR REPLACE VIEW \"n1__case_1\" AS SELECT * FROM \"up\" WHERE COALESCE((x > 1), FALSE); "
            "CREATE OR REPLACE TABLE \"n1__case_2\" AS SELECT * FROM \"up\" WHERE COALESCE((y = 2), FALSE) "
            "AND NOT COALESCE((x > 1), FALSE); "
            "CREATE OR REPLACE VIEW \"n1__default\" AS SELECT * FROM \"up\" WHERE NOT COALESCE((x > 1), FALSE) "
            "AND NOT COALESCE((y = 2), FALSE)");
  // No relation under the node's own id: nothing may count or preview one.
  EXPECT_TRUE(s->no_relation);
  // The routing is done wholly in SQL, so there is no native step to run.
  EXPECT_FALSE(s->native.has_value());
}

// Four conditions go in and the fourth is ignored, so a row with a = 4 belongs to the default.
// Only case 3 has a reader here; case 1 is not created, yet case 3 keeps its number, since later
// steps refer to it by that name.
TEST(ControlCompile, SwitchKeepsThreeConditionsAndSkipsUnreadCases) {
  Json branches = Json::array();
  for (const char* c : {"a=1", "a=2", "a=3", "a=4"}) branches.push_back(Json{{"value", c}});
  auto s = compile("ctl.switch", Json{{"branches", branches}}, main_in(), {{"n1__case_3", 1}});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->sql.find("n1__case_1"), std::string::npos);
  EXPECT_NE(s->sql.find("n1__case_3"), std::string::npos);
  EXPECT_EQ(s->sql.find("a=4"), std::string::npos);
}

// Branches given as plain text count as no branches at all. The missing connection has a wording
// of its own here, different from the `'main' input` text of the other steps.
TEST(ControlCompile, SwitchErrors) {
  EXPECT_EQ(error_of("ctl.switch", Json{{"branches", "x > 1"}}),
            "L (ctl.switch / n1): Switch needs at least one branch condition");
  EXPECT_EQ(error_of("ctl.switch", Json{{"branches", Json{{"a", "x"}}}}, NodeInputs{}),
            "L (ctl.switch / n1): ctl.switch is missing its input connection");
}

// ----- wait, throttle, checkpoint, dead-letter -----

struct WaitCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* component;
  Json props;
  // Empty means the step sets no wait at all, which is distinct from a wait of 0.
  std::optional<std::uint64_t> wait;
};

class WaitSteps : public testing::TestWithParam<WaitCase> {};

// The delay travels only in `limits.wait_ms`; the SQL is the same pass-through view for each case,
// with or without a wait.
TEST_P(WaitSteps, Milliseconds) {
  auto s = compile(GetParam().component, GetParam().props);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->limits.wait_ms, GetParam().wait);
  EXPECT_EQ(s->sql, "CREATE OR REPLACE VIEW \"n1\" AS SELECT * FROM \"up\"");
}

// A wait is duration times unit: 2 minutes is 2 * 60 * 1000 = 120000. An unknown unit such as
// `Minutes` counts as seconds, giving 2000, and a product past 64 bits stops at the largest value
// instead of wrapping. A throttle is 1000 / rate: 3 gives 333, 0.5 gives 2000, and 5000 gives 0.2,
// which is raised to 1 so that the throttle still acts. A numeric rate of 0 is taken as given and
// means no wait, while a rate in text is passed over for `rowsPerSecond`: 1000 / 10 = 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitSteps,
    testing::Values(
        WaitCase{"minutes", "ctl.wait", Json{{"duration", 2}, {"unit", "minutes"}}, 120000},
        WaitCase{"unit_case_matters", "ctl.wait", Json{{"duration", 2}, {"unit", "Minutes"}}, 2000},
        WaitCase{"ms", "ctl.wait", Json{{"duration", 5}, {"unit", "ms"}}, 5},
        WaitCase{"zero", "ctl.wait", Json{{"duration", 0}}, std::nullopt},
        WaitCase{"negative", "ctl.wait", Json{{"duration", -1}}, std::nullopt},
        WaitCase{"text", "ctl.wait", Json{{"duration", "3"}}, std::nullopt},
        WaitCase{"saturates", "ctl.wait", Json{{"duration", 18446744073709551ull}, {"unit", "hours"}},
                 18446744073709551615ull},
        WaitCase{"rate_100", "ctl.throttle", Json{{"rate", 100}}, 10},
        WaitCase{"rate_5000", "ctl.throttle", Json{{"rate", 5000}}, 1},
        WaitCase{"rate_half", "ctl.throttle", Json{{"rate", 0.5}}, 2000},
        WaitCase{"rate_3", "ctl.throttle", Json{{"rate", 3}}, 333},
        WaitCase{"rate_zero_wins", "ctl.throttle", Json{{"rate", 0}, {"rowsPerSecond", 10}}, std::nullopt},
        WaitCase{"rate_text_falls_back", "ctl.throttle", Json{{"rate", "10"}, {"rowsPerSecond", 10}}, 100}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ControlCompile, CheckpointAndDeadLetter) {
  // The quote in the path is doubled inside the SQL literal, but `local_target` keeps the path as
  // the user wrote it, because it is a file path and not SQL.
  auto cp = compile("ctl.checkpoint", Json{{"path", "it's.parquet"}});
  ASSERT_TRUE(cp.has_value());
  // The pass-through view, then the kept copy of the upstream rows (its rows are checked by the
  // end-to-end tests).
  EXPECT_TRUE(cp->sql.starts_with("CREATE OR REPLACE VIEW \"n1\" AS SELECT * FROM \"up\";\n")) << cp->sql;
  EXPECT_NE(cp->sql.find("FROM (DESCRIBE (SELECT * FROM \"up\"))"), std::string::npos) << cp->sql;
  EXPECT_NE(cp->sql.find(" TO 'it''s.parquet' (FORMAT PARQUET, KV_METADATA {'sorbel.kept_types': "
                         "getvariable('sorbel_kept_types')}, USE_TMP_FILE false);"),
            std::string::npos)
      << cp->sql;
  EXPECT_EQ(cp->local_target, "it's.parquet");
  // A checkpoint writes a file and still passes its rows on, so it must not be taken for the end
  // of a branch.
  EXPECT_FALSE(cp->is_sink());
  // A remote address has no local target, and the USE_TMP_FILE option is left out of its COPY.
  auto remote_cp = compile("ctl.checkpoint", Json{{"storage", "s3://b/cp.parquet"}});
  ASSERT_TRUE(remote_cp.has_value());
  EXPECT_EQ(remote_cp->local_target, std::nullopt);
  EXPECT_NE(remote_cp->sql.find("TO 's3://b/cp.parquet' (FORMAT PARQUET, KV_METADATA {'sorbel.kept_types': "
                                "getvariable('sorbel_kept_types')});"),
            std::string::npos)
      << remote_cp->sql;
  EXPECT_EQ(error_of("ctl.checkpoint", Json{{"storage", ""}, {"path", "x"}}),
            "ctl.checkpoint: checkpoint storage path required");

  // `CSV` does not select a CSV writer: the expected SQL is the JSON lines copy. The append mode
  // is carried in the sink record.
  auto dl = compile("ctl.deadletter", Json{{"destination", "/d/x.csv"}, {"format", "CSV"}, {"mode", "append"}});
  ASSERT_TRUE(dl.has_value());
  EXPECT_EQ(dl->sql, json_lines_copy_sql("up", "'/d/x.csv'", false, "USE_TMP_FILE false"));
  EXPECT_EQ(dl->local_target, "/d/x.csv");
  EXPECT_TRUE(dl->is_sink());
  EXPECT_EQ(dl->sink.value().path, "/d/x.csv");
  EXPECT_EQ(dl->sink.value().mode, "append");
  EXPECT_EQ(dl->input_relation, "up");
  // Parquet is the format that switches the writer. Unlike the checkpoint's copy, this one also
  // asks for ZSTD compression.
  auto pq = compile("ctl.deadletter", Json{{"path", "/d/x"}, {"format", "parquet"}});
  ASSERT_TRUE(pq.has_value());
  EXPECT_NE(pq->sql.find("TO '/d/x' (FORMAT PARQUET, KV_METADATA {'sorbel.kept_types': "
                         "getvariable('sorbel_kept_types')}, COMPRESSION 'ZSTD', USE_TMP_FILE false);"),
            std::string::npos)
      << pq->sql;
  // As with the checkpoint, a remote destination loses both the local target and the temporary
  // file option.
  auto remote_dl = compile("ctl.deadletter", Json{{"path", "gs://b/dl.json"}});
  ASSERT_TRUE(remote_dl.has_value());
  EXPECT_EQ(remote_dl->local_target, std::nullopt);
  EXPECT_EQ(remote_dl->sql, json_lines_copy_sql("up", "'gs://b/dl.json'", false, ""));
  EXPECT_EQ(error_of("ctl.deadletter", Json::object()), "ctl.deadletter: dead letter destination required");
  EXPECT_EQ(error_of("ctl.wait", Json::object(), NodeInputs{}), "L (n1) is missing its 'main' input");
}

// ----- variable, marker, log, die, file, run events -----

TEST(ControlCompile, SetvarTrimsAndReadsFirstRow) {
  // Name and value are both trimmed, so ` limit ` names the table `sorbel_var__limit`. With no
  // input the expression is evaluated by itself, and the node's own view is an empty one, so that
  // a relation named `n1` exists either way.
  auto alone = compile("ctl.setvar", Json{{"name", " limit "}, {"value", " 40 + 2 "}}, NodeInputs{});
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->sql,
            "CREATE OR REPLACE TABLE \"sorbel_var__limit\" AS SELECT (40 + 2) AS v;\n"
            "CREATE OR REPLACE VIEW \"n1\" AS SELECT 'set' AS status WHERE 1=0");
  // With an input the expression is evaluated over the upstream rows. LIMIT 1 keeps the variable
  // to a single value even for an expression that yields one value per row, and the node's view
  // passes the rows on unchanged.
  auto fed = compile("ctl.setvar", Json{{"name", "m"}, {"value", "max(x)"}});
  ASSERT_TRUE(fed.has_value());
  EXPECT_EQ(fed->sql,
            "CREATE OR REPLACE TABLE \"sorbel_var__m\" AS SELECT (max(x)) AS v FROM \"up\" LIMIT 1;\n"
            "CREATE OR REPLACE VIEW \"n1\" AS SELECT * FROM \"up\"");
  EXPECT_EQ(fed->input_relation, "up");
  EXPECT_EQ(error_of("ctl.setvar", Json{{"value", "1"}}),
            "ctl.setvar: `name` is required - it is the name later steps write as ${name}");
  // A value of spaces counts as missing, since it is trimmed before the check.
  EXPECT_EQ(error_of("ctl.setvar", Json{{"name", "a"}, {"value", " "}}),
            "ctl.setvar: `value` is required - it is the expression that produces the value");
}

TEST(ControlCompile, LogWarnDieDefaults) {
  auto warn = compile("ctl.warn", Json::object(), NodeInputs{});
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->native->kind, kLogStepKind);
  EXPECT_EQ(settings(*warn), (Json{{"level", "warn"}, {"message", "warning"}}));
  EXPECT_EQ(warn->sql, "CREATE OR REPLACE VIEW \"n1\" AS SELECT 'logged' AS status WHERE 1=0");
  // A blank message is replaced by the step's default, but a message with any text keeps its outer
  // spaces, as the next case shows; trimming is used for the test only.
  auto log = compile("ctl.log", Json{{"message", " "}});
  EXPECT_EQ(settings(*log), (Json{{"level", "info"}, {"message", "log"}}));
  auto kept = compile("ctl.log", Json{{"message", " hi "}});
  EXPECT_EQ(settings(*kept)["message"], " hi ");

  // `dieIf` is a second spelling of `condition`, read when `condition` is absent. A `condition`
  // that is present but blank still hides `dieIf` and gives `always`.
  auto die = compile("ctl.die", Json{{"dieIf", "no-rows"}});
  EXPECT_EQ(settings(*die), (Json{{"message", "Pipeline stopped by Die"}, {"condition", "no-rows"}}));
  auto spaces = compile("ctl.die", Json{{"condition", "  "}, {"dieIf", "no-rows"}});
  EXPECT_EQ(settings(*spaces)["condition"], "always");
}

TEST(ControlCompile, FileOps) {
  // No `op` means copy. The text "false" is not a boolean, so `overwrite` keeps its default of
  // true.
  auto copy = compile("ctl.file", Json{{"source", "a"}, {"destination", "b"}, {"overwrite", "false"}});
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(settings(*copy), (Json{{"op", "copy"}, {"source", "a"}, {"destination", "b"},
                                   {"overwrite", true}, {"failOnError", false}}));
  // The operation is matched without regard to case, and delete needs no destination. It is not
  // trimmed, though: ` move` with its leading space is refused, and the message quotes it so the
  // space can be seen.
  EXPECT_TRUE(compile("ctl.file", Json{{"op", "DELETE"}, {"source", "a"}}).has_value());
  // Two file steps in one pipeline are told apart by the node each message names.
  EXPECT_EQ(error_of("ctl.file", Json{{"op", " move"}, {"source", "a"}}),
            "L (ctl.file / n1): unknown op \" move\" - expected \"copy\", \"move\", \"delete\" or \"archive\"");
  EXPECT_EQ(error_of("ctl.file", Json{{"op", "archive"}, {"source", "a"}}),
            "L (ctl.file / n1): destination required for archive");
  EXPECT_EQ(error_of("ctl.file", Json::object()), "L (ctl.file / n1): source required");
  // This step needs no input and leaves the SQL empty; its native kind alone says what to run.
  auto events = compile("src.runevents", Json::object(), NodeInputs{});
  EXPECT_EQ(events->native->kind, kRunEventsStepKind);
  EXPECT_TRUE(events->sql.empty());
}

// ----- sub-pipeline, loop and fallback -----

TEST(ControlCompile, SubPipelineReturnsRowsAndParams) {
  // An empty `contextVariables` object gives way to `parameters`, so A and B are passed in order
  // and the return file comes after them as a third entry.
  auto s = compile("ctl.runjob",
                   Json{{"path", "child.json"}, {"contextVariables", Json::object()},
                        {"parameters", Json{{"A", "1"}, {"B", "2"}}}, {"returnsRows", true}});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const Json& set = settings(*s);
  EXPECT_EQ(set["pipeline_ref"], "child.json");
  ASSERT_EQ(set["params"].size(), 3u);
  EXPECT_EQ(set["params"][0], Json::array({"A", "1"}));
  EXPECT_EQ(set["params"][2][0], "SORBEL_RETURN");
  // The path differs between compilations, so the test takes it from the settings and builds the
  // expected SQL around it. Child and parent must agree on this path: it is passed to the child as
  // SORBEL_RETURN, and the node's view reads the same file.
  std::string file = set["params"][2][1];
  EXPECT_NE(file.find("sorbel-return-"), std::string::npos);
  EXPECT_TRUE(file.ends_with("-n1.parquet")) << file;
  EXPECT_EQ(s->sql, "CREATE OR REPLACE VIEW \"n1\" AS SELECT * FROM read_parquet('" + file + "')");
  // The input is connected, but without `passesRows` the step does not claim to read it.
  EXPECT_FALSE(s->input_relation.has_value());

  // Compiling the same node id again must give another file, or two steps could overwrite each
  // other's returned rows.
  auto next = compile("ctl.trigger", Json{{"pipelineRef", "c"}, {"returnsRows", true}});
  std::string file2 = settings(*next)["params"][0][1];
  EXPECT_NE(file, file2);

  // A blank `pipelineRef` is an error even with `path` present; the second key stands in for an
  // absent one, not for a blank one.
  EXPECT_EQ(error_of("ctl.runpipeline", Json{{"pipelineRef", " "}, {"path", "x"}}),
            "ctl.runpipeline: pipelineRef (path to a pipeline file) required");
  EXPECT_EQ(error_of("ctl.runpipeline", Json{{"pipelineRef", "x"}, {"passesRows", true}}, NodeInputs{}),
            "ctl.runpipeline: passesRows is on but nothing is connected upstream, so there are no rows "
            "to pass - connect an input or turn passesRows off");
  // Only a real boolean turns `passesRows` on. The text "true" counts as off, which is why the
  // missing input is no error here.
  auto text_flag = compile("ctl.runpipeline", Json{{"pipelineRef", "x"}, {"passesRows", "true"}}, NodeInputs{});
  ASSERT_TRUE(text_flag.has_value());
  EXPECT_EQ(settings(*text_flag)["passes_rows"], false);
  EXPECT_EQ(text_flag->sql, "CREATE OR REPLACE VIEW \"n1\" AS SELECT 'triggered' AS status WHERE 1=0");
}

TEST(ControlCompile, IterateCounts) {
  // Counts may arrive as numbers or as text with spaces around it, and both end as the number 3 in
  // the settings.
  for (Json count : {Json(3), Json("3"), Json(" 3 ")}) {
    auto s = compile("ctl.iterate", Json{{"pipelineRef", "c"}, {"count", count}});
    ASSERT_TRUE(s.has_value()) << count.dump();
    EXPECT_EQ(settings(*s)["count"], 3);
    EXPECT_FALSE(s->input_relation.has_value());
  }
  // A fraction is refused rather than rounded: 2.5 does not become 2 or 3.
  for (Json count : {Json(0), Json(-2), Json(2.5), Json("abc"), Json(nullptr)}) {
    EXPECT_EQ(error_of("ctl.iterate", Json{{"pipelineRef", "c"}, {"count", count}}),
              "ctl.iterate: count (positive integer) required")
        << count.dump();
  }
  // The second spellings are read when the first are absent. The next check shows that an unusable
  // `count` is not rescued by a good `iterations`. The temporary result lives until the end of the
  // statement, so the reference from `settings` is valid here.
  EXPECT_EQ(settings(*compile("ctl.iterate", Json{{"iteratePipelineRef", "c"}, {"iterations", 4}}))["count"], 4);
  EXPECT_EQ(error_of("ctl.iterate", Json{{"pipelineRef", "c"}, {"count", "x"}, {"iterations", 4}}),
            "ctl.iterate: count (positive integer) required");
}

TEST(ControlCompile, ForeachSettings) {
  // A concurrency of 0 is raised to 1, and ` QUEUE ` is trimmed and lowered before it is compared.
  // Queue dispatch adds the whole retry group, so the retry settings not given here appear with
  // their defaults.
  auto s = compile("ctl.foreach", Json{{"pipelineRef", "c"}, {"concurrency", 0}, {"dispatch", " QUEUE "},
                                       {"retryInitialSeconds", 5}, {"itemKey", "name"}});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(settings(*s), (Json{{"pipeline_ref", "c"},
                                {"item_key", "name"},
                                {"queue_retry", Json{{"backoff", "fixed"}, {"initialSeconds", 5},
                                                     {"maxSeconds", 0}, {"maxAttempts", 0}}},
                                {"concurrency", 1},
                                {"queue_dispatch", true}}));
  EXPECT_EQ(s->input_relation, "up");
  // Without queue dispatch `maxAttempts` has no effect, and the retry group is absent rather than
  // filled with defaults. Concurrency is also accepted as text.
  auto no_queue = compile("ctl.foreach", Json{{"foreachPipelineRef", "c"}, {"concurrency", "8"}, {"maxAttempts", 3}});
  EXPECT_EQ(settings(*no_queue)["concurrency"], 8);
  EXPECT_FALSE(settings(*no_queue).contains("queue_retry"));
  EXPECT_EQ(error_of("ctl.foreach", Json{{"pipelineRef", "c"}}, NodeInputs{}), "L (n1) is missing its 'main' input");
  EXPECT_EQ(error_of("ctl.foreach", Json::object()), "ctl.foreach: pipelineRef required");
}

TEST(ControlCompile, TryAndParallelize) {
  // The step compiles with nothing connected and then offers an empty view, so later references to
  // `n1` still resolve.
  auto t = compile("ctl.try", Json{{"fallbackPath", "rescue.json"}}, NodeInputs{});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(settings(*t)["fallback"], "rescue.json");
  EXPECT_EQ(t->sql, "CREATE OR REPLACE VIEW \"n1\" AS SELECT 'try-installed' AS status WHERE 1=0");
  EXPECT_EQ(error_of("ctl.try", Json::object()),
            "ctl.try: fallbackPipelineRef (path to a recovery pipeline) required");
  // Parallelize has no native part; it compiles without settings and only records which relation
  // it reads.
  auto p = compile("ctl.parallelize", Json::object());
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->native.has_value());
  EXPECT_EQ(p->input_relation, "up");
}

// Every key the compilers read is a field of the component's manifest.
TEST(ControlCompile, ManifestsOfferTheKeysTheCompilersRead) {
  // Read from the source tree through a path fixed at build time, so the test needs the sources in
  // place when it runs.
  std::ifstream in(std::string(SORBEL_SOURCE_DIR) + "/engine/doc/catalog/50_ctl.json");
  Json catalog = Json::parse(in);
  // Field keys by component id, gathered over all sections, so moving a field to another section
  // of the manifest does not fail the test.
  std::map<std::string, std::set<std::string>> keys;
  for (const auto& c : catalog) {
    for (const auto& section : c["manifest"].value("sections", Json::array())) {
      for (const auto& f : section.value("fields", Json::array())) keys[c["id"]].insert(f.value("key", ""));
    }
  }
  // Kept by hand: a key newly read by a compiler is checked only after it is added here. The check
  // runs one way, so a manifest may offer further fields.
  const std::map<std::string, std::vector<std::string>> reads{
      {"ctl.switch", {"branches"}},
      {"ctl.wait", {"duration", "unit"}},
      {"ctl.throttle", {"rate", "rowsPerSecond"}},
      {"ctl.checkpoint", {"storage", "path"}},
      {"ctl.deadletter", {"destination", "path", "format", "mode"}},
      {"ctl.setvar", {"name", "value"}},
      {"ctl.log", {"message"}},
      {"ctl.warn", {"message"}},
      {"ctl.die", {"message", "condition", "dieIf"}},
      {"ctl.file", {"op", "source", "destination", "overwrite", "failOnError"}},
      {"ctl.runpipeline", {"pipelineRef", "path", "contextVariables", "parameters", "returnsRows", "passesRows"}},
      {"ctl.trigger", {"pipelineRef", "path", "contextVariables", "parameters", "returnsRows", "passesRows"}},
      {"ctl.runjob", {"pipelineRef", "path", "contextVariables", "parameters", "returnsRows", "passesRows"}},
      {"ctl.iterate", {"pipelineRef", "iteratePipelineRef", "count", "iterations"}},
      {"ctl.foreach", {"pipelineRef", "foreachPipelineRef", "itemKey", "dispatch", "concurrency",
                       "maxAttempts", "retryInitialSeconds", "retryBackoff", "retryMaxSeconds"}},
      {"ctl.try", {"fallbackPipelineRef", "fallbackPath"}},
      {"ctl.parallelize", {"maxConcurrency"}},
  };
  for (const auto& [id, wanted] : reads) {
    // Looking up an id that the catalog lacks creates an empty set, so a missing component is
    // reported as lacking each of its keys instead of stopping the test.
    for (const auto& key : wanted) EXPECT_TRUE(keys[id].contains(key)) << id << " lacks " << key;
  }
}

}  // namespace
}  // namespace sorbel
