// What each kind of child the engine starts finds in its environment, through the real runner:
// the runner holds the engine's own secrets (the bundle pass phrase, the console token, the
// context-secret name and a LanceDB key), and every child, whether it is code this workspace
// wrote or not, finds none of them, while what it needs is there. Each child is the real program
// where one exists here (the shell, Python, DuckDB, git) behind a small wrapper that writes its
// environment down first, or a stand-in where none does (dbt, the vault command, the LanceDB
// helper, Pixeltable's Python, an external component).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/support/git_repo.h"

namespace sorbel::e2e {
namespace {

// The values the runner holds; none may appear in any child's environment.
const char* const kRunnerSecrets[][2] = {
    {"SORBEL_BUNDLE_PASSPHRASE", "runner-passphrase-3141"},
    {"SORBEL_CONSOLE_TOKEN", "runner-console-token-2718"},
    {"SORBEL_CONTEXT_SECRET", "runner-context-secret-1618"},
    {"SORBEL_LANCE_API_KEY", "runner-lance-key-1414"},
};

std::string env_node(const std::string& id, const std::string& type, const std::string& component,
                     const nlohmann::json& props) {
  return nlohmann::json{{"id", id}, {"type", type}, {"position", {{"x", 0}, {"y", 0}}},
                        {"data", {{"label", id}, {"componentId", component}, {"properties", props}}}}
      .dump();
}

// "in" (rows.csv) -> middle -> "out" (out.csv), or just middle -> "out" for a source.
std::string env_pipeline(const std::string& middle, bool needs_input) {
  const std::string in = env_node("in", "source", "src.csv", {{"path", "rows.csv"}});
  const std::string out = env_node("out", "sink", "snk.csv", {{"path", "out.csv"}});
  if (!needs_input) {
    return R"({"nodes":[)" + middle + "," + out + R"(],"edges":[{"id":"e2","source":"step","target":"out"}]})";
  }
  return R"({"nodes":[)" + in + "," + middle + "," + out +
         R"(],"edges":[{"id":"e1","source":"in","target":"step"},{"id":"e2","source":"step","target":"out"}]})";
}

// A program that writes its environment to $ENV_DUMP/<name>.env and then does `then`.
void env_writer(const fs::path& path, const std::string& name, const std::string& then) {
  write_text(path, "#!/bin/sh\nenv > \"$ENV_DUMP/" + name + ".env\"\n" + then + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

struct ChildKind {
  const char* name;  // also the name of its environment file
  // Builds the pipeline in `dir` and returns the runner's extra arguments and environment.
  std::function<std::pair<std::vector<std::string>, EnvChanges>(const fs::path& dir)> setup;
  // Entries the child needs, beyond ENV_DUMP, which every child must see.
  std::vector<std::string> needed;
};

std::pair<std::vector<std::string>, EnvChanges> plain(const fs::path& dir, const std::string& middle,
                                                      bool needs_input, EnvChanges env = {}) {
  write_text(dir / "p.json", env_pipeline(middle, needs_input));
  return {{}, std::move(env)};
}

std::vector<ChildKind> child_kinds() {
  return {
      {"shell",
       [](const fs::path& dir) {
         return plain(dir, env_node("step", "source", "code.shell", {{"code", "env > \"$ENV_DUMP/shell.env\""}}), false);
       },
       {}},
      {"python",
       [](const fs::path& dir) {
         const std::string code =
             "import os\n"
             "def process(row):\n"
             "    with open(os.environ['ENV_DUMP'] + '/python.env', 'w') as f:\n"
             "        f.write(''.join('%s=%s\\n' % kv for kv in os.environ.items()))\n"
             "    return row\n";
         return plain(dir, env_node("step", "transform", "code.python", {{"code", code}}), true);
       },
       {}},
      {"component",
       [](const fs::path& dir) {
         write_text(dir / "components" / "envdump" / "main.py",
                    "import json, os, shutil, sys\n"
                    "req = json.load(sys.stdin)\n"
                    "with open(os.environ['ENV_DUMP'] + '/component.env', 'w') as f:\n"
                    "    f.write(''.join('%s=%s\\n' % kv for kv in os.environ.items()))\n"
                    "shutil.copyfile(req['inputs']['main'], req['output'])\n"
                    "print(json.dumps({'ok': True}))\n");
         write_text(dir / "components" / "envdump" / "sorbel-component.json",
                    R"({"id":"ext.envdump","version":"1.0","outputs":[{"name":"main"}],
                        "runtime":{"command":["/usr/bin/python3","main.py"]}})");
         return plain(dir, env_node("step", "transform", "ext.envdump", nlohmann::json::object()), true);
       },
       {}},
      {"dbt",
       [](const fs::path& dir) {
         // The stand-in dbt of the dbt tests, which builds the model through our DuckDB.
         env_writer(dir / "fake-dbt", "dbt",
                    "exec '" + std::string(SORBEL_SOURCE_DIR) + "/tests/code/fixtures/fake_dbt.py' \"$@\"");
         return plain(dir,
                      env_node("step", "transform", "xf.dbt",
                               {{"model", "SELECT 1 AS x"}, {"dbtBin", (dir / "fake-dbt").string()}}),
                      true,
                      {{"FAKE_DBT_LOG", (dir / "dbt.log").string()},
                       {"FAKE_DBT_DUCKDB", duckdb_bin().string()},
                       {"SORBEL_DBT_PREWARM", "0"},
                       {"TMPDIR", dir.string()}});
       },
       {}},
      {"vault",
       [](const fs::path& dir) {
         env_writer(dir / "fake-vault", "vault", "printf ','");
         write_text(dir / "p.json",
                    env_pipeline(env_node("step", "source", "src.csv",
                                          {{"path", "rows.csv"}, {"delimiter", "${VAULT:delim}"}}),
                                 false));
         return std::pair<std::vector<std::string>, EnvChanges>{
             {}, {{"SORBEL_VAULT_COMMAND", (dir / "fake-vault").string() + " {name}"}}};
       },
       {}},
      {"duckdb",
       [](const fs::path& dir) {
         env_writer(dir / "fake-duckdb", "duckdb", "exec '" + duckdb_bin().string() + "' \"$@\"");
         write_text(dir / "p.json", env_pipeline(env_node("step", "source", "src.csv", {{"path", "rows.csv"}}), false));
         return std::pair<std::vector<std::string>, EnvChanges>{{"--duckdb", (dir / "fake-duckdb").string()}, {}};
       },
       {}},
      {"git",
       [](const fs::path& dir) {
         fs::create_directories(dir / "bin");
         env_writer(dir / "bin" / "git", "git", "exec /usr/bin/git \"$@\"");
         const fs::path repo = dir / "repo";
         fs::create_directories(repo);
         write_text(repo / "one.txt", "1\n");
         run_program("/usr/bin/git", {"-C", repo.string(), "init", "-q"}, dir);
         run_program("/usr/bin/git", {"-C", repo.string(), "add", "-A"}, dir);
         run_program("/usr/bin/git",
                     {"-C", repo.string(), "-c", "user.name=T", "-c", "user.email=t@sorbel.invalid", "commit", "-q",
                      "-m", "one"},
                     dir);
         const std::string path = (dir / "bin").string() + ":" + std::getenv("PATH");
         return plain(dir, env_node("step", "source", "src.git", {{"repo", repo.string()}, {"mode", "files"}}), false,
                      {{"PATH", path}});
       },
       {}},
      {"lance",
       [](const fs::path& dir) {
         env_writer(dir / "fake-lance", "lance", "exit 0");
         write_text(dir / "p.json",
                    R"({"nodes":[)" + env_node("in", "source", "src.csv", {{"path", "rows.csv"}}) + "," +
                        env_node("out", "sink", "snk.lancedb",
                                 {{"uri", "db://x"}, {"table", "docs"}, {"apiKey", "node-lance-key"}}) +
                        R"(],"edges":[{"id":"e1","source":"in","target":"out"}]})");
         return std::pair<std::vector<std::string>, EnvChanges>{
             {}, {{"SORBEL_LANCE_BIN", (dir / "fake-lance").string()}}};
       },
       // The node's key, handed to this child alone, in place of the runner's.
       {"SORBEL_LANCE_API_KEY=node-lance-key"}},
      {"pixeltable",
       [](const fs::path& dir) {
         env_writer(dir / "fake-python", "pixeltable", "exit 0");
         write_text(dir / "p.json",
                    R"({"nodes":[)" + env_node("in", "source", "src.csv", {{"path", "rows.csv"}}) + "," +
                        env_node("out", "sink", "snk.pixeltable", {{"table", "docs"}}) +
                        R"(],"edges":[{"id":"e1","source":"in","target":"out"}]})");
         return std::pair<std::vector<std::string>, EnvChanges>{
             {}, {{"SORBEL_PIXELTABLE_PYTHON", (dir / "fake-python").string()}}};
       },
       {}},
  };
}

class ChildEnvironment : public testing::TestWithParam<ChildKind> {};

TEST_P(ChildEnvironment, HoldsNoneOfTheEngineSecretsAndWhatTheChildNeeds) {
  const ChildKind& kind = GetParam();
  TempDir dir;
  fs::create_directories(dir.path() / "dump");
  write_text(dir.path() / "rows.csv", "id,name\n1,a\n2,b\n");
  auto [args, env] = kind.setup(dir.path());
  for (const auto& [name, value] : kRunnerSecrets) env[name] = value;
  env["ENV_DUMP"] = (dir.path() / "dump").string();
  args.insert(args.begin(), {"--pipeline", "p.json"});
  auto r = run_runner(args, dir.path(), env);
  EXPECT_EQ(r.code, 0) << r.out << r.err;

  const fs::path dumped = dir.path() / "dump" / (std::string(kind.name) + ".env");
  ASSERT_TRUE(fs::exists(dumped)) << "the child never ran\n" << r.out << r.err;
  const std::string seen = "\n" + read_text(dumped);
  for (const auto& [name, value] : kRunnerSecrets) {
    EXPECT_EQ(seen.find(value), std::string::npos) << name << " reached the child";
    if (kind.needed.empty() || !kind.needed.front().starts_with(name)) {
      EXPECT_EQ(seen.find(std::string("\n") + name + "="), std::string::npos) << name;
    }
  }
  EXPECT_NE(seen.find("\nENV_DUMP=" + (dir.path() / "dump").string() + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nPATH="), std::string::npos) << seen;
  for (const std::string& entry : kind.needed) EXPECT_NE(seen.find("\n" + entry + "\n"), std::string::npos) << entry;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChildEnvironment, testing::ValuesIn(child_kinds()),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel::e2e
