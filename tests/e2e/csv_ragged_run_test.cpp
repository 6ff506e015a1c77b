// A CSV file with a row whose field count differs from its header's is not a table: DuckDB's
// guess would read every line as one text column (and an overwrite sink would replace its
// target with that), or, with declared columns, fail saying they "do not exist". Each case runs
// the real sorbel-runner over a small file into an overwrite CSV sink whose target already holds
// rows, and looks at what the run says and what the target holds after it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

struct RaggedCase {
  std::string name;
  std::string file;        // the CSV file's bytes
  std::string props;       // the source's properties besides "path", as JSON members (may be empty)
  std::string schema;      // the source's declared columns as a JSON array, or empty
  std::vector<std::string> says;  // texts the run's output holds
  std::string not_said;    // a text it must not hold (empty: none)
  bool ok = false;
  std::string written;     // ok: the sink's file afterwards
};

std::string ragged_pipeline(const RaggedCase& c) {
  std::string props = R"({"path": "in.csv")" + (c.props.empty() ? "" : ", " + c.props) + "}";
  std::string source = R"({"id": "src", "position": {"x": 0, "y": 0}, "data": {"label": "Input", "componentId": "src.csv", "properties": )" +
                       props + (c.schema.empty() ? "" : R"(, "schema": )" + c.schema) + "}}";
  return R"({"formatVersion": 1, "nodes": [)" + source + ", " +
         pipeline_node("out", "snk.csv", R"({"path": "out.csv", "mode": "overwrite"})") + R"(], "edges": [)" +
         pipeline_edge("src", "out") + "]}";
}

const char* kHeader = "id,name,amt,city,code\n";
const char* kKept = "kept,from,before\n1,2,3\n";

TEST(CsvRaggedRun, ARaggedRowFailsTheReadNamingTheFileTheLineAndWhatItHolds) {
  const std::string decl = R"([{"name": "id", "type": "int64"}, {"name": "amt", "type": "float64"}])";
  const std::vector<RaggedCase> cases = {
      {"a long row", std::string(kHeader) + "1,a,1.5,x,k\n2,b,2.5,y,k,EXTRA\n3,c,3.5,z,k\n", "", "",
       {"the CSV file 'in.csv' has 6 fields on line 3 where its header line has 5: 2,b,2.5,y,k,EXTRA"}},
      {"a short row", std::string(kHeader) + "1,a,1.5,x,k\n2,b,2.5\n3,c,3.5,z,k\n", "", "",
       {"the CSV file 'in.csv' has 3 fields on line 3 where its header line has 5: 2,b,2.5"}},
      // Lines are counted in the file: a quoted field over two lines and the lines skipped count.
      {"after a quoted line break and skipped lines", "junk\n" + std::string(kHeader) + "1,\"a\nb\",1.5,x,k\n2,b\n",
       R"("skipLines": 1)", "", {"has 2 fields on line 5 where its header line has 5: 2,b"}},
      // Declared columns no longer say they "do not exist in the CSV File".
      {"declared columns", std::string(kHeader) + "1,a,1.5,x,k\n2,b,2.5,y,k,EXTRA\n", "", decl,
       {"the CSV file 'in.csv' has 6 fields on line 3 where its header line has 5"}, "do not exist"},
      {"a semicolon file", "id;name;amt\n1;a;1.5\n2;b\n", "", "",
       {"the CSV file 'in.csv' has 2 fields on line 3 where its header line has 3: 2;b",
        "read with the delimiter ';'"}},
      // Not ragged: a quoted delimiter and quoted quotes are part of their field.
      {"a quoted delimiter", std::string(kHeader) + "1,\"a,b\",1.5,x,k\n2,\"say \"\"hi, you\"\"\",2.5,y,k\n", "", "",
       {"ok (2 rows)"}, "", true,
       "id,name,amt,city,code\n1,\"a,b\",1.5,x,k\n2,\"say \"\"hi, you\"\"\",2.5,y,k\n"},
      {"declared columns over a sound file", std::string(kHeader) + "1,\"a,b\",1.5,x,k\n", "", decl, {"ok (1 rows)"},
       "", true, "id,name,amt,city,code\n1,\"a,b\",1.5,x,k\n"},
      {"a semicolon file with declared columns", "id;name;amt\n7;a;1.5\n", "", decl, {"ok (1 rows)"}, "", true,
       "id,name,amt\n7,a,1.5\n"},
      // A file without a header line: its first row sets the field count, and names the delimiter.
      {"no header line", "1;a;1.5\n2;b\n3;c;3.5\n", R"("hasHeader": false)", "",
       {"the CSV file 'in.csv' has 2 fields on line 2 where its first line has 3: 2;b"}},
      // Two delimiters split the header: the rows agreeing with one decide, and the ragged one fails.
      {"a header two delimiters split", "Betrag (EUR, brutto);Datum\n12,50;2025-01-01\n3;2025-01-02\n4\n", "", "",
       {"the CSV file 'in.csv' has 1 field on line 4 where its header line has 2: 4", "read with the delimiter ';'"}},
      {"a header two delimiters split alike", "Betrag (EUR, brutto);Datum\n12,50;2025-01-01\n", "", "",
       {"the CSV file 'in.csv' has a first line that both ',' and ';' split into 2 fields"}},
      // The remedies the message offers do what it says.
      {"nullPadding", std::string(kHeader) + "1,a,1.5,x,k\n2,b,2.5\n", R"("nullPadding": true)", "", {"ok (2 rows)"},
       "", true, "id,name,amt,city,code\n1,a,1.5,x,k\n2,b,2.5,,\n"},
      {"ignoreErrors", std::string(kHeader) + "1,a,1.5,x,k\n2,b,2.5,y,k,EXTRA\n", R"("ignoreErrors": true)", "",
       {"ok (1 rows)"}, "", true, "id,name,amt,city,code\n1,a,1.5,x,k\n"},
  };
  for (const RaggedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    fs::create_directories(ws.path() / "pipelines");
    write_text(ws.path() / "in.csv", c.file);
    write_text(ws.path() / "out.csv", kKept);
    write_text(ws.path() / "pipelines" / "p.json", ragged_pipeline(c));
    ProcResult run = run_runner({"--pipeline", "pipelines/p.json", "--workspace", "."}, ws.path());
    const std::string said = run.out + run.err;
    for (const std::string& text : c.says) EXPECT_NE(said.find(text), std::string::npos) << said;
    if (!c.not_said.empty()) {
      EXPECT_EQ(said.find(c.not_said), std::string::npos) << said;
    }
    if (c.ok) {
      EXPECT_EQ(run.code, 0) << said;
      EXPECT_EQ(read_text(ws.path() / "out.csv"), c.written);
    } else {
      EXPECT_NE(run.code, 0) << said;
      EXPECT_NE(said.find("status   : error"), std::string::npos) << said;
      // The overwrite sink never ran: its target keeps what it held.
      EXPECT_EQ(read_text(ws.path() / "out.csv"), kKept);
    }
  }
}

// A glob's files each keep their columns: a ragged row in the second file fails the read naming
// that file and the line, and files that agree read as one table.
TEST(CsvRaggedRun, AGlobsRaggedFileIsNamed) {
  TempDir ws;
  fs::create_directories(ws.path() / "pipelines" );
  fs::create_directories(ws.path() / "in");
  write_text(ws.path() / "in" / "a1.csv", "id;name;amt\n1;a;1.5\n2;b;2.5\n");
  write_text(ws.path() / "in" / "a2.csv", "id;name;amt\n3;c;3.5\n4;d\n5;e;5.5\n");
  write_text(ws.path() / "out.csv", kKept);
  RaggedCase glob{"glob", "", R"("path": "in/a*.csv")"};
  std::string pipeline = ragged_pipeline(glob);
  pipeline.replace(pipeline.find(R"({"path": "in.csv", )"), 19, "{");
  write_text(ws.path() / "pipelines" / "p.json", pipeline);
  ProcResult run = run_runner({"--pipeline", "pipelines/p.json", "--workspace", "."}, ws.path());
  std::string said = run.out + run.err;
  EXPECT_NE(run.code, 0) << said;
  EXPECT_NE(said.find("the CSV file 'in/a2.csv' has 2 fields on line 3 where its header line has 3: 4;d"),
            std::string::npos)
      << said;
  EXPECT_EQ(read_text(ws.path() / "out.csv"), kKept);

  write_text(ws.path() / "in" / "a2.csv", "id;name;amt\n3;c;3.5\n");
  run = run_runner({"--pipeline", "pipelines/p.json", "--workspace", "."}, ws.path());
  said = run.out + run.err;
  EXPECT_EQ(run.code, 0) << said;
  EXPECT_EQ(read_text(ws.path() / "out.csv"), "id,name,amt\n1,a,1.5\n2,b,2.5\n3,c,3.5\n");
}

}  // namespace
}  // namespace sorbel::e2e
