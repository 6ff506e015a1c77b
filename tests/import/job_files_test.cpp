// Whole job files through the import: joblets expanded into the jobs that use them, mappers
// split by output, triggers rewired, and the documents that come out.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/import/command.h"
#include "tests/exec/exec_test_support.h"
#include "tests/import/import_check_support.h"
#include "tests/import/import_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using import_test::Component;
using import_test::Connection;
using import_test::job_file;

// A scratch folder with job files under jobs and results under out. Call put() for the inputs,
// then run() once, then read reports, expanded_joblets and document(); before run() the reports
// are empty and there are no documents.
struct ImportedFolder {
  testing_support::ScratchDir dir;
  std::vector<JobReport> reports;
  std::size_t expanded_joblets = 0;

  // The file name may contain subfolders, which are created first. The temporary stream closes at
  // the end of its statement, so the text is on disk before run() looks for it.
  void put(const std::string& file, const std::string& text) {
    fs::create_directories((dir / "jobs" / file).parent_path());
    std::ofstream(dir / "jobs" / file, std::ios::binary) << text;
  }
  // ASSERT_TRUE returns from this function alone, so after a failed import the test goes on with
  // no reports. Tests that index into reports therefore check its size first.
  void run() {
    auto r = run_import_command(dir / "jobs", dir / "out");
    ASSERT_TRUE(r) << r.error().display();
    reports = std::move(r->reports);
    expanded_joblets = r->expandedJoblets;
    // Placed here, the check covers the reports of all tests that use this folder, and none has to
    // ask for it.
    EXPECT_EQ(import_test::clean_report_refusals(reports), "");
  }
  // A missing document reads as empty text, which Json::parse rejects by throwing, so the test
  // fails rather than comparing against nothing.
  Json document(const std::string& file) const {
    std::ifstream in(dir / "out" / file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return Json::parse(s.str());
  }
};

// Ids come back in document order, so comparing them also pins where the import places new nodes.
std::vector<std::string> doc_node_ids(const Json& doc) {
  std::vector<std::string> out;
  for (const Json& n : doc["nodes"]) out.push_back(n["id"]);
  return out;
}

// Renders an edge as id:source>target, for example e2:R__tB>T, so that one string comparison
// covers its identity, both ends and its position in the list.
std::vector<std::string> doc_edges(const Json& doc) {
  std::vector<std::string> out;
  for (const Json& e : doc["edges"])
    out.push_back(e["id"].get<std::string>() + ":" + e["source"].get<std::string>() + ">" + e["target"].get<std::string>());
  return out;
}

// P runs S, then the joblet J under the id R, then T. Inside J the rows pass INPUT_1, tA, tB and
// OUTPUT_1. After expansion the two boundary nodes are gone and the outer links end directly on tA
// and tB.
TEST(JobFiles, AJobletIsExpandedIntoTheJobThatUsesIt) {
  ImportedFolder f;
  f.put("J.item", job_file({Component{"INPUT", "INPUT_1"}, Component{"tLogRow", "tA"}, Component{"tSortRow", "tB"},
                            Component{"OUTPUT", "OUTPUT_1"}},
                           {Connection{"INPUT_1", "tA", "FLOW"}, Connection{"tA", "tB", "FLOW"},
                            Connection{"tB", "OUTPUT_1", "FLOW"}},
                           {}, "JobletProcess"));
  f.put("P.item", job_file({Component{"tFileInputDelimited", "S", {{"FILENAME", "\"in.csv\""}}}, Component{"J", "R"},
                            Component{"tFileOutputDelimited", "T", {{"FILENAME", "\"out.csv\""}}}},
                           {Connection{"S", "R", "FLOW"}, Connection{"R", "T", "FLOW"}}));
  // No job uses this joblet, so it is imported as a document of its own and its INPUT counts as an
  // unmapped component.
  f.put("Unused.item", job_file({Component{"INPUT", "INPUT_1"}, Component{"tLogRow", "tX"}},
                                {Connection{"INPUT_1", "tX", "FLOW"}}, {}, "JobletProcess"));
  f.run();
  ASSERT_EQ(f.reports.size(), 2u);  // the expanded joblet has no line of its own, but is counted
  EXPECT_EQ(f.expanded_joblets, 1u);
  EXPECT_EQ(f.reports[0].name, "P");
  EXPECT_TRUE(f.reports[0].warnings.empty()) << f.reports[0].warnings.front();
  EXPECT_EQ(f.reports[1].name, "Unused");
  EXPECT_EQ(f.reports[1].unmapped, (std::map<std::string, std::size_t>{{"INPUT", 1}}));
  EXPECT_FALSE(fs::exists(f.dir / "out" / "J.json"));
  const Json p = f.document("P.json");
  // Inner nodes take the id of the using component as a prefix, R__, and follow the job's own
  // nodes. The prefix keeps ids apart when a joblet is used more than once.
  EXPECT_EQ(doc_node_ids(p), (std::vector<std::string>{"S", "T", "R__tA", "R__tB"}));
  // The link S to R now ends at R__tA, the first inner node, and the link R to T starts at R__tB,
  // the last. The list order is the job's links first and the inner link after them, and the ids
  // do not follow that order.
  EXPECT_EQ(doc_edges(p), (std::vector<std::string>{"e4:S>R__tA", "e2:R__tB>T", "e3:R__tA>R__tB"}));
  // Index 2 is R__tA, the tLogRow taken from the joblet, so inner components are mapped like those
  // of the job itself.
  EXPECT_EQ(p["nodes"][2]["data"]["componentId"], "xf.log");
}

// A joblet used twice brings its findings into the job twice: each is listed once, while the
// placeholders it made are all counted.
TEST(JobFiles, AFindingReachedTwiceIsListedOnce) {
  ImportedFolder f;
  f.put("J.item", job_file({Component{"INPUT", "INPUT_1"}, Component{"tFooBar", "tX"}, Component{"OUTPUT", "OUTPUT_1"}},
                           {Connection{"INPUT_1", "tX", "FLOW"}, Connection{"tX", "OUTPUT_1", "FLOW"}}, {},
                           "JobletProcess"));
  // R1 feeds R2, so one use of the joblet links straight into another, with no ordinary node
  // between them.
  f.put("P.item", job_file({Component{"tFileInputDelimited", "S", {{"FILENAME", "\"in.csv\""}}}, Component{"J", "R1"},
                            Component{"J", "R2"}, Component{"tFileOutputDelimited", "T", {{"FILENAME", "\"out.csv\""}}}},
                           {Connection{"S", "R1", "FLOW"}, Connection{"R1", "R2", "FLOW"}, Connection{"R2", "T", "FLOW"}}));
  f.run();
  ASSERT_EQ(f.reports.size(), 1u);
  // The warning names tX without the prefix of either use, so both copies produce the same text
  // and collapse into one line.
  EXPECT_EQ(f.reports[0].warnings,
            (std::vector<std::string>{"tX: no Sorbel equivalent for tFooBar; the node was imported as a placeholder and "
                                      "needs replacing by hand"}));
  // The count is per placeholder made, one for R1 and one for R2, and is not reduced along with
  // the warnings.
  EXPECT_EQ(f.reports[0].unmapped, (std::map<std::string, std::size_t>{{"tFooBar", 2}}));
}

TEST(JobFiles, AMapperWithTwoOutputsIsSplitAndAnUnlabelledLinkReported) {
  ImportedFolder f;
  // The mapper has two outputs: out1 passes id on without a filter, and out2 renames it to key and
  // keeps rows whose id is not null.
  const std::string mapper =
      "    <nodeData><inputTables name=\"row1\"><mapperTableEntries name=\"id\" type=\"id_String\"/></inputTables>"
      "<outputTables name=\"out1\"><mapperTableEntries name=\"id\" expression=\"row1.id\" type=\"id_String\"/></outputTables>"
      "<outputTables name=\"out2\" activateExpressionFilter=\"true\" expressionFilter=\"row1.id != null\">"
      "<mapperTableEntries name=\"key\" expression=\"row1.id\" type=\"id_String\"/></outputTables></nodeData>\n";
  // The link to tLogRow_2 is labelled out2, which picks its output. The link to tLogRow_3 has no
  // label, so its output has to be assumed and the assumption reported.
  f.put("Split.item", job_file({Component{"tFileInputDelimited", "tFileInputDelimited_1", {{"FILENAME", "\"in.csv\""}}},
                                Component{"tMap", "tMap_1", {}, mapper, 10, 20}, Component{"tLogRow", "tLogRow_2"},
                                Component{"tLogRow", "tLogRow_3"}},
                               {Connection{"tFileInputDelimited_1", "tMap_1", "FLOW", "row1"},
                                Connection{"tMap_1", "tLogRow_2", "FLOW", "out2"},
                                Connection{"tMap_1", "tLogRow_3", "FLOW"}}));
  f.run();
  ASSERT_EQ(f.reports.size(), 1u);
  EXPECT_EQ(f.reports[0].warnings,
            (std::vector<std::string>{"tMap_1: the link to tLogRow_3 does not say which of its outputs it carries "
                                      "(tMap_1__out1, tMap_1__out2). It was attached to the first; check that is the "
                                      "one intended, because the outputs of a mapper are usually alternatives"}));
  const Json doc = f.document("Split.json");
  // The mapper's own id disappears. A node per output, named with the output's name after two
  // underscores, is added behind the other nodes.
  EXPECT_EQ(doc_node_ids(doc), (std::vector<std::string>{"tFileInputDelimited_1", "tLogRow_2", "tLogRow_3",
                                                         "tMap_1__out1", "tMap_1__out2"}));
  // Both halves need the input rows: e1 now ends at the first, and a copy, with the target added
  // to its id, feeds the second. e2 follows its label to out2, and the unlabelled e3 starts at
  // out1.
  EXPECT_EQ(doc_edges(doc), (std::vector<std::string>{"e1:tFileInputDelimited_1>tMap_1__out1", "e2:tMap_1__out2>tLogRow_2",
                                                      "e3:tMap_1__out1>tLogRow_3",
                                                      "e1__tMap_1__out2:tFileInputDelimited_1>tMap_1__out2"}));
  const Json& out1 = doc["nodes"][3]["data"]["properties"];
  const Json& out2 = doc["nodes"][4]["data"]["properties"];
  // The row1 prefix is gone from the expression, because the split node sees the columns of its
  // input under their bare names.
  EXPECT_EQ(out1["expressions"].dump(), R"({"id":"id"})");
  EXPECT_FALSE(out1.contains("filter"));
  EXPECT_EQ(out2["expressions"].dump(), R"({"key":"id"})");
  EXPECT_TRUE(out2.contains("filter"));
  // The mapper stood at 10, 20. The second output keeps x and moves down by 70, so the two nodes
  // do not lie on top of each other.
  EXPECT_EQ(doc["nodes"][4]["position"].dump(), R"({"x":10.0,"y":90.0})");
}

// Triggers between subjobs become plain edges from the node that ends one piece of work to the
// node that starts the next. The last argument of job_file lists the subjob starts in the order
// they are to run.
TEST(JobFiles, ParallelBranchesAndSubjobTriggersAreRewired) {
  ImportedFolder f;
  f.put("Flow.item",
        job_file({Component{"tParallelize", "tParallelize_1"}, Component{"tRunJob", "tRunJob_1", {{"PROCESS", "\"a\""}}},
                  Component{"tRunJob", "tRunJob_2", {{"PROCESS", "\"b\""}}}, Component{"tRunJob", "tRunJob_3", {{"PROCESS", "\"c\""}}},
                  Component{"tFileInputDelimited", "tFileInputDelimited_1", {{"FILENAME", "\"in.csv\""}}},
                  Component{"tLogRow", "tLogRow_1"}, Component{"tJava", "tJava_2"}},
                 {Connection{"tParallelize_1", "tRunJob_1", "PARALLELIZE"},
                  Connection{"tParallelize_1", "tRunJob_2", "PARALLELIZE"},
                  Connection{"tParallelize_1", "tRunJob_3", "SYNCHRONIZE"},
                  Connection{"tFileInputDelimited_1", "tLogRow_1", "FLOW"},
                  Connection{"tFileInputDelimited_1", "tJava_2", "SUBJOB_OK"}},
                 {"tParallelize_1", "tFileInputDelimited_1"}));
  f.run();
  const Json doc = f.document("Flow.json");
  // The SYNCHRONIZE link is replaced by a join from either branch to tRunJob_3, so it waits for
  // both. The SUBJOB_OK link leaves from tLogRow_1, where that subjob's rows end, not from its
  // start. The order edges hold back the second subjob until both the start and the end of the
  // first are done.
  EXPECT_EQ(doc_edges(doc), (std::vector<std::string>{"e1:tParallelize_1>tRunJob_1", "e2:tParallelize_1>tRunJob_2",
                                                      "e4:tFileInputDelimited_1>tLogRow_1",
                                                      "join-tRunJob_1-tRunJob_3:tRunJob_1>tRunJob_3",
                                                      "join-tRunJob_2-tRunJob_3:tRunJob_2>tRunJob_3",
                                                      "after-tLogRow_1-tJava_2:tLogRow_1>tJava_2",
                                                      "order-tParallelize_1-tFileInputDelimited_1:tParallelize_1>tFileInputDelimited_1",
                                                      "order-tRunJob_3-tFileInputDelimited_1:tRunJob_3>tFileInputDelimited_1"}));
  for (const Json& e : doc["edges"]) {
    // The links kept from the job have ids e1, e2 and e4, while the added ones begin with join,
    // after or order. The first letter is thus enough to pick out the added ones.
    if (!e["id"].get<std::string>().starts_with("e")) {
      EXPECT_EQ(e["data"]["connectionType"], "on-subjob-ok");
    }
  }
  // Child jobs run by triggers hand no rows on: none is marked as returning rows.
  for (const Json& n : doc["nodes"]) EXPECT_FALSE(n["data"].contains("properties") && n["data"]["properties"].contains("returnsRows"));
}


// Builds the JSON text held by the PROPERTIES parameter of the Snowflake components. Without a
// query the key is left out altogether, whereas an empty table name is still written with an empty
// stored value.
std::string snowflake_properties(const std::string& table, const std::string& query) {
  Json doc = {{"connection", {{"account", {{"storedValue", "acme"}}}, {"db", {{"storedValue", "DW"}}}}},
              {"table", {{"tableName", {{"storedValue", table}}}}}};
  if (!query.empty()) doc["query"] = {{"storedValue", query}};
  return doc.dump();
}

// The same pair of jobs is imported twice. First the query reads just the staging table, which can
// move; then it also joins CUSTOMERS, which no job here writes, and nothing may move.
TEST(JobFiles, AStagingTableOneJobWritesAndAnotherReadsMovesToTheLocalMirror) {
  for (bool mixed : {false, true}) {
    // A new folder for each pass, so that documents of the first import cannot be mistaken for
    // results of the second.
    ImportedFolder f;
    f.put("A_load.item",
          job_file({Component{"tFileInputDelimited", "tFileInputDelimited_1", {{"FILENAME", "\"in.csv\""}}},
                    Component{"tSnowflakeOutput", "tSnowflakeOutput_1", {{"PROPERTIES", snowflake_properties("STG_ORDERS", "")}}}},
                   {Connection{"tFileInputDelimited_1", "tSnowflakeOutput_1", "FLOW"}}));
    const std::string query = mixed ? "SELECT * FROM STG_ORDERS o JOIN CUSTOMERS c ON o.cid = c.id" : "SELECT * FROM STG_ORDERS";
    f.put("B_read.item",
          job_file({Component{"tSnowflakeInput", "tSnowflakeInput_1", {{"PROPERTIES", snowflake_properties("", query)}}},
                    Component{"tLogRow", "tLogRow_1"}},
                   {Connection{"tSnowflakeInput_1", "tLogRow_1", "FLOW"}}));
    f.run();
    ASSERT_EQ(f.reports.size(), 2u);
    const Json a = f.document("A_load.json");
    const Json b = f.document("B_read.json");
    const Json& source = b["nodes"][0]["data"];
    if (mixed) {
      // The query also reads a table no converted job writes, so the staging table stays in the
      // warehouse with it.
      EXPECT_EQ(doc_node_ids(a), (std::vector<std::string>{"tFileInputDelimited_1", "tSnowflakeOutput_1"}));
      EXPECT_EQ(source["componentId"], "src.snowflake");
      EXPECT_EQ(source["properties"]["query"], query);
      continue;
    }
    // The warehouse output stays and a local copy is added beside it. The load job thus writes
    // both, and the reading job can switch without changing what reaches the warehouse.
    EXPECT_EQ(doc_node_ids(a),
              (std::vector<std::string>{"tFileInputDelimited_1", "tSnowflakeOutput_1", "tSnowflakeOutput_1__local"}));
    EXPECT_EQ(a["nodes"][2]["data"]["componentId"], "snk.duckdb");
    // The copied edge has the same source as the original, so both outputs receive the same rows.
    EXPECT_EQ(doc_edges(a), (std::vector<std::string>{"e1:tFileInputDelimited_1>tSnowflakeOutput_1",
                                                      "e1__local:tFileInputDelimited_1>tSnowflakeOutput_1__local"}));
    EXPECT_EQ(source["componentId"], "src.duckdb");
    EXPECT_EQ(source["subtitle"], "local mirror");
    // The ${workspace} part is expected literally: the document stores the placeholder, not a
    // resolved path.
    EXPECT_EQ(source["properties"]["database"], "${workspace}/.sorbel/staging.duckdb");
    // The table name in the query is replaced by its quoted name in the mirror's schema, while the
    // rest of the query stays as it was.
    EXPECT_EQ(source["properties"]["sql"], "SELECT * FROM sorbel_src.\"STG_ORDERS\"");
    // The source no longer connects to the warehouse, so the account setting must not be left
    // behind on it.
    EXPECT_FALSE(source["properties"].contains("account"));
  }
}

// Loop bodies are written to files named after the loop node's id, and ids come from the job file.
// These two contain path separators and a newline, and the second loop sits inside the body of the
// first.
TEST(JobFiles, ANodeIdNeverLeadsALoopBodyOutsideTheOutputFolder) {
  ImportedFolder f;
  f.put("Evil.item", job_file({Component{"tFileInputDelimited", "tFileInputDelimited_1", {{"FILENAME", "\"in.csv\""}}},
                               Component{"tFlowToIterate", "../../escape"}, Component{"tLogRow", "tLogRow_1"},
                               Component{"tFlowToIterate", "a\\b\n/c"}, Component{"tLogRow", "tLogRow_2"}},
                              {Connection{"tFileInputDelimited_1", "../../escape", "FLOW"},
                               Connection{"../../escape", "tLogRow_1", "ITERATE"},
                               Connection{"tLogRow_1", "a\\b\n/c", "FLOW"}, Connection{"a\\b\n/c", "tLogRow_2", "ITERATE"}}));
  f.run();
  ASSERT_EQ(f.reports.size(), 1u);
  EXPECT_FALSE(f.reports[0].error) << *f.reports[0].error;
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(f.dir.path())) files.push_back(fs::relative(e.path(), f.dir.path()).string());
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with a fixed list.
  std::sort(files.begin(), files.end());
  // Slash, backslash and newline each turn into an underscore while dots stay, so ../../escape
  // becomes .._.._escape. In the second id the newline and slash are neighbours and give two
  // underscores, hence a_b__c. The nested body is prefixed with the full name of the body that
  // contains it.
  EXPECT_EQ(files, (std::vector<std::string>{"jobs", "jobs/Evil.item", "out", "out/Evil.json",
                                             "out/Evil__.._.._escape.json", "out/Evil__.._.._escape__a_b__c.json"}));
  // The loop nodes point at the files their bodies were written to.
  const Json parent = f.document("Evil.json");
  // The reference is a bare file name, equal to one of the files listed above. A reference built
  // from the raw id would point to a file that was not written.
  EXPECT_EQ(parent["nodes"][1]["data"]["properties"]["pipelineRef"], "Evil__.._.._escape.json");
  const Json body = f.document("Evil__.._.._escape.json");
  EXPECT_EQ(body["nodes"][1]["data"]["properties"]["pipelineRef"], "Evil__.._.._escape__a_b__c.json");
}

}  // namespace
}  // namespace sorbel
