// The compiler branch of Postgres change capture: the settings it fills (the attachment texts
// as exact SQL), its defaults, and its refusals in the order the properties are checked, each
// naming the node.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "engine/plan/compilers/node_compiler.h"
#include "engine/plan/compilers/databases/postgres_cdc_compiler.h"

namespace sorbel {
namespace {

// Compiles one Postgres change-capture node through the general node compiler and checks the stage
// or the error that comes back. Each test starts from a fresh valid property set, changes or
// removes a few keys, and hands it to one helper that wraps it in a node with a fixed id, label
// and component. The expected error texts depend on that fixed identity, so changing it there
// changes every refusal message. No database is contacted: settings are compared as JSON values
// and exact strings.
Result<PlanStage> compile_cdc(Json props) {
  PipelineNode n;
  n.id = "orders_cdc";
  n.data.label = "Orders";
  n.data.componentId = "src.postgres.cdc";
  n.data.properties = JsonValue(std::move(props));
  return compile_node_stage(n, "src.postgres.cdc", NodeInputs{}, {}, {}, {});
}

// The values are awkward on purpose: the blank and quote in the password force escaping, and the
// padding around the table and slot must be trimmed away.
Json base_props() {
  return Json{{"host", "db.local"}, {"database", "shop"}, {"username", "app"}, {"password", "p w'd"},
              {"table", " public.orders "}, {"slotName", " orders_cdc "}};
}

TEST(PostgresCdcCompiler, FillsTheSettingsAndPlaceholderView) {
  auto stage = compile_cdc(base_props());
  ASSERT_TRUE(stage.has_value()) << stage.error().message();
  ASSERT_TRUE(stage->native.has_value());
  EXPECT_EQ(stage->native->kind, "run_postgres_cdc");
  // WHERE 1=0 gives the view a status column but never a row.
  EXPECT_EQ(stage->sql, "CREATE OR REPLACE VIEW \"orders_cdc\" AS SELECT 'postgres-cdc' AS status WHERE 1=0");
  EXPECT_FALSE(stage->input_relation.has_value());
  const Json& s = stage->native->settings.get();
  EXPECT_EQ(s["node_id"], "orders_cdc");
  // The password is escaped twice. As a connection value, p w'd becomes 'p w\'d'; inside the SQL
  // literal each single quote is then doubled, giving ''p w\''d''.
  EXPECT_EQ(s["source_attach_sql"],
            "LOAD postgres; ATTACH 'host=db.local port=5432 dbname=shop user=app password=''p w\\''d''' AS "
            "sorbel_src (TYPE POSTGRES, READ_ONLY); ");
  EXPECT_EQ(s["target_attach_sql"],
            "LOAD postgres; ATTACH 'host=db.local port=5432 dbname=shop user=app password=''p w\\''d''' AS "
            "sorbel_dst (TYPE POSTGRES); ");
  // The same connection text outside SQL, so its quotes are not doubled.
  EXPECT_EQ(s["conninfo"], "host=db.local port=5432 dbname=shop user=app password='p w\\'d'");
  EXPECT_EQ(s["schema"], "public");
  EXPECT_EQ(s["table"], "orders");
  EXPECT_EQ(s["slot_name"], "orders_cdc");
  // Derived from the trimmed slot name plus _pub, since no publication is given.
  EXPECT_EQ(s["publication"], "orders_cdc_pub");
  EXPECT_EQ(s["batch_size"], 100000);
  EXPECT_EQ(s["max_lag_mb"], 1024);
  EXPECT_EQ(s["create_if_missing"], true);
  EXPECT_EQ(s["connect_timeout_s"], 30);
}

TEST(PostgresCdcCompiler, PropertyReadings) {
  struct Case {
    const char* what;
    Json changes;
    const char* key;
    Json expected;
  };
  // Fallbacks differ by key: a batch size of 0 yields 100000, but a lag of 0 is kept and only -5
  // yields 1024. Text is ignored for the batch size and the flag, yet a connect timeout of "12" is
  // read as 12.
  const Case cases[] = {
      {"bare table", {{"table", "orders"}}, "schema", "public"},
      {"first dot splits", {{"table", "a.b.c"}}, "schema", "a"},
      {"rest is the table", {{"table", "a. b.c "}}, "table", "b.c"},
      {"given publication", {{"publication", " pub_1 "}}, "publication", "pub_1"},
      {"blank publication defaults", {{"publication", "  "}}, "publication", "orders_cdc_pub"},
      {"batch 0", {{"batchSize", 0}}, "batch_size", 100000},
      {"batch as text", {{"batchSize", "7"}}, "batch_size", 100000},
      {"batch", {{"batchSize", 500}}, "batch_size", 500},
      {"lag 0 stays", {{"maxLagMb", 0}}, "max_lag_mb", 0},
      {"lag negative", {{"maxLagMb", -5}}, "max_lag_mb", 1024},
      {"flag as text", {{"createIfMissing", "false"}}, "create_if_missing", true},
      {"flag off", {{"createIfMissing", false}}, "create_if_missing", false},
      {"connect timeout", {{"connectTimeout", "12"}}, "connect_timeout_s", 12},
  };
  for (const Case& c : cases) {
    Json props = base_props();
    for (auto& [k, v] : c.changes.items()) props[k] = v;
    auto stage = compile_cdc(props);
    // ASSERT leaves the whole test at the first case that fails to compile, so the stage is never
    // read when empty.
    ASSERT_TRUE(stage.has_value()) << c.what << ": " << stage.error().message();
    EXPECT_EQ(stage->native->settings.get()[c.key], c.expected) << c.what;
  }
}

TEST(PostgresCdcCompiler, Refusals) {
  // Sixty characters fit the 63 limit as a slot, but the derived publication adds _pub and reaches
  // 64.
  const std::string sixty(60, 's');
  struct Case {
    const char* what;
    Json changes;
    // Keys to erase, because an overlay can only set a value, not make it absent.
    std::vector<const char*> removed;
    std::string error;
  };
  const Case cases[] = {
      {"no connection", {}, {"host"}, "Orders (src.postgres.cdc / orders_cdc): a connection is required (host, or a connection string)"},
      {"no table", {{"table", "  "}}, {}, "Orders (src.postgres.cdc / orders_cdc): table required (schema.table)"},
      {"no slot", {}, {"slotName"}, "Orders (src.postgres.cdc / orders_cdc): slotName required - one replication slot per consuming pipeline"},
      {"upper-case slot", {{"slotName", "Orders"}}, {},
       "Orders (src.postgres.cdc / orders_cdc): slotName 'Orders' must be 1-63 lowercase letters, digits or underscores, which is what "
       "PostgreSQL accepts for a slot"},
      {"defaulted publication too long", {{"slotName", sixty}}, {},
       "Orders (src.postgres.cdc / orders_cdc): publication '" + sixty + "_pub' must be 1-63 lowercase letters, digits or underscores"},
      {"quote in publication", {{"publication", "a'b"}}, {},
       "Orders (src.postgres.cdc / orders_cdc): publication 'a'b' must be 1-63 lowercase letters, digits or underscores"},
  };
  for (const Case& c : cases) {
    Json props = base_props();
    // Empty changes are a null JSON value, which iterates zero times.
    for (auto& [k, v] : c.changes.items()) props[k] = v;
    for (const char* k : c.removed) props.erase(k);
    auto stage = compile_cdc(props);
    ASSERT_FALSE(stage.has_value()) << c.what;
    EXPECT_EQ(stage.error().kind(), ErrorKind::Config) << c.what;
    EXPECT_EQ(stage.error().message(), c.error) << c.what;
  }
  // A connection string alone is a connection.
  Json props = base_props();
  props.erase("host");
  // The other connection fields stay set, yet the string is expected back unchanged.
  props["connString"] = "postgresql://app@db.local/shop";
  auto stage = compile_cdc(props);
  ASSERT_TRUE(stage.has_value()) << stage.error().message();
  EXPECT_EQ(stage->native->settings.get()["conninfo"], "postgresql://app@db.local/shop");
}

}  // namespace
}  // namespace sorbel
