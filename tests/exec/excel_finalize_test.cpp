#include "engine/exec/duckdb/excel_finalize.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

using testing_support::ScratchDir;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a Python snippet (argv[1] is `arg`) and returns its standard output.
std::string python(const ScratchDir& dir, const std::string& code, const std::string& arg) {
  const auto script = dir / "fixture.py";
  std::ofstream(script) << code;
  const auto out = dir / "fixture.out";
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + arg + "' > '" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << code;
  return slurp(out);
}

TEST(ExcelFinalize, PreservesBlanksInSheetsAndSharedStringsOnly) {
  ScratchDir dir;
  const std::string book = (dir / "out.xlsx").string();
  python(dir, R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('xl/worksheets/sheet1.xml', '<c><is><t> a </t></is></c><c><is><t>b</t></is></c>')
    z.writestr('xl/sharedStrings.xml', '<si><t>  lead</t></si>')
    z.writestr('docProps/app.xml', '<t>kept</t>')
    z.writestr('xl/worksheets/_rels/sheet1.xml.rels', '<r/>')
)", book);
  ASSERT_TRUE(finalize_excel_whitespace(book));
  const std::string listing = python(dir, R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for n in z.namelist(): print(n, z.read(n).decode(), sep='|')
)", book);
  EXPECT_EQ(listing,
            "xl/worksheets/sheet1.xml|<c><is><t xml:space=\"preserve\"> a </t></is></c><c><is><t "
            "xml:space=\"preserve\">b</t></is></c>\n"
            "xl/sharedStrings.xml|<si><t xml:space=\"preserve\">  lead</t></si>\n"
            "docProps/app.xml|<t>kept</t>\n"
            "xl/worksheets/_rels/sheet1.xml.rels|<r/>\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.xlsx.tmp"));
}

TEST(ExcelFinalize, NotAWorkbookFailsAndLeavesTheFile) {
  ScratchDir dir;
  const auto book = dir / "plain.xlsx";
  std::ofstream(book) << "a,b\n1,2\n";
  auto done = finalize_excel_whitespace(book.string());
  ASSERT_FALSE(done);
  EXPECT_EQ(slurp(book), "a,b\n1,2\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "plain.xlsx.tmp"));
  EXPECT_EQ(excel_finalize_warning(book.string(), "x"),
            "sorbel: snk.excel whitespace finalize failed for " + book.string() + ": x\n");
}

}  // namespace
}  // namespace sorbel
