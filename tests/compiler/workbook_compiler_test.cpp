// The workbook layer's compile paths: without DuckDB's excel extension src.excel and snk.excel
// compile to the SQL path's own statement on the duckdb program's functions, without the
// extension's LOAD; with the extension loadable, the SQL path is unchanged.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/plan/compilers/node_compiler.h"
#include "engine/plan/layers/workbook_compiler.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

// Sets the component id on the node too, and sql passes the same id to the compiler.
PipelineNode node_of(const std::string& component, const Json& props) {
  PipelineNode n;
  n.id = "n1";
  n.data.label = "L";
  n.data.componentId = component;
  n.data.properties = JsonValue(props);
  return n;
}

// A DuckDB program that lists no extension, so excel is missing whatever this machine has.
class WorkbookLayerCompile : public testing::Test {
 protected:
  // The process id in the folder name keeps test programs running at the same time from sharing a
  // folder.
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("workbook-layer-compile-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    // The stream is a temporary, so the script is written and closed at the end of this statement,
    // before its mode is changed. It prints nothing and succeeds, which reads as a program with an
    // empty extension list.
    std::ofstream(folder_ / "duckdb") << "#!/bin/sh\nexit 0\n";
    ::chmod((folder_ / "duckdb").c_str(), 0755);
  }
  // The error_code form keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  // Compiles one node and returns its SQL. The environment overrides live until the function
  // returns, so they cover the whole compile. extensions decides between the two paths: "1" allows
  // downloads and gives the extension's SQL, unset gives the layer's. The policy file is unset so
  // that a machine's own settings can't change the route. A failed compile is recorded and returns
  // empty text, because ASSERT can't be used in a function that returns a value.
  std::string sql(const std::string& component, const Json& props, bool extensions) {
    testing_util::ScopedEnv bin("SORBEL_DUCKDB_BIN", (folder_ / "duckdb").string());
    testing_util::ScopedEnv downloads("SORBEL_EXTENSION_DOWNLOADS", extensions ? std::optional<std::string>("1") : std::nullopt);
    testing_util::ScopedEnv policy("SORBEL_POLICY_FILE", std::nullopt);
    const NodeInputs inputs = component.starts_with("snk.") ? NodeInputs{{"main", {"up"}}} : NodeInputs{};
    auto stage = compile_node_stage(node_of(component, props), component, inputs, {{"n1", 1}}, {}, {});
    EXPECT_TRUE(stage) << (stage ? "" : stage.error().message());
    return stage ? stage->sql : std::string();
  }
  fs::path folder_;
};

// The path contains "read_xlsx(" on purpose: the call must be renamed while the quoted text stays
// the same, which a plain text replacement would get wrong.
TEST_F(WorkbookLayerCompile, SourceCallsTheProgramsReaderWithTheSameArguments) {
  // A path that spells the function's name stays as written.
  const Json props = {{"path", "in/read_xlsx(x).xlsx"}, {"sheet", "S"}, {"range", "A1:B2"}};
  const std::string layer = sql("src.excel", props, false);
  EXPECT_EQ(layer.find("LOAD excel"), std::string::npos) << layer;
  EXPECT_NE(layer.find("FROM sorbel_read_xlsx('in/read_xlsx(x).xlsx', sheet = 'S', range = 'A1:B2')"), std::string::npos)
      << layer;
  const std::string direct = sql("src.excel", props, true);
  EXPECT_NE(direct.find("LOAD excel"), std::string::npos) << direct;
  EXPECT_NE(direct.find("FROM read_xlsx('in/read_xlsx(x).xlsx'"), std::string::npos) << direct;
}

// Selecting the table alias sorbel_row yields each row as one struct, where the extension's
// statement selects the columns. The path holds FORMAT 'xlsx' itself, with its quotes doubled in
// the SQL, so the test shows that the option is changed and the file name isn't.
TEST_F(WorkbookLayerCompile, SinkWritesOneStructPerRowInTheProgramsFormat) {
  const Json props = {{"path", "out/(FORMAT 'xlsx').xlsx"}};
  const std::string layer = sql("snk.excel", props, false);
  EXPECT_EQ(layer.find("LOAD excel"), std::string::npos) << layer;
  EXPECT_NE(layer.find("COPY (SELECT sorbel_row FROM \"up\" AS sorbel_row) TO 'out/(FORMAT ''xlsx'').xlsx' "
                       "(FORMAT 'sorbel_xlsx', HEADER true"),
            std::string::npos)
      << layer;
  const std::string direct = sql("snk.excel", props, true);
  EXPECT_NE(direct.find("COPY (SELECT * FROM \"up\") TO 'out/(FORMAT ''xlsx'').xlsx' (FORMAT 'xlsx'"), std::string::npos)
      << direct;
}

// The name matches in either letter case and with a space before the parenthesis, and that space
// is kept: READ_XLSX ('a') becomes f ('a'). String literals, line comments and quoted identifiers
// are left as written, and so are longer names that merely contain it, such as my_read_xlsx and
// read_xlsx_x.
TEST(RenameSqlFunction, OnlyCallsOutsideQuotesAndComments) {
  EXPECT_EQ(rename_sql_function("SELECT * FROM READ_XLSX ('a') UNION SELECT 'read_xlsx(' FROM read_xlsx('b') -- read_xlsx(\n",
                                "read_xlsx", "f"),
            "SELECT * FROM f ('a') UNION SELECT 'read_xlsx(' FROM f('b') -- read_xlsx(\n");
  EXPECT_EQ(rename_sql_function("SELECT my_read_xlsx(1), read_xlsx_x(2), \"read_xlsx\"(3)", "read_xlsx", "f"),
            "SELECT my_read_xlsx(1), read_xlsx_x(2), \"read_xlsx\"(3)");
}

}  // namespace
}  // namespace sorbel
