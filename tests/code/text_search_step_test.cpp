// Full-text search: the two DuckDB scripts as exact text, then a real run, where DuckDB's fts
// extension cannot be had on this machine and DuckDB's own error comes back unchanged.

#include "engine/code/ai/text_search_step.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/readers/extension_sql.h"
#include "tests/code/code_test_support.h"

namespace sorbel {
namespace {

// The apostrophes in a column name and in the query make any missed quoting show up in the script
// text.
Json search_settings() {
  Json s = Json::object();
  s["top_k"] = 5;
  s["input"] = "docs";
  s["id_column"] = "id";
  s["text_columns"] = Json::array({"title", "it's"});
  s["query"] = "duck's pond";
  s["output_column"] = "score";
  s["index_name"] = "_fts_my_node_1";
  return s;
}

TEST(TextSearchScripts, QuoteEveryNameAndTheQuery) {
  const std::string load = extension_load_sql("fts", false);
  // Both scripts repeat the prefix and the extension load, so neither depends on what the other
  // set up in its session.
  auto [first, second] = text_search_scripts(search_settings(), "CREATE OR REPLACE SECRET s (TYPE s3); ", "my-node.1");
  EXPECT_EQ(first, "CREATE OR REPLACE SECRET s (TYPE s3); " + load +
                       " DROP TABLE IF EXISTS \"_fts_my_node_1\"; CREATE TABLE \"_fts_my_node_1\" AS SELECT * FROM \"docs\";");
  EXPECT_EQ(second,
            "CREATE OR REPLACE SECRET s (TYPE s3); " + load +
                " PRAGMA create_fts_index('_fts_my_node_1', 'id', 'title', 'it''s'); CREATE OR REPLACE TABLE "
                "\"my-node.1\" AS SELECT *, fts_main__fts_my_node_1.match_bm25(\"id\", 'duck''s pond') AS \"score\" "
                "FROM \"_fts_my_node_1\" WHERE fts_main__fts_my_node_1.match_bm25(\"id\", 'duck''s pond') IS NOT "
                "NULL\n ORDER BY \"score\" DESC LIMIT 5;");

  // Without top_k the ORDER BY goes away together with the LIMIT.
  Json no_limit = search_settings();
  no_limit.erase("top_k");
  EXPECT_TRUE(text_search_scripts(no_limit, "", "out").second.ends_with("'duck''s pond') IS NOT NULL;"));
}

class TextSearchStep : public testing_support::RunDatabase {};

TEST_F(TextSearchStep, DuckDbsOwnErrorComesBackUnchanged) {
  // The table and both text columns exist, so the error can only concern the extension.
  sql("CREATE TABLE docs AS SELECT 1 AS id, 'a duck' AS title, 'x' AS \"it's\"");
  auto r = call("run_ai_text_search", search_settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_NE(r.error().message().find("fts"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace sorbel
