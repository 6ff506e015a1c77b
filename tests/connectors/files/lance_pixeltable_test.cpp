// The LanceDB, Vortex and Pixeltable stages. Neither the Lance helper program nor Pixeltable
// exists here, so the runs use stand-ins that speak their interfaces: a SORBEL_LANCE_BIN shell
// script that records its arguments and environment and reads or writes the Parquet hand-over
// file with the real duckdb program, and a SORBEL_PIXELTABLE_PYTHON wrapper that runs the
// generated script with the real Python and a small fake pixeltable module.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "engine/connectors/files/helper_processes.h"
#include "engine/connectors/files/pixeltable_stages.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/delayed_stop.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::TempDir;

TEST(PythonLiteral, NothingCanEndTheLiteralOrTheLine) {
  // An unescaped quote would close the literal after the O.
  EXPECT_EQ(python_str_literal("O'Brien"), R"('O\'Brien')");
  // The closing backslash matters most: left single, it would escape the final quote and the
  // literal would run on.
  EXPECT_EQ(python_str_literal("C:\\dir\\"), R"('C:\\dir\\')");
  // The line break becomes a backslash and the letter n, so "import os" stays inside the string
  // and never becomes a statement of its own. The carriage return and the control character are
  // escaped as well.
  EXPECT_EQ(python_str_literal("a\nimport os\r\x01"), R"('a\nimport os\r\x01')");
}

TEST(PixeltableScripts, ModesColumnsFilterAndLimit) {
  // Mode create passes the file straight to create_table. The quote in the table name shows that
  // names go through the literal escaping.
  EXPECT_EQ(pixeltable_sink_script(Json{{"table", "dir.t'1"}, {"mode", "create"}}, "/run/h.parquet"),
            "import pixeltable as pxt\npxt.create_table('dir.t\\'1', source='/run/h.parquet')\n");
  // The mode is matched exactly: "Create" with a capital takes the insert path, which expects the
  // table to exist.
  EXPECT_EQ(pixeltable_sink_script(Json{{"table", "t"}, {"mode", "Create"}}, "h.parquet"),
            "import pixeltable as pxt\nt = pxt.get_table('t')\nt.insert('h.parquet')\n");
  // Column names become string literals, while the filter is pasted as a Python expression and has
  // to refer to the table as t. The order is select, then where, then limit.
  EXPECT_EQ(pixeltable_source_script(Json{{"table", "t:3"}, {"columns", {"id", "caption"}},
                                          {"filter", "t.score > 0.8"}, {"limit", 10}},
                                     "/run/x"),
            "import pathlib\nimport pixeltable as pxt\nt = pxt.get_table('t:3')\n"
            "pxt.io.export_parquet(t.select(t['id'], t['caption']).where(t.score > 0.8).limit(10), "
            "pathlib.Path('/run/x'))\n");
  // An empty column list and a null limit count as not given: t is exported directly, without a
  // select or limit call.
  EXPECT_EQ(pixeltable_source_script(Json{{"table", "t"}, {"columns", Json::array()}, {"limit", nullptr}}, "f"),
            "import pathlib\nimport pixeltable as pxt\nt = pxt.get_table('t')\n"
            "pxt.io.export_parquet(t, pathlib.Path('f'))\n");
}

// Three blocks cover a cancelled run, a script that fails and an interpreter that is not there.
// Each has its own ScopedEnv, which ends with its block.
TEST(PixeltableScript, ACancelKillsTheInterpreterAndAFailureKeepsSixLines) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "python.pid";
  testing_util::write_sleeping_stand_in(dir.path() / "python", pid_file);
  {
    testing_util::ScopedEnv python("SORBEL_PIXELTABLE_PYTHON", (dir.path() / "python").string());
    std::atomic<bool> cancel{false};
    // Declared outside the inner block so that the result outlives the DelayedStop object, which
    // is destroyed before the checks begin.
    Result<void> r;
    {
      testing_util::DelayedStop stop(cancel, pid_file);
      r = pixeltable_run_script("print(1)", "read", &cancel);
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    // The call returning is not enough: the interpreter process must be gone too, or cancelled
    // runs would leave sleeping children behind.
    EXPECT_TRUE(testing_util::process_reaped(testing_util::stand_in_pid(pid_file)));
  }
  {
    testing_util::ScopedEnv python("SORBEL_PIXELTABLE_PYTHON", "/usr/bin/python3");
    auto r = pixeltable_run_script(
        "import sys\nsys.stderr.write('  ' + '\\r\\n'.join('line %d' % i for i in range(1, 9)) + '\\n')\nsys.exit(1)",
        "write");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "pixeltable write: line 1 | line 2 | line 3 | line 4 | line 5 | line 6");
  }
  {
    // Nothing starts, so the script can be empty, and the error names the program and how to set
    // another instead of quoting stderr.
    testing_util::ScopedEnv python("SORBEL_PIXELTABLE_PYTHON", (dir.path() / "none").string());
    auto r = pixeltable_run_script("", "read");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "pixeltable read: cannot run " + (dir.path() / "none").string() +
                                       ": No such file or directory. Install pixeltable, or set "
                                       "SORBEL_PIXELTABLE_PYTHON to a Python that has it");
  }
}

TEST(LanceHelper, FoundByEnvironmentThenBesideTheProgramThenOnPath) {
  TempDir dir;
  // Empty files are enough here, as the lookup only picks a path and does not run it.
  e2e::write_text(dir.path() / "mine", "");
  e2e::write_text(dir.path() / "bin" / "sorbel-lance", "");
  EXPECT_EQ(resolve_lance_bin_from((dir.path() / "mine").string(), dir.path() / "bin"), (dir.path() / "mine").string());
  // A setting that names a missing file is passed over and the search goes on; it is not an error
  // at this point.
  EXPECT_EQ(resolve_lance_bin_from((dir.path() / "missing").string(), dir.path() / "bin"),
            (dir.path() / "bin" / "sorbel-lance").string());
  // The file lies in bin, not in the folder given here, so neither place has it and the bare name
  // is left for a search along PATH.
  EXPECT_EQ(resolve_lance_bin_from(std::nullopt, dir.path()), "sorbel-lance");
}

// ----- through the runner -----

const char* kFakeLance = R"FAKE(#!/bin/sh
# Records what it got; "read" commands write a two-row Parquet file with the real duckdb.
log="$FAKE_LOG"
printf '%s\n' "$@" > "$log/args"
printf '%s' "${SORBEL_LANCE_API_KEY-unset}" > "$log/key"
if [ -n "$FAKE_FAIL" ]; then printf '  %s \n' "$FAKE_FAIL" >&2; exit 3; fi
cmd=$1; shift
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2 ;;
    --in) cp "$2" "$log/in.parquet" ;;
  esac
  shift
done
if [ -n "$out" ]; then
  "$DUCKDB" -c "COPY (SELECT * FROM (VALUES (1, 'a'), (2, 'b')) v(id, name)) TO '$out' (FORMAT parquet)" || exit 1
fi
exit 0
)FAKE";

// The script text arrives as the second argument, after the interpreter's option, and is saved
// before it runs so that tests can read it even if it fails. exec replaces the shell, so the exit
// code and stderr are those of Python itself.
const char* kFakePython = R"FAKE(#!/bin/sh
# Runs the generated script with the real Python and the fake pixeltable module beside it.
printf '%s' "$2" > "$FAKE_LOG/script.py"
PYTHONPATH="$FAKE_MODULES" exec /usr/bin/python3 "$@"
)FAKE";

// Logs each call as a JSON array. For a hand-over file it logs the first four bytes, which are
// PAR1 in any Parquet file. The export ignores the query and writes one row, n = 7; its mkdir
// fails if the folder is already there, so the generated script must name a new one. With
// FAKE_EXPORT_NOTHING it returns before making the folder.
const char* kFakePixeltable = R"FAKE(import json, os, pathlib, subprocess
LOG = os.environ['FAKE_LOG']
def _log(*a):
    with open(os.path.join(LOG, 'calls'), 'a') as f:
        f.write(json.dumps(a) + '\n')
class _Table:
    def __init__(self, name): self.name = name
    def insert(self, source): _log('insert', self.name, open(source, 'rb').read(4).decode())
    def __getitem__(self, column): return column
    def select(self, *columns):
        _log('select', *columns)
        return self
def create_table(name, source=None): _log('create_table', name, open(source, 'rb').read(4).decode())
def get_table(name):
    if name == 'missing':
        raise RuntimeError('\n'.join('line %d' % i for i in range(1, 11)))
    return _Table(name)
class io:
    @staticmethod
    def export_parquet(query, folder):
        _log('export', str(folder))
        if os.environ.get('FAKE_EXPORT_NOTHING'): return
        folder.mkdir()
        subprocess.run([os.environ['DUCKDB'], '-c', "COPY (SELECT 7 AS n) TO '%s' (FORMAT parquet)"
                        % (folder / 'part-0.parquet')], check=True)
)FAKE";

class HelperRuns : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "log");
    fs::create_directories(dir_.path() / "modules" / "pixeltable");
    e2e::write_text(dir_.path() / "fake-lance", kFakeLance);
    e2e::write_text(dir_.path() / "fake-python", kFakePython);
    // Named __init__.py inside a pixeltable folder, so that "import pixeltable" finds it once
    // PYTHONPATH points at modules.
    e2e::write_text(dir_.path() / "modules" / "pixeltable" / "__init__.py", kFakePixeltable);
    fs::permissions(dir_.path() / "fake-lance", fs::perms(0755));
    fs::permissions(dir_.path() / "fake-python", fs::perms(0755));
    e2e::write_text(dir_.path() / "rows.csv", "id,name\n1,a\n2,b\n3,c\n");
  }

  // Takes nodes and edges as comma-separated JSON objects without the brackets, which are added
  // here.
  e2e::ProcResult run(const std::string& nodes, const std::string& edges, e2e::EnvChanges extra = {}) {
    e2e::write_text(dir_.path() / "p.json", R"({"nodes":[)" + nodes + R"(],"edges":[)" + edges + "]}");
    e2e::EnvChanges env{{"SORBEL_WORKSPACE", std::nullopt},
                        {"SORBEL_LANCE_BIN", (dir_.path() / "fake-lance").string()},
                        {"SORBEL_PIXELTABLE_PYTHON", (dir_.path() / "fake-python").string()},
                        {"FAKE_LOG", (dir_.path() / "log").string()},
                        {"FAKE_MODULES", (dir_.path() / "modules").string()},
                        {"DUCKDB", e2e::duckdb_bin().string()}};
    for (auto& [k, v] : extra) env[k] = v;
    return e2e::run_runner({"--pipeline", "p.json"}, dir_.path(), env);
  }

  // The files args, key and script.py are rewritten by each run and so describe the latest one,
  // whereas calls grows from run to run.
  std::string log(const char* name) { return e2e::read_text(dir_.path() / "log" / name); }

  // The run's private folders are gone after the run, hand-over files with them; none is left
  // anywhere else either.
  void expect_no_handover_left() {
    // Searches the whole path for .parquet, not just the extension, so folders with such a name
    // and files with a further suffix are caught too.
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.path().parent_path() == dir_.path() / "log") continue;  // the stand-ins' own copies
      EXPECT_EQ(e.path().string().find(".parquet"), std::string::npos) << e.path();
    }
  }

  TempDir dir_;
};

std::string node(const std::string& id, const std::string& type, const std::string& component, const Json& props) {
  return Json{{"id", id}, {"type", type}, {"position", {{"x", 0}, {"y", 0}}},
              {"data", {{"label", id}, {"componentId", component}, {"properties", props}}}}
      .dump();
}
// The input for the sink tests; its three rows differ from the two the fake helper writes, so the
// two cannot be mistaken for each other.
const std::string kSrc = node("src", "source", "src.csv", Json{{"path", "rows.csv"}});
// Links the ids src and out, so a node used with this edge as the sink has to be called out.
const std::string kEdge = R"({"id":"e","source":"src","target":"out"})";

TEST_F(HelperRuns, LanceSinkHandsParquetAndKeepsTheKeyOffTheCommandLine) {
  auto r = run(kSrc + "," + node("out", "sink", "snk.lancedb",
                                 Json{{"uri", "db://x"}, {"table", "docs"}, {"apiKey", "s3cr3t"}, {"region", "eu"}}),
               kEdge);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("lancedb: wrote docs (create)"), std::string::npos) << r.out;
  auto args = e2e::lines_of(log("args"));
  // The command word, five flags with their values: 1 + 5 * 2 = 11. args[6] is the hand-over path,
  // which is not compared because its name is made up by the run.
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(args[0], "write");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 5),
            (std::vector<std::string>{"--uri", "db://x", "--table", "docs"}));
  EXPECT_EQ(args[5], "--in");
  // The node sets no mode, so create is the default. Comparing the exact list also proves that no
  // argument carries the key.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 7, args.end()),
            (std::vector<std::string>{"--mode", "create", "--region", "eu"}));
  // The key reaches the helper through the environment variable SORBEL_LANCE_API_KEY instead.
  EXPECT_EQ(log("key"), "s3cr3t");
  EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
  auto counted = e2e::run_program(
      e2e::duckdb_bin(), {"-c", "COPY (SELECT count(*) FROM 'log/in.parquet') TO 'log/count.csv' (HEADER false)"},
      dir_.path());
  EXPECT_EQ(counted.code, 0) << counted.err;
  EXPECT_EQ(log("count.csv"), "3\n");
  expect_no_handover_left();
}

TEST_F(HelperRuns, LanceSourceLoadsWhatTheHelperWroteAndReportsItsFailureTrimmed) {
  const std::string sink = node("out", "sink", "snk.csv", Json{{"path", "out.csv"}});
  const std::string edge = R"({"id":"e","source":"lance","target":"out"})";
  // A limit of 0 means no limit, so the --limit argument must be missing altogether.
  auto r = run(node("lance", "source", "src.lancedb", Json{{"uri", "u"}, {"table", "t"}, {"limit", 0}}) + "," + sink, edge);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(e2e::read_text(dir_.path() / "out.csv"), "id,name\n1,a\n2,b\n");
  EXPECT_EQ(log("key"), "unset");
  EXPECT_EQ(log("args").find("--limit"), std::string::npos);

  auto failed = run(node("lance", "source", "src.vortex", Json{{"path", "f.vortex"}}) + "," + sink, edge,
                    {{"FAKE_FAIL", "no such file"}});
  EXPECT_NE(failed.code, 0);
  EXPECT_NE((failed.out + failed.err).find("vortex read: no such file"), std::string::npos) << failed.out << failed.err;
  EXPECT_EQ(e2e::lines_of(log("args"))[0], "read-vortex");
  expect_no_handover_left();
}

TEST_F(HelperRuns, VortexSinkNamesTheFileAfterTheHandOver) {
  auto r = run(kSrc + "," + node("out", "sink", "snk.vortex", Json{{"path", "data/rows.vortex"}}), kEdge);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("vortex: wrote data/rows.vortex"), std::string::npos) << r.out;
  auto args = e2e::lines_of(log("args"));
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "write-vortex");
  EXPECT_EQ(args[1], "--in");
  EXPECT_TRUE(args[2].ends_with(".parquet")) << args[2];
  // Only a part of the name is matched, as the rest belongs to the single run.
  EXPECT_NE(fs::path(args[2]).filename().string().find(".vortex-snk-src-"), std::string::npos) << args[2];
  EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.end()),
            (std::vector<std::string>{"--path", "data/rows.vortex"}));
  expect_no_handover_left();
}

TEST_F(HelperRuns, PixeltableSinkAndSourceRunTheirScripts) {
  auto sink = run(kSrc + "," + node("out", "sink", "snk.pixeltable", Json{{"table", "dir.docs"}}), kEdge);
  ASSERT_EQ(sink.code, 0) << sink.out << sink.err;
  EXPECT_NE(sink.out.find("pixeltable: wrote dir.docs (insert)"), std::string::npos) << sink.out;
  // No mode is given, so the rows are inserted. This is the whole log: a create_table call would
  // add a line, while get_table does not log. PAR1 shows that the script was given a real Parquet
  // file.
  EXPECT_EQ(log("calls"), "[\"insert\", \"dir.docs\", \"PAR1\"]\n");
  // The fake module appends to this file, so the sink's entry is removed before the source runs.
  fs::remove(dir_.path() / "log" / "calls");

  const std::string out = node("out", "sink", "snk.csv", Json{{"path", "out.csv"}});
  const std::string edge = R"({"id":"e","source":"pxt","target":"out"})";
  // The column text is split at commas, trimmed, and empty parts are dropped: " id ,, caption"
  // becomes id and caption.
  auto source = run(node("pxt", "source", "src.pixeltable", Json{{"table", "docs"}, {"columns", " id ,, caption"}}) + "," + out, edge);
  ASSERT_EQ(source.code, 0) << source.out << source.err;
  // The fake exports n = 7 whatever was selected, so this proves only that the exported folder is
  // loaded. The column choice is checked in the saved script.
  EXPECT_EQ(e2e::read_text(dir_.path() / "out.csv"), "n\n7\n");
  EXPECT_NE(log("script.py").find("export_parquet(t.select(t['id'], t['caption']), pathlib.Path("), std::string::npos)
      << log("script.py");

  // Python exits with 0 here and no folder appears, so the stage has to notice the missing export
  // by itself.
  auto nothing = run(node("pxt", "source", "src.pixeltable", Json{{"table", "docs"}}) + "," + out, edge,
                     {{"FAKE_EXPORT_NOTHING", "1"}});
  EXPECT_NE(nothing.code, 0);
  EXPECT_NE((nothing.out + nothing.err).find("pixeltable: docs exported nothing. Check the table path and that "
                                             "pixeltable is installed"),
            std::string::npos)
      << nothing.out << nothing.err;

  auto missing = run(node("pxt", "source", "src.pixeltable", Json{{"table", "missing"}}) + "," + out, edge);
  EXPECT_NE(missing.code, 0);
  const std::string all = missing.out + missing.err;
  EXPECT_NE(all.find("pixeltable read: Traceback (most recent call last): | "), std::string::npos) << all;
  // The exception text has ten lines and follows the traceback header, so the six-line cut drops
  // its end.
  EXPECT_EQ(all.find("line 10"), std::string::npos) << all;
  // Runs after the two failed sources as well, so failures must clear away their private folders
  // too.
  expect_no_handover_left();
}

}  // namespace
}  // namespace sorbel
