// The settings and refusals of the stateful steps' compilers: which property is read when two
// could be, which values count as absent, and the order of the checks.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "engine/plan/compilers/node_compiler.h"

namespace sorbel {
namespace {

// Gives each step the same node id and label, which the refusal messages quote as "L (n1)". The
// component id is set on the node and also passed to the compiler. A "main" input is wired by
// default so that the settings tests get past the input check; the refusal tests pass their own
// inputs.
Result<PlanStage> compile_stateful(const std::string& id, Json props, const NodeInputs& inputs = {{"main", {"up"}}}) {
  PipelineNode n;
  n.id = "n1";
  n.data.label = "L";
  n.data.componentId = id;
  n.data.properties = JsonValue(std::move(props));
  return compile_node_stage(n, id, inputs, {}, {}, {});
}

// One property set and the single settings member it should decide. The other members aren't
// compared, so a case stays valid when a compiler gains settings.
struct SettingCase {
  const char* name;
  const char* id;
  Json props;
  const char* key;    // the settings member checked
  Json expected;      // its value (null: the member is absent)
};

TEST(StatefulCompilers, SettingsFollowTheReadingRules) {
  // Numbers given as text are read for some properties and not for others: "0.25", "1048576" and
  // "14" become numbers, but an initialSnapshot of "7" falls back to 0, as does -5. A history of 0
  // gives the default 7. A blank schema is kept while a blank dataPath is left out. The default
  // spool cap is 64 * 1024 * 1024 = 67108864 bytes. Version ids given as a list, an array or the
  // text of an array end up as the same "3, 4", with empty entries dropped.
  const SettingCase cases[] = {
      {"catalog_falls_back", "src.ducklake.changes", {{"catalog", "lake.ducklake"}, {"table", "t"}}, "catalog_path", "lake.ducklake"},
      {"cdc_alias_same_settings", "xf.ducklake.cdc", {{"path", "l"}, {"tableName", "t"}}, "table", "t"},
      {"blank_schema_is_kept", "src.ducklake.changes", {{"path", "l"}, {"table", "t"}, {"schema", " "}}, "schema", " "},
      {"blank_data_path_absent", "src.ducklake.changes", {{"path", "l"}, {"table", "t"}, {"dataPath", " "}}, "data_path", nullptr},
      {"negative_snapshot_is_zero", "src.ducklake.changes", {{"path", "l"}, {"table", "t"}, {"initialSnapshot", -5}}, "initial_snapshot", 0},
      {"text_snapshot_is_zero", "src.ducklake.changes", {{"path", "l"}, {"table", "t"}, {"initialSnapshot", "7"}}, "initial_snapshot", 0},
      {"spool_default_cap", "src.spool", {{"path", "s.ndjson"}}, "max_bytes", 67108864},
      {"spool_tracks_by_default", "src.spool", {{"path", "s.ndjson"}}, "track_offset", true},
      {"tumble_default_lateness", "xf.tumble", {{"timeColumn", "ts"}, {"size", "1 hour"}}, "allowed_lateness", "0 seconds"},
      {"maintain_default_stats", "src.ducklake.maintain", {{"path", "l"}}, "operation", "stats"},
      {"maintain_text_threshold", "src.ducklake.maintain", {{"path", "l"}, {"operation", "rewrite"}, {"deleteThreshold", "0.25"}}, "delete_threshold", 0.25},
      {"maintain_text_size", "src.ducklake.maintain", {{"path", "l"}, {"maxFileSize", "1048576"}}, "max_file_size", 1048576},
      {"baseline_text_history", "qa.baseline", {{"history", "14"}}, "history", 14},
      {"baseline_zero_history", "qa.baseline", {{"history", 0}}, "history", 7},
      {"baseline_rules_as_text", "qa.baseline", {{"rules", R"([{"metric": "null_count", "column": "a", "maxIncrease": "3"}])"}},
       "rules", Json::parse(R"([{"metric": "null_count", "column": "a", "maxIncrease": 3.0}])")},
      {"maintain_versions_listed", "src.ducklake.maintain", {{"path", "l"}, {"versions", " 3, ,4 "}}, "versions", "3, 4"},
      {"maintain_versions_array", "src.ducklake.maintain", {{"path", "l"}, {"versions", {3, 4}}}, "versions", "3, 4"},
      {"maintain_versions_text_of_array", "src.ducklake.maintain", {{"path", "l"}, {"versions", "[3, 4]"}}, "versions", "3, 4"},
      {"baseline_trimmed_columns", "qa.baseline", {{"columns", {" a ", "", "b"}}}, "columns", Json{"a", "b"}},
  };
  for (const SettingCase& c : cases) {
    auto stage = compile_stateful(c.id, c.props);
    ASSERT_TRUE(stage) << c.name << ": " << stage.error().display();
    ASSERT_TRUE(stage->native) << c.name;
    const Json& settings = stage->native->settings.get();
    // A null expectation means the key must be missing altogether; a member present with the value
    // null would fail.
    if (c.expected.is_null()) {
      EXPECT_FALSE(settings.contains(c.key)) << c.name;
    } else {
      // The presence check has to stop the test, because operator[] on a const Json must not be
      // used with a missing key.
      ASSERT_TRUE(settings.contains(c.key)) << c.name;
      EXPECT_EQ(settings[c.key], c.expected) << c.name;
    }
  }
}

// Carries its own inputs, since a refusal can depend on whether the step is wired.
struct RefusalCase {
  const char* name;
  const char* id;
  Json props;
  NodeInputs inputs;
  const char* error;
};

TEST(StatefulCompilers, RefusalsComeInTheirOrder) {
  const NodeInputs wired{{"main", {"up"}}};
  // Several cases break more than one rule, and the expected message shows which check runs first.
  // An empty path is refused even though catalog is set, because the fallback applies to an absent
  // path. xf.incremental lacks both its input and its column, and the input is reported. For
  // maintain, the operation is checked first, then the dry run, then the path, which is why the
  // first two cases can leave the path out. Version entries are split at commas and counted from
  // 1, so the bad text after "1," is entry 2.
  const RefusalCase cases[] = {
      {"empty_path_beats_catalog", "src.ducklake.changes", {{"path", ""}, {"catalog", "l"}, {"table", "t"}}, {},
       "src.ducklake.changes: catalog path required"},
      {"incremental_input_first", "xf.incremental", Json::object(), {}, "L (n1) is missing its 'main' input"},
      {"incremental_column", "xf.incremental", {{"column", "  "}}, wired, "xf.incremental: column required (the watermark column)"},
      {"spool_path", "src.spool", Json::object(), {}, "src.spool: path required"},
      {"tumble_size", "xf.tumble", {{"timeColumn", "ts"}, {"size", " "}}, wired,
       "xf.tumble: size required, as a DuckDB interval like \"1 hour\""},
      {"maintain_operation_case", "src.ducklake.maintain", {{"operation", "Compact"}}, {},
       "src.ducklake.maintain: unknown operation 'Compact' - expected one of compact, rewrite, expireSnapshots, "
       "cleanupFiles, deleteOrphans, flushInlined, stats"},
      {"maintain_dry_run_before_path", "src.ducklake.maintain", {{"operation", "compact"}, {"dryRun", true}}, {},
       "src.ducklake.maintain: 'compact' has no dry run in DuckLake, so ticking it would be ignored and the operation "
       "would happen anyway. Dry run is available on: expireSnapshots, cleanupFiles, deleteOrphans"},
      {"maintain_path", "src.ducklake.maintain", {{"operation", "expireSnapshots"}, {"dryRun", true}}, {},
       "src.ducklake.maintain: path required - the DuckLake catalog to maintain"},
      // A rules object or a snapshot id that is not a whole number is refused, never read as no rules or
      // put into the maintenance call's SQL.
      {"baseline_rules_object", "qa.baseline", {{"rules", {{"metric", "x"}}}}, wired,
       "qa.baseline (n1): rules: expected a JSON array of objects"},
      {"maintain_versions_not_ids", "src.ducklake.maintain",
       {{"path", "l"}, {"operation", "expireSnapshots"}, {"versions", "1, 2]); SELECT 1; --"}}, {},
       "src.ducklake.maintain (n1): versions: entry 2 ('2]); SELECT 1; --') is not a snapshot id (a whole number)"},
  };
  for (const RefusalCase& c : cases) {
    auto stage = compile_stateful(c.id, c.props, c.inputs);
    ASSERT_FALSE(stage) << c.name;
    // Compares the full message without the kind prefix that display adds.
    EXPECT_EQ(stage.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace sorbel
