// A DuckDB call beside the caller's work, stopped while its DuckDB made the database's file: the
// half-made file is removed, so that the caller, which goes on with the database, finds none
// rather than one no DuckDB opens; a whole file is kept.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/base/json/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/fifo_beside.h"
#include "engine/exec/engine_context.h"
#include "exec_test_support.h"

using namespace sorbel;
using namespace sorbel::testing_support;

namespace {

TEST(DuckdbBesideDatabase, AStoppedCallLeavesNoHalfMadeDatabase) {
  if (!std::filesystem::exists(real_duckdb())) GTEST_SKIP() << "duckdb not built";
  ScratchDir dir;
  EngineContext ctx = new_run_handle(real_duckdb());
  struct Case {
    const char* name;
    std::string made;  // what the call leaves at the database's path before it is stopped
    bool kept;
  };
  for (const Case& c : {Case{"empty", "", false}, Case{"a header cut short", std::string("\xed\x6f\x9f\xc1\x02", 5), false},
                        Case{"no magic", std::string(4096, '\0'), false}, Case{"whole", "", true}}) {
    SCOPED_TRACE(c.name);
    const std::string database = (dir / (std::string(c.name) + ".duckdb")).string();
    DuckdbBeside call = DuckdbBeside::start(ctx, database, [&](const EngineContext& own) -> Result<std::vector<JsonValue>> {
      if (c.kept) {
        TRY(duckdb_query_json_rows(own, database, "CREATE TABLE t AS SELECT 1 AS n"));
      } else {
        std::ofstream(database, std::ios::binary) << c.made;
      }
      while (!own.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return std::unexpected(EngineError::cancelled());
    });
    while (!std::filesystem::exists(database)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (c.kept) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    call.stop();
    EXPECT_FALSE(call.wait());
    EXPECT_EQ(std::filesystem::exists(database), c.kept);
    // The caller goes on with the database.
    auto rows = duckdb_query_json_rows(ctx, database, c.kept ? "SELECT n FROM t" : "SELECT 1 AS n");
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(json_to_compact(rows->front().get()), R"({"n":1})");
  }
}

}  // namespace
