// The quickstart's pipeline run for real with Python expressions of its own: the rows hold what
// Python computes, and a division by zero fails the run naming the node and the column.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// The quickstart pipeline with the "Add total" node's expression for `total` replaced.
void set_total_expression(const TempDir& dir, const std::string& expr) {
  fs::path doc = dir.path() / "pipelines" / "quickstart.json";
  std::string text = read_text(doc);
  const std::string original = "round(amount * 1.2, 2)";
  auto at = text.find(original);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, original.size(), expr);
  write_text(doc, text);
}

TEST(PyExprRun, RowsHoldPythonsValues) {
  TempDir dir;
  auto made = run_runner({"quickstart"}, dir.path());
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  set_total_expression(dir, "f'{amount % -3}|{amount / 8}|{round(amount / 10)}|{-amount // 7}'");
  auto run = run_runner({"--pipeline", "pipelines/quickstart.json"}, dir.path());
  ASSERT_EQ(run.code, 0) << run.out << run.err;

  // Computed with /usr/bin/python3 for the amounts of the rows the filter keeps.
  const std::map<std::string, std::string> python = {
      {"2", "-2|3.125|2|-4"}, {"3", "-2|5.0|4|-6"}, {"4", "0|3.75|3|-5"}, {"6", "-2|6.875|6|-8"}, {"7", "-2|2.75|2|-4"}};
  auto lines = lines_of(read_text(dir.path() / "out.csv"));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "id,region,customer,amount,total,tag");
  std::map<std::string, std::string> totals;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> fields;
    std::stringstream in(lines[i]);
    for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 6u) << lines[i];
    totals[fields[0]] = fields[4];
  }
  EXPECT_EQ(totals, python);
}

TEST(PyExprRun, DivisionByZeroNamesTheNodeAndTheColumn) {
  TempDir dir;
  auto made = run_runner({"quickstart"}, dir.path());
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  set_total_expression(dir, "amount // (amount - amount)");
  auto run = run_runner({"--pipeline", "pipelines/quickstart.json"}, dir.path());
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find("Add total (xf.pyexpr / derive): Python Expression for column 'total': division by zero"),
            std::string::npos)
      << run.out << run.err;
}

}  // namespace
}  // namespace sorbel::e2e
