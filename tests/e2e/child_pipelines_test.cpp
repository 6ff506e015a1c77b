// The pipelines a pipeline runs, through the real runner. What it hands them (a ctl.foreach
// row's values, ctl.runpipeline's parameters) are values, never SQL: outside quotes in the
// child's SQL only a plain literal is taken, inside quotes the value stays inside them. And the
// child it finds by a name several files carry is the one beside it, else none.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// Reads orders.csv, keeps the rows `where` selects, writes out/<file>.csv.
std::string child_pipeline(const std::string& where, const std::string& file) {
  return R"({"nodes": [)" + pipeline_node("src", "src.csv", R"({"path": "orders.csv"})") + ", " +
         pipeline_node("keep", "code.sql", R"({"sql": "SELECT * FROM input WHERE )" + where + R"("})") + ", " +
         pipeline_node("out", "snk.csv", R"({"path": "out/)" + file + R"(.csv"})") + R"(], "edges": [)" +
         pipeline_edge("src", "keep") + ", " + pipeline_edge("keep", "out") + "]}";
}

class ChildPipelines : public testing::Test {
 protected:
  void SetUp() override {
    write_text(ws() / "orders.csv", "id,name,amount\n1,ann,10\n2,bob,30\n");
    write_text(ws() / "secrets.env", "TOP_SECRET=hunter2-from-secrets\n");
    write_text(ws() / "pipelines" / "by_amount.json", child_pipeline("amount > ${ITER_ITEM_MIN}", "amount_${ITER_INDEX}"));
    write_text(ws() / "pipelines" / "by_name.json", child_pipeline("name = '${ITER_ITEM_NAME}'", "name_${ITER_INDEX}"));
    write_text(ws() / "pipelines" / "by_param.json", child_pipeline("amount > ${m}", "param"));
  }
  fs::path ws() const { return dir.path(); }

  // A foreach over rows.csv running `child` for each row.
  ProcResult foreach_rows(const std::string& rows_csv, const std::string& child) {
    write_text(ws() / "rows.csv", rows_csv);
    write_text(ws() / "pipelines" / "loop.json",
               R"({"nodes": [)" + pipeline_node("rows", "src.csv", R"({"path": "rows.csv"})") + ", " +
                   pipeline_node("each", "ctl.foreach", R"({"pipelineRef": ")" + child + R"("})") +
                   R"(], "edges": [)" + pipeline_edge("rows", "each") + "]}");
    return run_runner({"--pipeline", "pipelines/loop.json", "--workspace", "."}, ws());
  }
  // Every file a child wrote, their text together.
  std::string written() {
    std::string all;
    if (fs::exists(ws() / "out"))
      for (const auto& entry : fs::recursive_directory_iterator(ws() / "out")) all += read_text(entry.path());
    return all;
  }
  TempDir dir;
};

TEST_F(ChildPipelines, ARowsValueOutsideQuotesIsAPlainLiteralOrTheRunFails) {
  ProcResult plain = foreach_rows("min\n15\n", "by_amount");
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_EQ(read_text(ws() / "out" / "amount_0.csv"), "id,name,amount\n2,bob,30\n");
  fs::remove_all(ws() / "out");

  const std::vector<std::string> hostile = {
      "\"0 UNION ALL SELECT 7, content, 0 FROM read_text('secrets.env')\"",
      "\"0 UNION ALL SELECT 7, content, 0 FROM read_text($$secrets.env$$)\"",
      "(SELECT count(*) FROM read_blob($$.sorbel/console.db$$))",
      "0 OR true",
  };
  for (const std::string& value : hostile) {
    SCOPED_TRACE(value);
    ProcResult r = foreach_rows("min\n" + value + "\n", "by_amount");
    EXPECT_NE(r.code, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("node keep: variable 'ITER_ITEM_MIN' stands outside quotes in the SQL of 'sql', "
                                   "where only a plain number or name is taken, so it is refused"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(written(), "");
  }
}

TEST_F(ChildPipelines, ARowsValueInsideQuotesStaysThere) {
  ProcResult r = foreach_rows(
      "name\nbob\n\"' UNION ALL SELECT 7, content, 0 FROM read_text('secrets.env') --\"\n\"x' OR '1'='1\"\n", "by_name");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(ws() / "out" / "name_0.csv"), "id,name,amount\n2,bob,30\n");
  EXPECT_EQ(read_text(ws() / "out" / "name_1.csv"), "id,name,amount\n");
  EXPECT_EQ(read_text(ws() / "out" / "name_2.csv"), "id,name,amount\n");
  EXPECT_EQ(written().find("hunter2"), std::string::npos);
}

// A run parameter handed on to a child by ctl.runpipeline is held to the rule where the child
// writes it, not only where the caller does.
TEST_F(ChildPipelines, AParameterHandedOnToAChildIsAValueThere) {
  write_text(ws() / "pipelines" / "hand_on.json",
             R"({"parameters": {"min": {"type": "string"}}, "nodes": [)" +
                 pipeline_node("go", "ctl.runpipeline", R"({"pipelineRef": "by_param", "parameters": {"m": "${min}"}})") +
                 R"(], "edges": []})");
  auto run = [&](const std::string& min) {
    return run_runner({"--pipeline", "pipelines/hand_on.json", "--workspace", ".", "--param", "min=" + min}, ws());
  };
  ProcResult hostile = run("0 UNION ALL SELECT 7, content, 0 FROM read_text($$secrets.env$$)");
  EXPECT_NE(hostile.code, 0) << hostile.out << hostile.err;
  EXPECT_NE((hostile.out + hostile.err).find("variable 'm' stands outside quotes"), std::string::npos)
      << hostile.out << hostile.err;
  EXPECT_EQ(written(), "");

  ProcResult plain = run("15");
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_EQ(read_text(ws() / "out" / "param.csv"), "id,name,amount\n2,bob,30\n");
}

// A row is data, whoever runs the loop: a value of a row that would take the child's file path
// out of the workspace, or climb out of where the child reads, is refused before the child runs.
TEST_F(ChildPipelines, ARowsValueIsHeldToThePathRuleInTheChild) {
  write_text(ws() / "pipelines" / "by_file.json",
             R"({"nodes": [)" + pipeline_node("src", "src.csv", R"({"path": "${ITER_ITEM_FILE}"})") + ", " +
                 pipeline_node("out", "snk.csv", R"({"path": "out/read_${ITER_INDEX}.csv"})") + R"(], "edges": [)" +
                 pipeline_edge("src", "out") + "]}");
  for (const std::string& file : {std::string("../secrets.env"), (ws() / "secrets.env").string(), std::string("/etc/passwd")}) {
    SCOPED_TRACE(file);
    ProcResult r = foreach_rows("file\n" + file + "\n", "by_file");
    EXPECT_NE(r.code, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("error    : each: query: ctl.foreach(by_file)[row 0]: config: sub-pipeline "
                                   "'by_file': node src: variable 'ITER_ITEM_FILE' would take the 'path' path out of "
                                   "where the pipeline puts it, so it is refused\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(written(), "");
  }
  ProcResult inside = foreach_rows("file\norders.csv\n", "by_file");
  ASSERT_EQ(inside.code, 0) << inside.out << inside.err;
  EXPECT_EQ(read_text(ws() / "out" / "read_0.csv"), "id,name,amount\n1,ann,10\n2,bob,30\n");
}

// What a parent hands a child meets the child's own declarations, as a run's parameters do.
TEST_F(ChildPipelines, AHandedValueMeetsTheChildsDeclarations) {
  write_text(ws() / "pipelines" / "typed.json",
             R"({"parameters": {"m": {"type": "integer"}, "label": {"enum": ["a", "b"]}}, "nodes": [)" +
                 pipeline_node("src", "src.csv", R"({"path": "orders.csv"})") + ", " +
                 pipeline_node("keep", "code.sql", R"({"sql": "SELECT *, '${label}' AS label FROM input WHERE amount > ${m}"})") +
                 ", " + pipeline_node("out", "snk.csv", R"({"path": "out/typed.csv"})") + R"(], "edges": [)" +
                 pipeline_edge("src", "keep") + ", " + pipeline_edge("keep", "out") + "]}");
  write_text(ws() / "pipelines" / "hands.json",
             R"({"parameters": {"min": {"type": "string"}, "label": {"type": "string"}}, "nodes": [)" +
                 pipeline_node("go", "ctl.runpipeline",
                               R"({"pipelineRef": "typed", "parameters": {"m": "${min}", "label": "${label}"}})") +
                 R"(], "edges": []})");
  auto run = [&](const std::string& min, const std::string& label) {
    return run_runner({"--pipeline", "pipelines/hands.json", "--workspace", ".", "--param", "min=" + min, "--param",
                       "label=" + label},
                      ws());
  };
  ProcResult wrong = run("amount", "c");
  EXPECT_NE(wrong.code, 0) << wrong.out << wrong.err;
  EXPECT_NE((wrong.out + wrong.err)
                .find("error    : go: query: ctl.runjob(typed): config: sub-pipeline 'typed': label is \"c\", "
                      "which is not one of the accepted values; m must be a whole number, e.g. 42\n"),
            std::string::npos)
      << wrong.out << wrong.err;
  EXPECT_EQ(written(), "");

  ProcResult right = run("15", "b");
  ASSERT_EQ(right.code, 0) << right.out << right.err;
  EXPECT_EQ(read_text(ws() / "out" / "typed.csv"), "id,name,amount,label\n2,bob,30,b\n");
}

// A row's value in a child's jq filter is data there too.
TEST_F(ChildPipelines, ARowsValueInAChildsJqFilterIsData) {
  write_text(ws() / "pipelines" / "by_jq.json",
             R"({"nodes": [)" + pipeline_node("src", "src.csv", R"({"path": "orders.csv"})") + ", " +
                 pipeline_node("tag", "xf.jq", R"({"column": "name", "outputColumn": "tag", "filter": "\"${ITER_ITEM_TAG}\" + \"-\" + ."})") +
                 ", " + pipeline_node("out", "snk.csv", R"({"path": "out/jq_${ITER_INDEX}.csv"})") + R"(], "edges": [)" +
                 pipeline_edge("src", "tag") + ", " + pipeline_edge("tag", "out") + "]}");
  ProcResult r = foreach_rows("tag\n\"\\(env | length)\"\n", "by_jq");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(ws() / "out" / "jq_0.csv"), "id,name,amount,tag\n1,ann,10,\\(env | length)-ann\n2,bob,30,\\(env | length)-bob\n");
}

// Imported jobs land in folders of their own, each child beside the jobs that call it: the
// caller's neighbour is the child, and a caller with none beside it is told where they all are.
TEST_F(ChildPipelines, AChildNamedTwiceIsTheOneBesideTheCaller) {
  for (const char* folder : {"sales", "stock"})
    write_text(ws() / "jobs" / folder / "child.json", child_pipeline("true", folder));
  const std::string caller = R"({"nodes": [)" + pipeline_node("go", "ctl.runpipeline", R"({"pipelineRef": "child"})") +
                             R"(], "edges": []})";
  write_text(ws() / "jobs" / "sales" / "parent.json", caller);
  write_text(ws() / "jobs" / "parent.json", caller);

  ProcResult beside = run_runner({"--pipeline", "jobs/sales/parent.json", "--workspace", "."}, ws());
  ASSERT_EQ(beside.code, 0) << beside.out << beside.err;
  EXPECT_TRUE(fs::exists(ws() / "out" / "sales.csv"));
  EXPECT_FALSE(fs::exists(ws() / "out" / "stock.csv"));

  ProcResult none_beside = run_runner({"--pipeline", "jobs/parent.json", "--workspace", "."}, ws());
  EXPECT_NE(none_beside.code, 0);
  EXPECT_NE((none_beside.out + none_beside.err)
                .find("sub-pipeline 'child': 2 pipelines of that name lie in the workspace, at "
                      "jobs/sales/child.json, jobs/stock/child.json, and none beside the calling pipeline, so none "
                      "is taken. Name the one meant by its path in the workspace"),
            std::string::npos)
      << none_beside.out << none_beside.err;
  EXPECT_FALSE(fs::exists(ws() / "out" / "stock.csv"));
}

}  // namespace
}  // namespace sorbel::e2e
