// The dbt step against a stand-in dbt (tests/code/fixtures/fake_dbt.py; dbt is not installed
// here) and the real duckdb program.

#include "engine/code/dbt_step.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "engine/code/code_runtimes.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/loop/run_cleanup.h"
#include "tests/code/code_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvOverride;
using testing_support::ScratchDir;
using testing_support::real_duckdb;
using testing_support::read_file;
using testing_support::write_file;

// Drives the dbt step by its two doors: scaffold_dbt_project called directly, to inspect the
// folders, files and arguments it prepares, and the registered native executor, which starts the
// fake dbt and lands a table in a DuckDB file. Specs come from compile_dbt_step_spec and reach the
// executor as JSON settings. The fixture gives each test a scratch folder and steers the fake
// through environment variables, so a test changes its behaviour by overriding FAKE_DBT_MODE for a
// scope. The fake's log and pid file let a test see the command line it got and whether its child
// process survived.
const std::string kFakeDbt = std::string(SORBEL_SOURCE_DIR) + "/tests/code/fixtures/fake_dbt.py";

// The model name and the input list are fixed here, and later checks depend on both: "Daily
// Revenue!" becomes the file Daily_Revenue.sql, since the blank turns into an underscore and the
// "!" leaves nothing at the end, and "up" is what var('sorbel_input') resolves to.
DbtStepSpec inline_spec(std::string node, std::string model_sql) {
  Json props = Json::object();
  props["modelName"] = "Daily Revenue!";
  props["model"] = model_sql;
  auto spec = compile_dbt_step_spec("xf.dbt", node, props, {"up"});
  EXPECT_TRUE(spec);
  return *spec;
}

class DbtStep : public testing::Test {
 protected:
  // gtest calls this before each test body, so registration comes ahead of the lookup of
  // run_dbt_transform in run().
  void SetUp() override { register_code_runtimes(); }

  // Reads one JSON object per line, one line for each start of the fake dbt. If the fake never ran
  // there is no file to open, the loop body is skipped and the result is empty.
  std::vector<Json> log_lines() {
    std::vector<Json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line));
    return out;
  }
  void sql(const std::string& text) { testing_support::run_sql_or_fail(database_, text); }
  Json rows(const std::string& query) { return testing_support::query_rows(database_, query); }
  // Runs the step as the engine would, from settings and not from the spec itself: the spec is
  // turned into JSON first, so a field that dbt_step_settings dropped would be lost to these tests
  // too. Without a context it makes a fresh run handle; a caller passes its own when it needs to
  // cancel the run.
  Result<std::string> run(const DbtStepSpec& spec, EngineContext* with = nullptr) {
    // This is a copy, but cancel is held through a pointer, so a store on the caller's handle
    // still reaches the step that runs on the copy.
    EngineContext ctx = with ? *with : new_run_handle(real_duckdb());
    JsonValue settings(dbt_step_settings(spec));
    PlanStage stage;
    NativeExecutor exec = native_executor(*find_native_kind("run_dbt_transform"));
    EXPECT_NE(exec, nullptr);
    return exec(NativeCall{ctx, database_, {}, stage, settings, spec.node_id, nullptr, nullptr, nullptr});
  }

  // Must stay the first member: those below build their paths from it in their initialisers, and
  // members are initialised in the order of declaration. Being first it is also destroyed last,
  // after the environment overrides that point into it.
  ScratchDir dir_;
  // Project and profile folders go to a temporary folder of the test's own.
  EnvOverride tmp_{"TMPDIR", (dir_.path()).string()};
  std::string database_ = (dir_.path() / "run.duckdb").string();
  fs::path log_ = dir_.path() / "dbt.log";
  EnvOverride bin_{"SORBEL_DBT_BIN", kFakeDbt};
  EnvOverride log_env_{"FAKE_DBT_LOG", log_.string()};
  EnvOverride duckdb_env_{"FAKE_DBT_DUCKDB", real_duckdb().string()};
  // The default for each test. A test that needs another mode puts a second override in an inner
  // scope, and this value is back once that scope ends.
  EnvOverride mode_{"FAKE_DBT_MODE", "ok"};
};

TEST_F(DbtStep, InlineProjectFilesAreWrittenByteForByteAndOnlyWhenChanged) {
  DbtStepSpec spec = inline_spec("my node", "SELECT 1 AS x");
  // TMPDIR points at the scratch folder, so the per-user folder, named after the numeric user id,
  // appears there and not in the machine's shared temporary folder.
  const fs::path priv = dir_.path() / fmt::format("sorbel-dbt-{}", ::getuid());
  fs::path profiles;
  {
    // The database path holds a double quote and a backslash on purpose: both need escaping inside
    // the quoted YAML string checked below.
    auto inv = scaffold_dbt_project(spec, "/runs/a\"b\\c.duckdb");
    ASSERT_TRUE(inv) << inv.error().display();
    struct stat st {};
    // lstat does not follow links, so the mode read here is that of the entry itself and not of
    // some folder it might point to.
    ASSERT_EQ(::lstat(priv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The folder is named after the node id, with the blank replaced, and not after the model.
    // That is why the later change of model_name lands in this same project.
    EXPECT_EQ(inv->project_dir, priv / "sorbel_dbt_proj_my_node");
    const std::string project_yml = read_file(inv->project_dir / "dbt_project.yml");
    EXPECT_EQ(project_yml,
              "name: sorbel\nversion: '1.0.0'\nprofile: sorbel\nconfig-version: 2\nmodel-paths: [\"models\"]\n"
              "models:\n  sorbel:\n    +materialized: table\n");
    EXPECT_EQ(project_yml.size(), 131u);
    EXPECT_EQ(read_file(inv->project_dir / "models" / "Daily_Revenue.sql"), "SELECT 1 AS x");
    // The profile lives in a folder of this invocation alone, private, with a name nobody can foresee.
    profiles = inv->profiles.path();
    EXPECT_EQ(profiles.parent_path(), priv);
    EXPECT_TRUE(profiles.filename().string().starts_with("sorbel_run_dbt_")) << profiles;
    ASSERT_EQ(::lstat(profiles.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(profiles / "profiles.yml"),
              "sorbel:\n  target: sorbel\n  outputs:\n    sorbel:\n      type: duckdb\n"
              "      path: \"/runs/a\\\"b\\\\c.duckdb\"\n      schema: main\n      threads: 1\n");
    // The order matters to other tests, which take the profiles folder from position 3 and treat
    // what follows the first four as optional. The vars carry the first input by itself and then
    // the full list.
    EXPECT_EQ(inv->args, (std::vector<std::string>{"--project-dir", inv->project_dir.string(), "--profiles-dir",
                                                   profiles.string(), "--vars",
                                                   R"({"sorbel_input":"up","sorbel_inputs":["up"]})"}));
    EXPECT_EQ(inv->executable, kFakeDbt);

    // Again: the project is not rewritten; the profile gets a folder of its own.
    const auto before = fs::last_write_time(inv->project_dir / "dbt_project.yml");
    ::usleep(20000);
    // The 20 ms pause before this call separates the two write times, so a needless rewrite of
    // dbt_project.yml would show as a changed time stamp.
    auto again = scaffold_dbt_project(spec, "/runs/a\"b\\c.duckdb");
    ASSERT_TRUE(again);
    EXPECT_EQ(fs::last_write_time(inv->project_dir / "dbt_project.yml"), before);
    EXPECT_NE(again->profiles.path(), profiles);
    // A file the step did not write, placed beside the model to see whether the clean-up of a
    // stale model leaves it alone.
    write_file(inv->project_dir / "models" / "notes.md", "kept");
    // Renaming the model must remove the old .sql file. Otherwise dbt would find two models in the
    // folder and build Daily_Revenue again along with other.
    spec.model_name = "other";
    ASSERT_TRUE(scaffold_dbt_project(spec, "/runs/x.duckdb"));
    EXPECT_FALSE(fs::exists(inv->project_dir / "models" / "Daily_Revenue.sql"));
    EXPECT_TRUE(fs::exists(inv->project_dir / "models" / "other.sql"));
    EXPECT_TRUE(fs::exists(inv->project_dir / "models" / "notes.md"));
  }
  // The invocation is gone, and its profiles folder with it.
  EXPECT_FALSE(fs::exists(profiles));
}

// The profile is written by a YAML emitter: a schema or profile name that holds a line break,
// ": " or "#", or that would read back as a number or a boolean, stays one text value and adds
// no key of its own.
TEST(DbtProfile, EveryValueReadsBackAsTheTextItWas) {
  // The second case shows the danger best: written raw, its line break and six blanks would put
  // "threads: 99" at the same indent as the real keys of the output, next to "threads: 1".
  const std::pair<const char*, const char*> cases[] = {
      {"sorbel", "main"},           {"sorbel", "analytics\n      threads: 99"},
      {"sorbel", "x: y # z"},       {"sorbel", "123"},
      {"sorbel", "true"},           {"sorbel", ""},
      {"shop\nsorbel", "main"},     {"null", "'quoted' \"both\""},
  };
  for (const auto& [profile, schema] : cases) {
    SCOPED_TRACE(std::string(profile) + " / " + schema);
    const std::string text = dbt_profiles_yml(profile, "/db/run.duckdb", schema);
    YAML::Node doc = YAML::Load(text);
    ASSERT_TRUE(doc.IsMap());
    // One top-level key even for "shop\nsorbel", whose line break could otherwise start a second
    // entry.
    ASSERT_EQ(doc.size(), 1u);
    const auto top = doc.begin();
    EXPECT_EQ(top->first.as<std::string>(), profile);
    // The output is called sorbel whatever the profile is called, so this path holds for each
    // case.
    const YAML::Node output = top->second["outputs"]["sorbel"];
    ASSERT_TRUE(output.IsMap());
    // The four are type, path, schema and threads; a fifth would mean that a value had leaked out
    // as a key.
    EXPECT_EQ(output.size(), 4u);
    EXPECT_EQ(output["schema"].as<std::string>(), schema);
    EXPECT_EQ(output["threads"].as<std::string>(), "1");
    EXPECT_EQ(output["path"].as<std::string>(), "/db/run.duckdb");
    // A value YAML would read as something else when plain is quoted.
    if (std::string_view(schema) == "123" || std::string_view(schema) == "true") {
      // yaml-cpp gives a quoted scalar the tag "!" and a plain one "?". Reading it as a string
      // returns 123 either way, so the tag is what tells the quoted text from a number.
      EXPECT_EQ(output["schema"].Tag(), "!") << text;
    }
  }
}

TEST_F(DbtStep, ProjectModeProfileChoiceAndRefusals) {
  const fs::path project = dir_.path() / "proj";
  fs::create_directories(project);
  write_file(project / "dbt_project.yml", "name: shop\nprofile: jaffle_shop\n");
  // An empty input list, so there is nothing to pass in --vars, which the argument count below
  // relies on.
  auto spec = compile_dbt_step_spec("xf.dbt", "n", Json{{"projectDir", project.string()}}, {});
  ASSERT_TRUE(spec);
  // A project builds its own models, so there is no single one to read back as the node's table.
  EXPECT_EQ(spec->output_model, std::nullopt);
  auto named = scaffold_dbt_project(*spec, "/db.duckdb");
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(named->args.size(), 4u);  // no --profile, no --vars
  // Position 3 is the value of --profiles-dir. The file can still be read because named, which
  // owns the folder, is alive.
  EXPECT_TRUE(read_file(fs::path(named->args[3]) / "profiles.yml").starts_with("jaffle_shop:\n"));

  // A profile of blanks counts as none: the step then uses its own name, sorbel, and has to say so
  // with --profile, since the project file names no usable one.
  write_file(project / "dbt_project.yml", "name: shop\nprofile: '  '\n");
  auto unnamed = scaffold_dbt_project(*spec, "/db.duckdb");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(std::vector<std::string>(unnamed->args.begin() + 4, unnamed->args.end()),
            (std::vector<std::string>{"--profile", "sorbel"}));

  spec->project_dir = (dir_.path() / "nothing").string();
  auto missing = scaffold_dbt_project(*spec, "/db.duckdb");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Config);
  EXPECT_EQ(missing.error().message(),
            "xf.dbt: '" + spec->project_dir.value() + "' does not look like a dbt project (dbt_project.yml not found)");
}

TEST_F(DbtStep, PrivateFolderThatIsALinkOrOpenIsRefused) {
  const fs::path priv = dir_.path() / fmt::format("sorbel-dbt-{}", ::getuid());
  fs::create_directories(dir_.path() / "elsewhere");
  // The link's target is a real folder of the same user, so a check that followed links would find
  // nothing wrong with it.
  fs::create_directory_symlink(dir_.path() / "elsewhere", priv);
  auto linked = dbt_private_folder();
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("is not a private folder of this user"), std::string::npos);
  // Removes the link and not its target, which frees the name for a real folder.
  fs::remove(priv);
  fs::create_directory(priv);
  ::chmod(priv.c_str(), 0755);
  // The mode was set by chmod and not left to the umask, so the folder is open to group and others
  // for certain. The same folder passes once it is 0700, which shows that the mode alone made the
  // difference.
  EXPECT_FALSE(dbt_private_folder());
  ::chmod(priv.c_str(), 0700);
  EXPECT_TRUE(dbt_private_folder());
}

TEST_F(DbtStep, InlineModelBuildsAndIsReadBack) {
  sql("CREATE TABLE up AS SELECT * FROM range(5) t(i)");
  // range(5) gives 0 to 4, so the total is 10. The input is reached through the var, so a right
  // sum also shows that --vars arrived and that dbt worked on the run's own database.
  DbtStepSpec spec = inline_spec("rev", "SELECT sum(i) AS total FROM {{ var('sorbel_input') }}");
  // Uneven blanks check that the command is split into words with no empty arguments: run,
  // --select, staging+.
  spec.command = "  run   --select  staging+ ";
  auto r = run(spec);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->starts_with("dbt: exit 0 in ")) << *r;
  // The table is named after the node, rev, although the model itself is Daily_Revenue.
  EXPECT_TRUE(r->ends_with("ms, 1 model result(s) -> rev")) << *r;
  EXPECT_EQ(rows("SELECT * FROM rev"), Json::parse(R"([{"total":10}])"));
  auto log = log_lines();
  ASSERT_EQ(log.size(), 1u);
  // The words of the command come first and the step's own options after them, which puts
  // --project-dir at 3 and its value at 4. That value is also the working directory dbt is started
  // in.
  const Json& argv = log[0]["argv"];
  EXPECT_EQ(argv[0], "run");
  EXPECT_EQ(argv[1], "--select");
  EXPECT_EQ(argv[2], "staging+");
  EXPECT_EQ(argv[3], "--project-dir");
  EXPECT_EQ(log[0]["cwd"], argv[4]);
}

TEST_F(DbtStep, ProjectRunLandsOneRowPerResultOrTheNoResultsRow) {
  const fs::path project = dir_.path() / "proj";
  fs::create_directories(project / "models");
  write_file(project / "dbt_project.yml", "name: p\n");
  auto spec = compile_dbt_step_spec("xf.dbt", "summary", Json{{"projectDir", project.string()}}, {});
  ASSERT_TRUE(spec);
  // The landed model name is the part after the last dot, so the test entry with a trailing hash
  // comes out as "5f" and not as not_null_a_id.
  EnvOverride results("FAKE_DBT_RESULTS", R"(["model.p.a","model.p.b","test.p.not_null_a_id.5f"])");
  auto r = run(*spec);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->ends_with("ms, 3 model result(s) -> summary")) << *r;
  EXPECT_EQ(rows("SELECT model, status FROM summary"),
            Json::parse(R"([{"model":"a","status":"success"},{"model":"b","status":"success"},
                            {"model":"5f","status":"success"}])"));

  // Clears what the first run left in target, so that its three results cannot be taken for those
  // of the second run.
  fs::remove_all(project / "target");
  EnvOverride none("FAKE_DBT_MODE", "none");
  auto empty = run(*spec);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->ends_with("ms, 0 model result(s) -> summary"));
  // The count in the summary line is 0, yet the table has one row: a command that builds no models
  // still leaves a table for the steps after it, with nulls where there is no model to describe.
  EXPECT_EQ(rows("SELECT * FROM summary"),
            Json::parse(R"J([{"model":null,"status":"success","execution_time":null,
                             "message":"dbt exited 0; no run_results.json (command builds no models)"}])J"));
}

TEST_F(DbtStep, FailuresTimeOutAndCancel) {
  sql("CREATE TABLE up AS SELECT 1 AS i");
  DbtStepSpec spec = inline_spec("f", "SELECT 1");
  {
    EnvOverride fail("FAKE_DBT_MODE", "fail");
    auto r = run(spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Query);
    const std::string& m = r.error().message();
    EXPECT_TRUE(m.starts_with("xf.dbt: dbt exited with code 1 after ")) << m;
    // The message carries dbt's own output after the exit code, because that is where the cause
    // stands; the exact ending pins both the lines kept and their order.
    EXPECT_TRUE(m.ends_with("ms\nRunning with dbt=1.8\nDatabase Error in model broken\n  syntax error at or near "
                            "SELEC\n1 of 1 ERROR creating model"))
        << m;
  }
  {
    EnvOverride missing("SORBEL_DBT_BIN", std::nullopt);
    // With no override for the program the step looks for plain "dbt", and PATH holds just the
    // scratch folder, so a dbt installed on the machine cannot be picked up.
    EnvOverride path("PATH", dir_.path().string());
    auto r = run(spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Config);
    EXPECT_TRUE(r.error().message().starts_with("xf.dbt: dbt was not found (tried 'dbt'). ")) << r.error().message();
  }
  // The fake dbt writes the id of its own child here, which lets the test check that stopping dbt
  // also ends what dbt started.
  const fs::path pid_file = dir_.path() / "pid";
  EnvOverride sleep("FAKE_DBT_MODE", "sleep");
  EnvOverride pid("FAKE_DBT_PID", pid_file.string());
  {
    // Long enough for the fake dbt to start its own child on a loaded machine.
    spec.timeout_ms = 3000;
    auto start = std::chrono::steady_clock::now();
    auto r = run(spec);
    // A wide margin over the 3 s limit, to allow for a slow machine while still failing if the
    // step waited for the sleeping process to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "xf.dbt: timeout after 3000ms");
    ASSERT_TRUE(fs::exists(pid_file)) << "the fake dbt did not start its child in time";
    std::ifstream in(pid_file);
    pid_t child = 0;
    in >> child;
    EXPECT_TRUE(testing_support::process_gone_soon(child)) << "dbt's own child outlived it";
  }
  {
    // The stopper below takes this file as the sign that the second run's child has started; the
    // one from the timed-out run would make it cancel too early.
    fs::remove(pid_file);
    // With no time limit, the cancel is what has to end this run.
    spec.timeout_ms.reset();
    EngineContext ctx = new_run_handle(real_duckdb());
    std::thread stopper([&] {
      // Waits up to 500 times 10 ms, about 5 s, and then cancels anyway, so a fake that never
      // writes its file cannot hang the test.
      for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ctx.cancel->store(true);
    });
    auto r = run(spec, &ctx);
    // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
    // is still joinable ends the whole program.
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    std::ifstream in(pid_file);
    pid_t child = 0;
    in >> child;
    // child stays 0 if the file is absent or empty, and 0 is not the id of a child, so it must not
    // count as a process that has gone.
    EXPECT_TRUE(child > 0 && testing_support::process_gone_soon(child)) << "dbt's own child outlived the cancel";
  }
}

// Each invocation's profiles folder goes when the step ends, whether dbt failed or not; a later
// step sweeps the folders of processes that are gone and keeps those of live ones.
TEST_F(DbtStep, ProfilesFoldersGoWithTheStepAndThoseOfDeadProcessesAreSwept) {
  sql("CREATE TABLE up AS SELECT 1 AS i");
  DbtStepSpec spec = inline_spec("f", "SELECT 1");
  const fs::path priv = dir_.path() / fmt::format("sorbel-dbt-{}", ::getuid());
  // Lists the profiles folders in both naming forms and leaves out the sorbel_dbt_proj_ ones,
  // which share a prefix with the older form but are kept between runs for reuse. Sorted, because
  // directory iteration has no fixed order.
  auto left = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(priv)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("sorbel_run_dbt_") || (name.starts_with("sorbel_dbt_") && !name.starts_with("sorbel_dbt_proj_")))
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  auto ok = run(spec);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(left(), std::vector<std::string>{});
  {
    EnvOverride fail("FAKE_DBT_MODE", "fail");
    ASSERT_FALSE(run(spec));
  }
  EXPECT_EQ(left(), std::vector<std::string>{});

  // Left behind by processes that are gone: one whose owner record is of an earlier boot, and one
  // named the earlier way after a process id that names no process any more.
  fs::create_directories(priv / "sorbel_run_dbt_gone01");
  write_file(priv / "sorbel_run_dbt_gone01" / "owner",
             "sorbel run owner 1\npid 12345\nstart 1\nboot an-earlier-boot\npidns pid:[1]\ndatabase \n");
  // A way to get a process id that was real and is now free: the child exits at once and waitpid
  // reaps it. _exit skips the exit handlers and the buffered output that the child inherited from
  // the test program.
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  int status = 0;
  ::waitpid(dead, &status, 0);
  fs::create_directories(priv / fmt::format("sorbel_dbt_{}_old", dead));
  // Of live processes: this one, in both forms.
  fs::create_directories(priv / "sorbel_run_dbt_live01");
  ASSERT_TRUE(write_run_folder_owner(priv / "sorbel_run_dbt_live01", ""));
  const std::string mine = fmt::format("sorbel_dbt_{}_mine", ::getpid());
  fs::create_directories(priv / mine);
  // The sweep is part of running a step, so the folders planted above stay until this call.
  ok = run(spec);
  ASSERT_TRUE(ok) << ok.error().display();
  // Both dead folders are gone and both live ones remain, in sorted order: "sorbel_dbt_" comes
  // before "sorbel_run_" because d precedes r.
  EXPECT_EQ(left(), (std::vector<std::string>{mine, "sorbel_run_dbt_live01"}));
}

TEST(DbtCompile, SettingsFromTheNode) {
  // Characters that do not fit a model name become underscores and those at either end are
  // trimmed; if nothing is left, as with "---", the name falls back to sorbel_model.
  const std::pair<const char*, const char*> names[] = {
      {"Daily Revenue-2024", "Daily_Revenue_2024"}, {"__x__", "x"}, {"---", "sorbel_model"}, {"", "sorbel_model"}};
  for (const auto& [in, out] : names) EXPECT_EQ(dbt_model_name(in), out) << in;

  // Blanks in projectDir and an empty model both count as not set, so neither mode can be chosen.
  auto none = compile_dbt_step_spec("xf.dbt", "n", Json::parse(R"({"projectDir":"  ","model":""})"), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "xf.dbt: set either projectDir (an existing dbt project) or an inline model");

  // With both given the project wins, hence no output model. The other settings show the defaults:
  // a blank command becomes run, a timeout of 0 means no limit, and the first input is the one
  // named alone.
  auto both = compile_dbt_step_spec(
      "xf.dbt", "n", Json::parse(R"({"projectDir":"/p","model":"SELECT 1","command":"  ","timeoutMs":0})"),
      {"a", "b"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->output_model, std::nullopt);
  EXPECT_EQ(both->command, "run");
  EXPECT_EQ(both->schema, "main");
  EXPECT_EQ(both->timeout_ms, std::nullopt);
  EXPECT_EQ(both->input_relation, "a");
  // Settings are how a spec travels to the executor, so the round trip has to give back an equal
  // spec, unset optional fields included.
  auto round = dbt_step_from_settings(dbt_step_settings(*both));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, *both);

  auto inline_node = compile_dbt_step_spec(
      "xf.dbt", "n", Json::parse(R"({"model":"SELECT 1","modelName":"m","command":"build --select x","timeoutMs":5})"),
      {});
  ASSERT_TRUE(inline_node);
  EXPECT_EQ(inline_node->output_model, "m");
  EXPECT_EQ(inline_node->command, "build --select x");
  EXPECT_EQ(inline_node->timeout_ms, 5u);
}

}  // namespace
}  // namespace sorbel
