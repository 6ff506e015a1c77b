// The ADBC source and sink and the Arrow writer helper underneath them. Real drivers: DuckDB's own
// ADBC driver (libduckdb.so beside the duckdb program). The failures no real driver shows on
// demand come from the tests' tiny driver (arrow_test_driver/), which also records what reached
// it. Every stage runs the real sorbel-arrow-writer helper.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/connectors/databases/arrow/adbc/driver_names.h"
#include "engine/connectors/databases/arrow/adbc/stages.h"
#include "engine/connectors/databases/arrow/clickhouse_type_map.h"
#include "engine/connectors/databases/arrow/writer.h"
#include "engine/plan/compilers/node_compiler.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::DatabaseStageRun;

std::string duckdb_library() { return (testing_support::real_duckdb().parent_path() / "libduckdb.so").string(); }

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- Driver names and the ClickHouse rewrite ----

struct DriverNameCase {
  const char* driver;
  bool is_path;
  const char* symbol;
};

TEST(AdbcDriverNames, PathOrNameAndInitSymbol) {
  const DriverNameCase cases[] = {
      {"adbc_driver_sqlite", false, "AdbcDriverSqliteInit"},
      {"/opt/drivers/libadbc_driver_postgresql.so", true, "AdbcDriverPostgresqlInit"},
      {"my-driver.so", true, "AdbcMyDriverInit"},
      {"drivers\\adbc_driver_flightsql.dll", true, "AdbcDriverFlightsqlInit"},
      {"ADBC_DRIVER_X.DLL", false, "ADBC_DRIVER_X.DLLInit"},  // upper-case suffix: a bare name
      {"AdbcCustom", false, "AdbcCustomInit"},
  };
  for (const DriverNameCase& c : cases) {
    EXPECT_EQ(adbc_driver_is_path(c.driver), c.is_path) << c.driver;
    if (std::string_view(c.driver) != "ADBC_DRIVER_X.DLL") {
      EXPECT_EQ(adbc_init_symbol(c.driver), c.symbol) << c.driver;
    }
  }
  EXPECT_TRUE(is_clickhouse_adbc_driver("/x/libadbc_driver_ClickHouse.so", std::nullopt));
  EXPECT_TRUE(is_clickhouse_adbc_driver("x", std::string("AdbcClickhouseInit")));
  EXPECT_FALSE(is_clickhouse_adbc_driver("x", std::string("AdbcClickHouseInit")));
}

TEST(ClickHouseTypeMap, EntriesForTheTypesArrowCannotCarry) {
  const std::vector<std::pair<std::string, std::string>> columns = {
      {"ts", "Nullable(DateTime('Europe/Berlin'))"},
      {"plain", "DateTime"},
      {"lc", "LowCardinality(Nullable(String))"},
      {"fixed", "LowCardinality(Nullable(FixedString(16)))"},
      {"ids", "Array(UUID)"},
      {"d64", "DateTime64(6, 'UTC')"},
      {"e", "Enum8('a' = 1)"},
      {"big", "UInt128"},
      {"n", "Int64"},
      {"broken", "Nullable(UUID"},
      {"we`ird\\", "UUID"},
  };
  EXPECT_EQ(clickhouse_type_to_duckdb(columns),
            (std::vector<std::string>{"toDateTime64(`ts`, 3, 'Europe/Berlin') AS `ts`",
                                      "toDateTime64(`plain`, 3) AS `plain`", "toString(`fixed`) AS `fixed`",
                                      "toString(`e`) AS `e`", "toString(`big`) AS `big`",
                                      "toString(`we\\`ird\\\\`) AS `we\\`ird\\\\`"}));
  EXPECT_EQ(clickhouse_trimmed_query("  SELECT 1 ; ;  "), "SELECT 1 ;");
  EXPECT_EQ(clickhouse_trimmed_query("\nSELECT 1;;  "), "SELECT 1");
  EXPECT_EQ(clickhouse_rewritten_query("SELECT a FROM t; ", {"toString(`a`) AS `a`"}),
            "SELECT * REPLACE (toString(`a`) AS `a`) FROM (SELECT a FROM t)");
  EXPECT_EQ(clickhouse_rewritten_query("SELECT a FROM t; ", {}), "SELECT a FROM t; ");
}

TEST(ClickHouseTypeMap, ArrowStringAtReadsOnlyTextColumns) {
  const char* data = "abcde";
  const std::int32_t offsets[] = {0, 2, 5};
  const std::uint8_t validity[] = {0b01};
  const void* text_buffers[] = {validity, offsets, data};
  ArrowSchema text_schema{"u", "name", nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr};
  ArrowArray text{2, 1, 0, 3, 0, text_buffers, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(arrow_string_at(text_schema, text, 0), "ab");
  EXPECT_EQ(arrow_string_at(text_schema, text, 1), std::nullopt);  // null
  EXPECT_EQ(arrow_string_at(text_schema, text, 2), std::nullopt);  // out of range
  const std::int64_t ints[] = {7};
  const void* int_buffers[] = {nullptr, ints};
  ArrowSchema int_schema{"l", "n", nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr};
  ArrowArray column{1, 0, 0, 2, 0, int_buffers, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(arrow_string_at(int_schema, column, 0), std::nullopt);
}

// ---- Compiling ----

Result<PlanStage> adbc_compile(const char* component, const char* props, bool wired = true,
                               std::map<std::string, std::uint64_t> counts = {}) {
  PipelineNode node;
  node.id = "n";
  node.data.label = "Label";
  node.data.componentId = component;
  node.data.properties = JsonValue(Json::parse(props));
  NodeInputs inputs;
  if (wired) inputs["main"] = {"up"};
  return compile_node_stage(node, component, inputs, counts, {}, {});
}

struct CompileCase {
  const char* component;
  const char* props;
  const char* settings;  // null: refused with `error`
  const char* error;
};

class AdbcCompile : public testing::TestWithParam<CompileCase> {};

TEST_P(AdbcCompile, Settings) {
  const CompileCase& c = GetParam();
  auto r = adbc_compile(c.component, c.props);
  if (c.settings == nullptr) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Config);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    return;
  }
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->native);
  EXPECT_EQ(r->native->settings.get(), Json::parse(c.settings));
  EXPECT_TRUE(r->sql.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdbcCompile,
    testing::Values(
        CompileCase{"src.adbc",
                    R"({"driverPath":"d.so","query":" SELECT 1 ","options":[{"key":" user ","value":" u "},{"key":" ","value":"x"},{"value":"y"},{"key":"k"}],"uri":"file.db","entrypoint":""})",
                    R"({"node_id":"n","driver":"d.so","options":[["user"," u "],["k",""],["uri","file.db"]],"query":" SELECT 1 ","entrypoint":null,"single_reader":true})",
                    nullptr},
        CompileCase{"src.adbc", R"({"driver":"d","query":"q","options":{"key":"user"},"entrypoint":"Init"})",
                    R"({"node_id":"n","driver":"d","options":[],"query":"q","entrypoint":"Init","single_reader":true})",
                    nullptr},
        CompileCase{"src.adbc", R"({"driver":"","driverPath":"d.so","query":"q"})", nullptr,
                    "src.adbc: driver (path or name) required"},
        CompileCase{"src.adbc", R"({"driver":"d","query":"   "})", nullptr, "src.adbc: query required"},
        CompileCase{"snk.adbc", R"({"driver":"d","table":"t","writeMode":"replace","schema":"","catalog":"c"})",
                    R"({"relation":"up","driver":"d","options":[],"table":"t","write_mode":"overwrite","entrypoint":null,"schema":null,"catalog":"c"})",
                    nullptr},
        CompileCase{"snk.adbc", R"({"driver":"d","tableName":"t","writeMode":"Upsert"})",
                    R"({"relation":"up","driver":"d","options":[],"table":"t","write_mode":"append","entrypoint":null,"schema":null,"catalog":null})",
                    nullptr},
        CompileCase{"snk.adbc", R"({"driver":"d","tableName":"t","mode":"upsert"})", nullptr,
                    "snk.adbc: upsert is not supported for ADBC ingest; use writeMode append or overwrite"},
        CompileCase{"snk.adbc", R"({"driver":"d","tableName":""})", nullptr, "snk.adbc: tableName required"}),
    [](const auto& i) { return "case" + std::to_string(i.index); });

TEST(AdbcCompileFrame, ReadersDecideTheViewAndSinksNeedTheirInput) {
  auto twice = adbc_compile("src.adbc", R"({"driver":"d","query":"q"})", false, {{"n", 2}});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->native->settings.get()["single_reader"], false);
  EXPECT_FALSE(twice->input_relation);
  auto sink = adbc_compile("snk.adbc", R"({"driver":"d","table":"t"})");
  ASSERT_TRUE(sink);
  EXPECT_TRUE(sink->is_sink());
  EXPECT_EQ(sink->input_relation, "up");
  auto unwired = adbc_compile("snk.adbc", R"({"driver":"d","table":"t"})", false);
  ASSERT_FALSE(unwired);
  EXPECT_NE(unwired.error().message().find("is missing its 'main' input"), std::string::npos);
}

// ---- Stages over DuckDB's own driver ----

Json duckdb_driver_source(const std::string& query, bool single_reader) {
  return Json{{"node_id", "orders.daily"},   {"driver", duckdb_library()}, {"options", Json::array()},
              {"query", query},             {"entrypoint", "duckdb_adbc_init"}, {"single_reader", single_reader}};
}

TEST(AdbcSource, LandsDuckdbResultsAsTableOrView) {
  DatabaseStageRun run;
  const fs::path parquet = fs::path(run.database()).parent_path() / "run.duckdb.adbc-orders_daily.parquet";
  auto table = run.call("run_adbc_source", duckdb_driver_source("SELECT 42 AS x", false), "orders.daily");
  ASSERT_TRUE(table) << table.error().display();
  EXPECT_EQ(*table, "adbc: materialized 1 rows into orders.daily");
  EXPECT_EQ(run.rows("SELECT x FROM \"orders.daily\""), Json::parse(R"([{"x":42}])"));
  EXPECT_FALSE(fs::exists(parquet));  // a table no longer needs its file

  ASSERT_EQ(run.sql("DROP TABLE \"orders.daily\""), "");
  auto view = run.call("run_adbc_source",
                       duckdb_driver_source("SELECT i, 'v' || i AS s FROM range(3000) t(i) WHERE i < 0", true),
                       "orders.daily");
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(*view, "adbc: materialized 0 rows into orders.daily");
  EXPECT_EQ(run.rows("SELECT count(*) AS n, max(s) AS s FROM \"orders.daily\""), Json::parse(R"([{"n":0,"s":null}])"));
  ASSERT_TRUE(fs::exists(parquet));  // the view reads it
  struct stat st{};
  ASSERT_EQ(::stat(parquet.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AdbcSink, IngestsIntoADuckdbFileAndReplacesOnOverwrite) {
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT i AS id, 'n' || i AS name FROM range(2500) t(i)"), "");
  const fs::path target = fs::path(run.database()).parent_path() / "target.duckdb";
  Json sink{{"relation", "up"},
            {"driver", duckdb_library()},
            {"options", Json::array({Json::array({"path", target.string()})})},
            {"table", "people"},
            {"write_mode", "append"},
            {"entrypoint", "duckdb_adbc_init"},
            {"schema", nullptr},
            {"catalog", nullptr}};
  auto first = run.call("run_adbc_sink", sink, "to");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, "adbc: ingested 2500 rows into people");
  ASSERT_TRUE(run.call("run_adbc_sink", sink, "to"));
  sink["write_mode"] = "overwrite";
  ASSERT_EQ(run.sql("DELETE FROM up WHERE id >= 10"), "");
  ASSERT_TRUE(run.call("run_adbc_sink", sink, "to"));
  EXPECT_EQ(testing_support::query_rows_json(testing_support::real_duckdb(), target.string(),
                                            "SELECT count(*) AS n, max(name) AS top FROM people"),
            Json::parse(R"([{"n":10,"top":"n9"}])"));
  for (const auto& entry : fs::directory_iterator(fs::path(run.database()).parent_path()))
    EXPECT_EQ(entry.path().string().find("adbc-snk"), std::string::npos) << entry.path();
}

// ---- Failures, through the tests' driver ----

class AdbcTestDriver : public testing::Test {
 protected:
  Json source(const std::string& query, Json options = Json::array()) {
    options.push_back(Json::array({"record", record_.string()}));
    return Json{{"node_id", "s"},  {"driver", SORBEL_ADBC_TEST_DRIVER}, {"options", options},
                {"query", query}, {"entrypoint", nullptr},             {"single_reader", false}};
  }
  Json sink(const std::string& table, Json extra = Json::object()) {
    Json s{{"relation", "up"},
           {"driver", SORBEL_ADBC_TEST_DRIVER},
           {"options", Json::array({Json::array({"record", record_.string()})})},
           {"table", table},
           {"write_mode", "append"},
           {"entrypoint", nullptr},
           {"schema", nullptr},
           {"catalog", nullptr}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  }
  std::string failure(const Json& settings, const char* kind = "run_adbc_source") {
    auto r = run_.call(kind, settings, "s");
    if (r) return "succeeded: " + *r;
    return r.error().message();
  }
  std::string recorded() { return read_text(record_); }

  DatabaseStageRun run_;
  fs::path record_ = fs::path(run_.database()).parent_path() / "driver-record.txt";
};

TEST_F(AdbcTestDriver, EachFailingStepIsNamed) {
  EXPECT_EQ(failure(source("fail")), "adbc: execute: no such table: missing");
  EXPECT_EQ(failure(source("bad schema")), "adbc: execute: the result has no schema: schema is broken");
  EXPECT_EQ(failure(source("bad batch")), "adbc: read batch: batch 1 is broken");
  Json missing = source("rows 1");
  missing["driver"] = "/nonexistent/libadbc_driver_nothing.so";
  EXPECT_EQ(failure(missing).rfind("adbc: load driver '/nonexistent/libadbc_driver_nothing.so': ", 0), 0u)
      << failure(missing);
  Json wrong_entry = source("rows 1");
  wrong_entry["entrypoint"] = "NoSuchInit";
  EXPECT_EQ(failure(wrong_entry), "adbc: load driver '" SORBEL_ADBC_TEST_DRIVER "': the library has no init function NoSuchInit");
}

TEST_F(AdbcTestDriver, RowsInManyBatchesAndOptionsInOrder) {
  auto r = run_.call("run_adbc_source", source("rows 25000", Json::array({Json::array({"uri", "x://h"}), Json::array({"a", "1"})})), "s");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "adbc: materialized 25000 rows into s");
  EXPECT_EQ(run_.rows("SELECT count(*) AS c, sum(n) AS t FROM s"), Json::parse(R"([{"c":25000,"t":312487500}])"));
  EXPECT_NE(recorded().find("option a=1\noption record="), std::string::npos) << recorded();
}

TEST_F(AdbcTestDriver, CredentialsNeverReachTheMessage) {
  Json s = source("rows 1", Json::array({Json::array({"password", "pw-8472-secret"}), Json::array({"fail_init", "1"})}));
  const std::string message = failure(s);
  EXPECT_EQ(message, "adbc: open database: login refused for password ***");
  EXPECT_NE(recorded().find("option password=pw-8472-secret"), std::string::npos);  // the driver did get it
}

TEST_F(AdbcTestDriver, ACrashingDriverFailsTheStageNamingTheHelper) {
  const std::string message = failure(source("abort"));
  EXPECT_NE(message.find("sorbel-arrow-writer"), std::string::npos) << message;
  EXPECT_NE(message.find("signal 6"), std::string::npos) << message;
  // This process lives on and the next stage runs.
  EXPECT_EQ(failure(source("rows 3")), "succeeded: adbc: materialized 3 rows into s");
}

TEST_F(AdbcTestDriver, MissingHelperSaysSupportCouldNotBeLoaded) {
  set_adbc_stage_overrides({fs::path("/nonexistent/sorbel-arrow-writer"), std::nullopt, std::nullopt});
  const std::string message = failure(source("rows 1"));
  set_adbc_stage_overrides({});
  EXPECT_NE(message.find("support could not be loaded"), std::string::npos) << message;
}

TEST_F(AdbcTestDriver, AConnectThatHangsIsGivenUp) {
  set_adbc_stage_overrides({{}, std::nullopt, std::chrono::milliseconds(200)});
  const std::string message = failure(source("rows 1", Json::array({Json::array({"hang_init", "1"})})));
  set_adbc_stage_overrides({});
  EXPECT_EQ(message, "adbc: connect: the driver did not connect within 200 ms");
}

TEST_F(AdbcTestDriver, ClickHouseDriversGetTheirQueryRewritten) {
  const fs::path alias = fs::path(run_.database()).parent_path() / "libadbc_driver_clickhouse.so";
  fs::create_symlink(SORBEL_ADBC_TEST_DRIVER, alias);
  Json s = source("rows 1 ;  ", Json::array({Json::array({"describe", "id:UUID;n:Int64"})}));
  s["driver"] = alias.string();
  auto r = run_.call("run_adbc_source", s, "s");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NE(recorded().find("query DESCRIBE TABLE (rows 1)\nquery SELECT * REPLACE (toString(`id`) AS `id`) FROM (rows 1)\n"),
            std::string::npos)
      << recorded();
}

TEST_F(AdbcTestDriver, SinkOptionsCountsAndRefusals) {
  ASSERT_EQ(run_.sql("CREATE TABLE up AS SELECT 1 AS a, 'x' AS b"), "");
  auto counted = run_.call("run_adbc_sink", sink("t", Json{{"write_mode", "overwrite"}, {"schema", "s1"}}), "s");
  ASSERT_TRUE(counted) << counted.error().display();
  EXPECT_EQ(*counted, "adbc: ingested 1 rows into t");
  EXPECT_NE(recorded().find("statement adbc.ingest.mode=adbc.ingest.mode.replace\nstatement adbc.ingest.target_table=t\n"
                            "statement adbc.ingest.target_db_schema=s1\ningested 1 rows of a:i,b:u\n"),
            std::string::npos)
      << recorded();
  EXPECT_EQ(recorded().find("target_catalog"), std::string::npos);
  EXPECT_EQ(failure(sink("nocount"), "run_adbc_sink"), "succeeded: adbc: ingested into nocount");
  EXPECT_EQ(failure(sink("refused"), "run_adbc_sink"), "adbc: set target table: no table may be called refused");
  // A refused ingest leaves its export for a look; each stage run has a file of its own.
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(run_.database()).parent_path()))
    if (entry.path().filename().string().starts_with("run.duckdb.adbc-snk-up-")) ++left;
  EXPECT_EQ(left, 1u);
}

// ---- Batches from this process ----

TEST(ArrowBatchWriter, BatchesFromThisProcessBecomeOneParquetFile) {
  testing_support::ScratchDir dir;
  ArrowWriterPlaces places;
  places.work_dir = dir.path();
  places.duckdb_library = duckdb_library();
  // A struct of (id int64 with a null, name utf8 sliced by an offset).
  ArrowSchema id{"l", "id", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr, nullptr, nullptr};
  ArrowSchema name{"u", "name", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr, nullptr, nullptr};
  ArrowSchema* fields[] = {&id, &name};
  ArrowSchema schema{"+s", "", nullptr, 0, 2, fields, nullptr, nullptr, nullptr};
  const std::int64_t ids[] = {1, 2, 3};
  const std::uint8_t id_valid[] = {0b101};
  const void* id_buffers[] = {id_valid, ids};
  ArrowArray id_col{3, 1, 0, 2, 0, id_buffers, nullptr, nullptr, nullptr, nullptr};
  const std::int32_t offsets[] = {0, 1, 3, 6, 10};
  const void* name_buffers[] = {nullptr, offsets, "abbcccdddd"};
  ArrowArray name_col{3, 0, 1, 3, 0, name_buffers, nullptr, nullptr, nullptr, nullptr};
  ArrowArray* cols[] = {&id_col, &name_col};
  const void* struct_buffers[] = {nullptr};
  ArrowArray batch{3, 0, 0, 1, 2, struct_buffers, cols, nullptr, nullptr, nullptr};

  ParquetOutput out;
  out.path = dir.path() / "out.parquet";
  auto writer = ArrowBatchWriter::start(places, schema, out);
  ASSERT_TRUE(writer) << writer.error().step << ": " << writer.error().message;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->write(batch));
  auto done = writer->finish();
  ASSERT_TRUE(done) << done.error().step << ": " << done.error().message;
  EXPECT_EQ(done->rows, 9u);
  DatabaseStageRun reader;
  EXPECT_EQ(reader.rows("SELECT id, name FROM '" + out.path.string() + "' LIMIT 3"),
            Json::parse(R"([{"id":1,"name":"bb"},{"id":null,"name":"ccc"},{"id":3,"name":"dddd"}])"));

  // A writer dropped before finish stops its helper; an unsupported type is refused up front.
  {
    auto dropped = ArrowBatchWriter::start(places, schema, out);
    ASSERT_TRUE(dropped);
  }
  ArrowSchema view{"vu", "v", nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr};
  ArrowSchema* view_fields[] = {&view};
  ArrowSchema view_schema{"+s", "", nullptr, 0, 1, view_fields, nullptr, nullptr, nullptr};
  auto refused = ArrowBatchWriter::start(places, view_schema, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "column 'v' has the Arrow type 'vu', which cannot be handed over");
}

}  // namespace
}  // namespace sorbel
