#pragma once
// The imported job as a user meets it: `sorbel-runner import` over a folder of job files, the
// report, `validate` and a run of the document on local files, and the rows it wrote read back
// with our duckdb.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/import/import_test_support.h"

namespace sorbel::e2e {

// The metadata element of a component: each column as {name, type} or {name, type, pattern}.
inline std::string metadata(const std::vector<std::vector<std::string>>& columns) {
  std::string out = "    <metadata connector=\"FLOW\">";
  for (const auto& c : columns) {
    out += "<column name=\"" + import_test::xml_attr(c[0]) + "\" type=\"" + c[1] + "\"";
    if (c.size() > 2) out += " pattern=\"" + import_test::xml_attr(c[2]) + "\"";
    out += "/>";
  }
  return out + "</metadata>\n";
}

// A delimited output of the job writing `file` with a header line, separated by commas.
inline import_test::Component delimited_output(const std::string& unique, const std::string& file,
                                               const std::string& columns = "") {
  return import_test::Component{"tFileOutputDelimited", unique,
                                {{"FILENAME", "\"" + file + "\""}, {"FIELDSEPARATOR", "\",\""}, {"INCLUDEHEADER", "true"}},
                                columns};
}

// Imports the one job in jobs/, checks that it comes across clean, that `validate` passes it
// without a deprecation, and that it runs. A clean import must validate: a document that the
// import calls clean and `validate` refuses is a fault of the import.
inline void import_clean_and_run(const fs::path& dir, const std::string& job = "Job") {
  auto imported = run_runner({"import", "jobs", "--strict"}, dir);
  ASSERT_EQ(imported.code, 0) << imported.out << imported.err;
  const std::string document = "imported/" + job + ".json";
  auto valid = run_runner({"validate", document}, dir);
  ASSERT_EQ(valid.code, 0) << valid.out << valid.err;
  EXPECT_EQ(valid.out.find("deprecated"), std::string::npos) << valid.out;
  auto run = run_runner({"--pipeline", document}, dir);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
}

// The lines a query of our duckdb prints in list mode without a header, run in `dir`.
inline std::string query_rows(const fs::path& dir, const std::string& sql) {
  auto rows = run_program(duckdb_bin(), {"-list", "-noheader", "-c", sql}, dir);
  EXPECT_EQ(rows.code, 0) << rows.err;
  return rows.out;
}

// The rows of a CSV file the run wrote, every column as text, in file order; "(none)" when the
// run wrote no such file.
inline std::string written_rows(const fs::path& dir, const std::string& file) {
  if (!fs::exists(dir / file)) return "(none)";
  return query_rows(dir, "SELECT * FROM read_csv('" + file + "', all_varchar=true, header=true)");
}

}  // namespace sorbel::e2e
