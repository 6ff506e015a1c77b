// JSON forms of run results, events, stage SQL, SQL checks, lineage and run comparisons.

#include "engine/records/forms/run_forms.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "tests/records/forms/write_case.h"

namespace sorbel {
namespace {

using testing_util::WriteCase;

// Holds no state: what differs between cases sits in the WriteCase, whose make is called inside
// the test body and whose compact is the text wanted.
class RunFormWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(RunFormWrite, WritesExactCompactText) {
  // The comparison is on text, not on parsed values, so key order, an absent key as against a null
  // one, and number spelling are part of the contract. Moving a field in a writer changes the
  // output and fails here.
  EXPECT_EQ(json_to_compact(GetParam().make()), GetParam().compact);
}

// Fills the optional fields that the minimal stage_finished case leaves unset. Both the exact-text
// case stage_finished_full and the event round trip use it, so a changed value here needs the same
// change in that expected text.
StageFinished finished_full() {
  StageFinished e;
  e.node_id = "n1";
  e.kind = "sql";
  e.status = NodeStatus::Error;
  e.rows = 7;
  e.duration_ms = 12;
  e.error = "boom";
  e.sql = "SELECT 1";
  return e;
}

// Shared by run_result_full, which pins its text, and by the round trip, which adds to its copy.
// Preview stays empty on purpose here: the expected text still carries "preview":[].
RunResult full_result() {
  RunResult r;
  // Entered with "a" before "B", yet the expected text has B first. Keys come out in byte order,
  // where 'B' is 0x42 and 'a' is 0x61, so neither insertion order nor a case-blind sort would
  // match.
  r.cache_keys = {{"a", "k2"}, {"B", "k1"}};
  r.status = RunStatus::Error;
  r.duration_ms = 40;
  // Both nodes get a copy with just the status set, so each is written as {"status":"ok"} with no
  // keys for the unset fields.
  NodeRunStatus s;
  s.status = NodeStatus::Ok;
  r.nodes = {{"a", s}, {"B", s}};
  r.error = "failed";
  r.category = "syntax";
  r.unchanged = true;
  r.incomplete = true;
  r.incomplete_reason = "target";
  // The empty name is dropped from the output just like the five unset fields after it, which
  // leaves node, role and uri.
  r.artifacts.push_back(ArtifactRef{"n", "output", "file:///x", "", {}, {}, {}, {}, {}});
  r.artifacts_truncated = true;
  return r;
}

// The last argument turns each case name into the test's suffix, so names must be unique and use
// only letters, digits and underscores. Long expected texts are split into adjacent raw strings
// that the language joins with nothing between them, so a comma at a split has to sit inside one
// of the pieces.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunFormWrite,
    testing::Values(
        WriteCase{"started", [] { return pipeline_event_to_value(RunStarted{3}); },
                  R"({"type":"started","total_stages":3})"},
        WriteCase{"stage_started",
                  [] { return pipeline_event_to_value(StageStarted{"n1", "Read", "sql"}); },
                  R"({"type":"stage_started","node_id":"n1","label":"Read","kind":"sql"})"},
        WriteCase{"stage_finished_minimal",
                  [] {
                    // Rows, error and sql stay unset, and the expected text has no keys for them,
                    // not nulls.
                    StageFinished e;
                    e.node_id = "n1";
                    e.kind = "sql";
                    e.status = NodeStatus::Ok;
                    e.duration_ms = 5;
                    return pipeline_event_to_value(e);
                  },
                  R"({"type":"stage_finished","node_id":"n1","kind":"sql","status":"ok","duration_ms":5})"},
        WriteCase{"stage_finished_full", [] { return pipeline_event_to_value(finished_full()); },
                  R"({"type":"stage_finished","node_id":"n1","kind":"sql","status":"error","rows":7,"duration_ms":12,"error":"boom","sql":"SELECT 1"})"},
        WriteCase{"cancelled", [] { return pipeline_event_to_value(RunCancelled{}); },
                  R"({"type":"cancelled"})"},
        WriteCase{"log",
                  [] { return pipeline_event_to_value(LogMessage{"n1", "warn", "a/b \"é\"\n"}); },
                  "{\"type\":\"log\",\"node_id\":\"n1\",\"level\":\"warn\",\"message\":\"a/b \\\"é\\\"\\n\"}"},
        WriteCase{"finished", [] { return pipeline_event_to_value(RunFinished{RunStatus::Ok, 99}); },
                  R"({"type":"finished","status":"ok","duration_ms":99})"},
        WriteCase{"run_result_no_nodes",
                  [] {
                    // The duration is not assigned, and the expected text shows it as 0: it is
                    // written even when zero. Nodes and preview are likewise kept when empty, as
                    // {} and [].
                    RunResult r;
                    r.status = RunStatus::Ok;
                    // A false flag leaves no key at all. The full case shows the same two flags
                    // written when true.
                    r.unchanged = false;
                    r.incomplete = false;
                    return run_result_to_value(r);
                  },
                  R"({"status":"ok","duration_ms":0,"nodes":{},"preview":[]})"},
        WriteCase{"run_result_full", [] { return run_result_to_value(full_result()); },
                  R"({"cache_keys":{"B":"k1","a":"k2"},"status":"error","duration_ms":40,)"
                  R"("nodes":{"B":{"status":"ok"},"a":{"status":"ok"}},"preview":[],)"
                  R"("error":"failed","category":"syntax","unchanged":true,"incomplete":true,)"
                  R"("incomplete_reason":"target","artifacts":[{"node":"n","role":"output",)"
                  R"("uri":"file:///x"}],"artifacts_truncated":true})"},
        WriteCase{"node_status_full",
                  [] {
                    // Values are matched to fields by position: status, kind, component, note,
                    // rows, duration_ms, error, category, sql. Several neighbours are text, so
                    // swapping two of them in the struct could still compile and would show up
                    // here as values under the wrong keys.
                    NodeRunStatus s{NodeStatus::Error, "sql", "xf.filter", "note", 3, 4, "bad", "schema",
                                    "SELECT"};
                    return node_run_status_to_value(s);
                  },
                  R"({"status":"error","kind":"sql","component":"xf.filter","note":"note",)"
                  R"("rows":3,"duration_ms":4,"error":"bad","category":"schema","sql":"SELECT"})"},
        WriteCase{"preview_columns_take_sql_types",
                  [] {
                    // The writer builds each column's name and type from two parallel lists, and
                    // marks each one nullable.
                    NodePreview p;
                    p.node_id = "n";
                    p.columns = {"id", "at", "v", "b", "h", "u", "uh"};
                    // Entry i describes column i, so "v" gets DECIMAL(10,2). The column type drops
                    // the precision and becomes "decimal", while the sql_types list keeps the full
                    // spelling. UBIGINT reaches 18446744073709551615 but int64 stops at
                    // 9223372036854775807, hence decimal for "u". The expected text for this list
                    // uses the R"x( delimiter because DECIMAL(10,2)" contains the sequence that
                    // would end a plain raw string.
                    p.sql_types = {"INTEGER", "TIMESTAMP WITH TIME ZONE", "DECIMAL(10,2)", "BIGINT", "HUGEINT",
                                   "UBIGINT", "UHUGEINT"};
                    // The row has three of the seven columns and passes through as it is: the null
                    // stays, and the missing cells are not filled in.
                    p.rows.push_back(Json::parse(R"({"id":1,"at":null,"v":1.5})"));
                    return node_preview_to_value(p);
                  },
                  // int64 holds none of HUGEINT's, UHUGEINT's or UBIGINT's largest values.
                  R"({"node_id":"n","columns":[{"name":"id","type":"int32","nullable":true},)"
                  R"({"name":"at","type":"timestamp","nullable":true},)"
                  R"({"name":"v","type":"decimal","nullable":true},{"name":"b","type":"int64","nullable":true},)"
                  R"({"name":"h","type":"decimal","nullable":true},{"name":"u","type":"decimal","nullable":true},)"
                  R"({"name":"uh","type":"decimal","nullable":true}],)"
                  R"("rows":[{"id":1,"at":null,"v":1.5}],)"
                  R"x("sql_types":["INTEGER","TIMESTAMP WITH TIME ZONE","DECIMAL(10,2)","BIGINT","HUGEINT","UBIGINT","UHUGEINT"]})x"},
        WriteCase{"preview_without_sql_types",
                  [] {
                    // With no SQL types to go by, the column falls back to "string" and the
                    // sql_types key is left out, whereas the empty rows list is still written.
                    NodePreview p;
                    p.node_id = "n";
                    p.columns = {"x"};
                    return node_preview_to_value(p);
                  },
                  R"({"node_id":"n","columns":[{"name":"x","type":"string","nullable":true}],"rows":[]})"},
        WriteCase{"artifact_minimal",
                  [] { return artifact_ref_to_value({"n", "report", "s3://b/k", "", {}, {}, {}, {}, {}}); },
                  R"({"node":"n","role":"report","uri":"s3://b/k"})"},
        WriteCase{"artifact_full",
                  [] {
                    // Artifact keys are camelCase (mediaType, sizeBytes), unlike the snake_case
                    // keys of run results, so the two styles meet inside one run result document.
                    return artifact_ref_to_value({"n", "report", "s3://b/k", "k.csv", "text/csv",
                                                  12, "ab", "e1", "2024-01-01T00:00:00Z"});
                  },
                  R"({"node":"n","role":"report","uri":"s3://b/k","name":"k.csv",)"
                  R"("mediaType":"text/csv","sizeBytes":12,"sha256":"ab","etag":"e1",)"
                  R"("modifiedAt":"2024-01-01T00:00:00Z"})"},
        WriteCase{"stage_sql_list",
                  [] {
                    // The second stage has no SQL, and its key is still written as an empty
                    // string. This differs from an artifact's empty name, which is dropped.
                    return stage_sql_list_to_value(
                        {{"a", "A", "sql", "SELECT 1"}, {"b", "B", "native", ""}});
                  },
                  R"([{"node_id":"a","label":"A","kind":"sql","sql":"SELECT 1"},)"
                  R"({"node_id":"b","label":"B","kind":"native","sql":""}])"},
        WriteCase{"analysis_without_columns_or_diagnostics",
                  [] {
                    // The rules here are the reverse of the run result's: empty columns and
                    // diagnostics lose their keys, but the false validated flag is written.
                    NodeAnalysis a{"n", "xf.sql", "duckdb", {}, {}, false, "skipped"};
                    return node_analysis_to_value(a);
                  },
                  R"({"nodeId":"n","component":"xf.sql","dialect":"duckdb","validated":false,"note":"skipped"})"},
        WriteCase{"analysis_full",
                  [] {
                    NodeAnalysis a;
                    a.nodeId = "n";
                    a.component = "xf.sql";
                    a.dialect = "duckdb";
                    // The three trailing fields are unset and absent from the text, while nullable
                    // is written although it is false.
                    a.columns.push_back(Column{"id", ColumnType::Int64, false, {}, {}, {}});
                    // The numbers are positional: 2 is the line and 5 the column. The
                    // diagnostic_minimal case shows that both keys, and candidates, vanish when
                    // unset.
                    a.diagnostics.push_back(Diagnostic{"binder", "no col", 2, 5, {"id", "idx"}});
                    a.validated = true;
                    return node_analysis_to_value(a);
                  },
                  R"({"nodeId":"n","component":"xf.sql","dialect":"duckdb",)"
                  R"("columns":[{"name":"id","type":"int64","nullable":false}],)"
                  R"("diagnostics":[{"kind":"binder","message":"no col","line":2,"column":5,)"
                  R"("candidates":["id","idx"]}],"validated":true})"},
        WriteCase{"diagnostic_minimal",
                  [] { return diagnostic_to_value({"parser", "syntax error", {}, {}, {}}); },
                  R"({"kind":"parser","message":"syntax error"})"},
        WriteCase{"root_columns",
                  [] { return root_column_to_value({{"src", "id"}, {"src2", "k"}}); },
                  R"([{"node":"src","column":"id"},{"node":"src2","column":"k"}])"},
        WriteCase{"column_lineage",
                  [] {
                    ColumnLineage l;
                    // Each output column is written as a two-element array of name and roots, not
                    // as an object, which keeps the columns in list order. A column without roots,
                    // such as "n", still appears, as ["n",[]].
                    l["out"] = {{"id", {{"src", "id"}}}, {"n", {}}};
                    return column_lineage_to_value(l);
                  },
                  R"({"out":[["id",[{"node":"src","column":"id"}]],["n",[]]]})"},
        WriteCase{"run_side_without_duration_and_rows",
                  [] { return run_side_to_value({"r1", "2024-01-01", "ok", "manual", {}, {}}); },
                  R"({"runId":"r1","at":"2024-01-01","status":"ok","trigger":"manual"})"},
        WriteCase{"run_side_full",
                  [] { return run_side_to_value({"r1", "t", "ok", "cli", 10, 20}); },
                  R"({"runId":"r1","at":"t","status":"ok","trigger":"cli","durationMs":10,"rows":20})"}),
    [](const auto& i) { return std::string(i.param.name); });

// Pins the two-space indented layout, including empty lists, which stay on one line as [] instead
// of being left out.
TEST(RunForms, DiffIsWrittenPrettyWithEveryList) {
  Diff d;
  d.schemaVersion = 1;
  // Side a has a duration and side b has none, so durationMs shows up under a alone. Neither side
  // has rows, and that key is missing from both.
  d.a = {"r1", "t1", "ok", "cli", 5, {}};
  d.b = {"r2", "t2", "error", "schedule", {}, {}};
  d.differences.push_back({"code", "pipelineHash", "x", "y"});
  EXPECT_EQ(diff_to_json_pretty(d),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"a\": {\n"
            "    \"runId\": \"r1\",\n"
            "    \"at\": \"t1\",\n"
            "    \"status\": \"ok\",\n"
            "    \"trigger\": \"cli\",\n"
            "    \"durationMs\": 5\n"
            "  },\n"
            "  \"b\": {\n"
            "    \"runId\": \"r2\",\n"
            "    \"at\": \"t2\",\n"
            "    \"status\": \"error\",\n"
            "    \"trigger\": \"schedule\"\n"
            "  },\n"
            "  \"differences\": [\n"
            "    {\n"
            "      \"area\": \"code\",\n"
            "      \"field\": \"pipelineHash\",\n"
            "      \"a\": \"x\",\n"
            "      \"b\": \"y\"\n"
            "    }\n"
            "  ],\n"
            "  \"explanations\": [],\n"
            "  \"notCompared\": []\n"
            "}");
  // The text above checks the writer; this checks that the reader accepts the same shape, with the
  // optional fields and empty lists comparing equal afterwards.
  auto back = diff_from_value(diff_to_value(d));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, d);
}

// --- round trips -------------------------------------------------------------------------------

TEST(RunForms, EveryEventReadsBackToItself) {
  // One event for each of the six tags the reader knows. The list is kept by hand, so a new kind
  // of event has to be added here to be covered.
  std::vector<PipelineEvent> events = {RunStarted{2},        StageStarted{"a", "A", "sql"},
                                       finished_full(),      RunCancelled{},
                                       LogMessage{"a", "info", "m"}, RunFinished{RunStatus::Ok, 3}};
  for (const auto& e : events) {
    Json v = pipeline_event_to_value(e);
    auto back = pipeline_event_from_value(v);
    ASSERT_TRUE(back.has_value()) << back.error();
    // The index tells which alternative the variant holds, so an event read back as another kind
    // is caught before its fields are compared.
    EXPECT_EQ(back->index(), e.index());
    // Fields are compared by writing the event again. A field the writer itself leaves out would
    // be missing from both texts, which is why the exact-text cases are needed too.
    EXPECT_EQ(json_to_compact(pipeline_event_to_value(*back)), json_to_compact(v));
  }
}

TEST(RunForms, RunResultReadsBackToTheSameText) {
  RunResult r = full_result();
  // Replaces the bare node "a" with one that has most fields set but no note or sql, so present
  // and absent fields are read back together. Node "B" keeps just its status.
  r.nodes["a"] = NodeRunStatus{NodeStatus::Error, "sql", "xf.filter", {}, 3, 4, "bad", "schema", {}};
  NodePreview p;
  p.node_id = "a";
  p.columns = {"id"};
  p.sql_types = {"BIGINT"};
  p.rows.push_back(Json::parse(R"({"id":5})"));
  r.preview.push_back(p);
  // Lands at index 1, after the sparse artifact that full_result already added, so a full and a
  // minimal artifact travel in one list.
  r.artifacts.push_back({"n", "o", "u", "name", "t", 9, "s", "e", "m"});
  Json v = run_result_to_value(r);
  auto back = run_result_from_value(v);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(json_to_compact(run_result_to_value(*back)), json_to_compact(v));
  // These direct checks cover what the text comparison can't: a value lost in the first write
  // would be missing from both texts and still match.
  EXPECT_EQ(back->nodes.at("a").rows, 3u);
  EXPECT_EQ(back->preview.at(0).columns, std::vector<std::string>{"id"});
  EXPECT_EQ(back->artifacts.at(1).sizeBytes, 9u);
  EXPECT_TRUE(back->unchanged);
}

TEST(RunForms, AnalysisStageSqlAndLineageReadBack) {
  // Sets the trailing column fields that the exact-text case leaves empty, and gives the
  // diagnostic a line but no column, so each of those two must be optional on its own.
  NodeAnalysis a{"n", "xf.sql", "duckdb",
                 {Column{"id", ColumnType::Int64, false, true, "x", {"pii"}}},
                 {Diagnostic{"binder", "m", 1, {}, {"c"}}}, true, "n"};
  auto a2 = node_analysis_from_value(node_analysis_to_value(a));
  ASSERT_TRUE(a2.has_value()) << a2.error();
  EXPECT_EQ(*a2, a);

  std::vector<StageSql> stages = {{"a", "A", "sql", "S"}};
  auto s2 = stage_sql_list_from_value(stage_sql_list_to_value(stages));
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ(*s2, stages);

  ColumnLineage l;
  l["out"] = {{"id", {{"src", "id"}}}};
  auto l2 = column_lineage_from_value(column_lineage_to_value(l));
  ASSERT_TRUE(l2.has_value()) << l2.error();
  EXPECT_EQ(*l2, l);
}

// --- readers -----------------------------------------------------------------------------------

struct JsonReadCase {
  // Doubles as the test suffix and, in RunFormRead, its prefix picks the reader to call. The views
  // point at string literals, which live for the whole program.
  std::string_view name;
  std::string_view json;
  std::string_view error;  // empty: the read succeeds
};

// Runs one reader over lists of [input name, columns] pairs, with both accepted and refused input.
class UpstreamSchemas : public testing::TestWithParam<JsonReadCase> {};

TEST_P(UpstreamSchemas, ReadsPairsOrFailsWhole) {
  auto r = upstream_schemas_from_value(Json::parse(GetParam().json));
  if (GetParam().error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error();
  } else {
    // A single bad pair refuses the whole list. In second_bad_fails_all the pair for "a" is fine,
    // but the {} given as columns for "b" means no partial result comes back.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GetParam().error);
  }
}

// The accepted two_inputs case omits nullable and gives "b" no columns, so neither is required. In
// three_elements the pair ["a",[],1] is refused for its length of 3; the extra value is not
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpstreamSchemas,
    testing::Values(
        JsonReadCase{"empty", "[]", ""},
        JsonReadCase{"two_inputs",
                     R"([["a",[{"name":"id","type":"int64"}]],["b",[]]])", ""},
        JsonReadCase{"not_a_list", R"({"a":[]})", "invalid type: map, expected a sequence"},
        JsonReadCase{"three_elements", R"([["a",[],1]])",
                     "invalid length 3, expected a tuple of size 2"},
        JsonReadCase{"name_not_text", R"([[1,[]]])",
                     "invalid type: integer `1`, expected a string"},
        JsonReadCase{"second_bad_fails_all", R"([["a",[]],["b",{}]])",
                     "invalid type: map, expected a sequence"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(RunForms, UpstreamSchemasKeepOrderAndColumns) {
  // "z" comes before "a", so a reader that sorted by input name would fail the checks below.
  // nullable is given as false to show that it is read from the input.
  auto r = upstream_schemas_from_value(
      Json::parse(R"([["z",[{"name":"id","type":"int64","nullable":false}]],["a",[]]])"));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].first, "z");
  EXPECT_EQ((*r)[0].second.at(0).type, ColumnType::Int64);
  EXPECT_FALSE((*r)[0].second.at(0).nullable);
  EXPECT_EQ(json_to_compact(upstream_schemas_to_value(*r)),
            R"([["z",[{"name":"id","type":"int64","nullable":false}]],["a",[]]])");
}

// Cases for this suite must be ones whose read fails: the body takes the error without first
// looking for a value, so the empty-error convention of UpstreamSchemas does not apply here.
class RunFormRead : public testing::TestWithParam<JsonReadCase> {};

TEST_P(RunFormRead, RefusesWithTheReaderMessage) {
  Json v = Json::parse(GetParam().json);
  std::string error;
  std::string_view name = GetParam().name;
  // The reader is chosen by the start of the case name: event, result or artifact. Any other name
  // goes to the run side reader, so a mistyped prefix runs the wrong reader instead of being
  // reported.
  if (name.starts_with("event")) {
    error = pipeline_event_from_value(v).error();
  } else if (name.starts_with("result")) {
    error = run_result_from_value(v).error();
  } else if (name.starts_with("artifact")) {
    error = artifact_ref_from_value(v).error();
  } else {
    error = run_side_from_value(v).error();
  }
  EXPECT_EQ(error, GetParam().error);
}

// The exact messages are pinned, including the order of listed variants. {"status":1} also lacks
// nodes and preview, yet the complaint is about status, so a wrong type is reported before missing
// fields. "OK" is refused because status names are case-sensitive. ["r1","t"] is refused for
// having 2 elements instead of 6, not for being an array.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunFormRead,
    testing::Values(
        JsonReadCase{"event_without_type", R"({"total_stages":1})", "missing field `type`"},
        JsonReadCase{"event_unknown_tag", R"({"type":"paused"})",
                     "unknown variant `paused`, expected one of `started`, `stage_started`, "
                 "`stage_finished`, `cancelled`, `log`, `finished`"},
        JsonReadCase{"event_negative_count", R"({"type":"started","total_stages":-1})",
                     "invalid value: integer `-1`, expected u32"},
        JsonReadCase{"result_without_nodes", R"({"status":"ok","duration_ms":1,"preview":[]})",
                     "missing field `nodes`"},
        JsonReadCase{"result_status_number", R"({"status":1})",
                     "invalid type: integer `1`, expected a string"},
        JsonReadCase{"event_stage_status_unknown",
                     R"({"type":"stage_finished","node_id":"n","kind":"sql","status":"OK","duration_ms":1})",
                     "unknown variant `OK`, expected one of `ok`, `unchanged`, `error`, `skipped`, `stopped`"},
        JsonReadCase{"result_status_unknown",
                     R"({"status":"failed","duration_ms":1,"nodes":{},"preview":[]})",
                     "unknown variant `failed`, expected one of `ok`, `error`, `cancelled`"},
        JsonReadCase{"result_node_status_unknown",
                     R"({"status":"ok","duration_ms":1,"nodes":{"a":{"status":"running"}},"preview":[]})",
                     "unknown variant `running`, expected one of `ok`, `unchanged`, `error`, `skipped`, `stopped`"},
        JsonReadCase{"artifact_negative_size", R"({"node":"n","role":"r","uri":"u","sizeBytes":-4})",
                     "invalid value: integer `-4`, expected u64"},
        JsonReadCase{"side_short_array", R"(["r1","t"])",
                     "invalid length 2, expected struct RunSide with 6 elements"},
        JsonReadCase{"side_not_record", R"("r1")",
                     "invalid type: string \"r1\", expected struct RunSide"}),
    [](const auto& i) { return std::string(i.param.name); });

// --- the event stream ----------------------------------------------------------------------

TEST(PipelineEventStream, FrameIsDataLineAndBlankLine) {
  // The blank line ends an event in a server-sent event stream. JSON text escapes line breaks
  // inside strings, as the log case shows, so a message can't end its frame early.
  EXPECT_EQ(pipeline_event_frame(RunCancelled{}), "data: {\"type\":\"cancelled\"}\n\n");
}

// Collects bytes until read returns 0 or fails. On a pipe or stream socket, 0 comes once the
// writing end is closed, so a caller that leaves that end open would block here forever.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  // Must be signed: read reports failure as -1, which has to end the loop and not be taken for a
  // huge length.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(PipelineEventStream, WritesFramesInOrderToASocket) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Two short frames fit in the socket's buffer, so writing both before anything reads does not
  // block.
  serialize_pipeline_event(fds[0], RunStarted{1});
  serialize_pipeline_event(fds[0], RunFinished{RunStatus::Ok, 2});
  ::close(fds[0]);
  // The writing end is closed just before this, which lets read_all see the end of the stream. The
  // result is one string, so it also proves that nothing comes between the frames.
  EXPECT_EQ(read_all(fds[1]),
            "data: {\"type\":\"started\",\"total_stages\":1}\n\n"
            "data: {\"type\":\"finished\",\"status\":\"ok\",\"duration_ms\":2}\n\n");
  ::close(fds[1]);
}

TEST(PipelineEventStream, WritesALargeFrameWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string big(200000, 'x');  // larger than a pipe buffer: needs repeated writes
  // Written by the reader thread and looked at here only after join, so it needs no lock.
  std::string got;
  // The reader has to be running before the write starts. The frame is 200064 bytes, and with
  // nobody draining the pipe a blocking write would fill the buffer and never return.
  std::thread reader([&] { got = read_all(fds[0]); });
  serialize_pipeline_event(fds[1], LogMessage{"n", "info", big});
  ::close(fds[1]);
  // Works because the writing end was closed first: that ends read_all's loop and lets the thread
  // finish. Joining before the close would hang.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, pipeline_event_frame(LogMessage{"n", "info", big}));
}

// Covers three dead targets: a socket whose peer has closed, a pipe with no reader, and an invalid
// descriptor. By default SIGPIPE kills the process, so still running after each call is the actual
// check.
TEST(PipelineEventStream, AGoneClientDoesNotStopTheRun) {
  int sock[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
  ::close(sock[1]);
  serialize_pipeline_event(sock[0], RunCancelled{});  // EPIPE, no SIGPIPE
  ::close(sock[0]);

  // A pipe needs its own check because MSG_NOSIGNAL, the usual per-call way to hold back SIGPIPE,
  // works on sockets only.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[0]);
  serialize_pipeline_event(fds[1], RunCancelled{});
  // A second event after a failed one must be harmless too, since a run goes on producing events
  // after its client has left.
  serialize_pipeline_event(fds[1], RunFinished{RunStatus::Ok, 1});
  ::close(fds[1]);

  serialize_pipeline_event(-1, RunCancelled{});  // a bad handle is ignored as well
  // There is no returned value to compare; reaching this line is the pass condition.
  SUCCEED();
}

}  // namespace
}  // namespace sorbel
