// A pipeline built into a single file by `sorbel-runner build` and started as a user starts it:
// copied to a folder of its own, away from the build's lib/sorbel, with a private cache. The
// secret of its context travels encrypted (or as a name to fill in) and is resolved where the
// artifact runs; its state, records and ${workspace} files stay in the folder it is started in,
// through a rebuild.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

constexpr const char* kRoundTripPipeline = R"({"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "@IN@"}}},
  {"id": "keep", "type": "transform", "position": {"x": 1, "y": 0},
   "data": {"label": "Keep", "componentId": "xf.filter", "properties": {"predicate": "${keep_rule}"}}},
  {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "@OUT@"}}}],
  "edges": [{"id": "e1", "source": "src", "target": "keep"}, {"id": "e2", "source": "keep", "target": "out"}]})";

struct RoundTrip {
  TempDir tmp;
  fs::path ws, dist, cache, in, out;

  RoundTrip() {
    ws = tmp.path() / "ws";
    dist = tmp.path() / "dist";
    cache = tmp.path() / "cache";
    in = tmp.path() / "in.csv";
    out = tmp.path() / "out.csv";
    fs::create_directories(dist);
    write_text(in, "id,amount\n1,10\n2,50\n3,70\n");
    std::string doc = kRoundTripPipeline;
    doc.replace(doc.find("@IN@"), 4, in.string());
    doc.replace(doc.find("@OUT@"), 5, out.string());
    write_text(ws / "pipelines" / "p1.json", doc);
    write_text(ws / "repository.json",
               R"([{"id": "p1", "name": "Orders daily", "type": "pipeline"},
                   {"id": "c1", "name": "prod", "type": "context"}])");
    write_text(ws / "contexts" / "c1.json",
               R"({"variables": [{"key": "keep_rule", "value": "amount > 20", "secret": true}], "priority": 0})");
  }

  ProcResult build(const std::string& mode, const EnvChanges& env = {}) {
    return run_runner({"build", "--workspace", ws.string(), "--pipeline-id", "p1", "--out",
                       (dist / "orders").string(), "--secrets", mode},
                      tmp.path(), env);
  }

  // Starts the artifact with no workspace, DuckDB or passphrase from the test's own environment.
  ProcResult start(EnvChanges env = {}) {
    EnvChanges base = {{"XDG_CACHE_HOME", cache.string()}, {"SORBEL_WORKSPACE", std::nullopt},
                       {"SORBEL_DUCKDB_BIN", std::nullopt}, {"SORBEL_BUNDLE_PASSPHRASE", std::nullopt},
                       {"PREDICATE", std::nullopt}};
    for (auto& [k, v] : env) base[k] = v;
    return run_program(dist / "orders", {}, dist, base);
  }
};

TEST(ArtifactRoundTrip, AnEncryptedSecretIsResolvedWhereTheArtifactRuns) {
  RoundTrip rt;
  auto built = rt.build("passphrase", {{"SORBEL_BUNDLE_PASSPHRASE", "correct horse"}});
  ASSERT_EQ(built.code, 0) << built.err;
  // The secret went into secrets.enc, not into the file.
  EXPECT_EQ(read_text(rt.dist / "orders").find("amount > 20"), std::string::npos);

  auto without = rt.start();
  EXPECT_EQ(without.code, 2) << without.out << without.err;
  EXPECT_NE(without.err.find("SORBEL_BUNDLE_PASSPHRASE"), std::string::npos) << without.err;
  EXPECT_FALSE(fs::exists(rt.out));

  auto wrong = rt.start({{"SORBEL_BUNDLE_PASSPHRASE", "wrong"}});
  EXPECT_EQ(wrong.code, 2) << wrong.out << wrong.err;
  EXPECT_FALSE(fs::exists(rt.out));

  auto ran = rt.start({{"SORBEL_BUNDLE_PASSPHRASE", "correct horse"}});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("status   : ok"), std::string::npos) << ran.out;
  EXPECT_EQ(read_text(rt.out), "id,amount\n2,50\n3,70\n");

  // A later start reuses its extraction and runs again, whatever its arguments.
  fs::remove(rt.out);
  auto again = rt.start({{"SORBEL_BUNDLE_PASSPHRASE", "correct horse"}});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(read_text(rt.out), "id,amount\n2,50\n3,70\n");
  std::size_t extractions = 0;
  for (const auto& e : fs::directory_iterator(rt.cache / "sorbel" / "artifacts")) {
    if (e.path().filename().string().starts_with("sorbel-artifact-")) ++extractions;
  }
  EXPECT_EQ(extractions, 1u);
}

TEST(ArtifactRoundTrip, ANamedSecretComesFromSecretsEnvOrTheEnvironment) {
  RoundTrip rt;
  auto built = rt.build("env");
  ASSERT_EQ(built.code, 0) << built.err;
  write_text(rt.dist / "secrets.env", "PREDICATE=amount > 20\n");

  auto from_file = rt.start();
  ASSERT_EQ(from_file.code, 0) << from_file.out << from_file.err;
  EXPECT_EQ(read_text(rt.out), "id,amount\n2,50\n3,70\n");

  // The process environment comes before secrets.env.
  auto from_env = rt.start({{"PREDICATE", "amount > 60"}});
  ASSERT_EQ(from_env.code, 0) << from_env.out << from_env.err;
  EXPECT_EQ(read_text(rt.out), "id,amount\n3,70\n");
}

// An incremental pipeline that reads and writes under ${workspace}, as a user keeps one.
std::string incremental_pipeline(const std::string& label) {
  return R"({"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": ")" + label + R"(", "componentId": "src.csv", "properties": {"path": "${workspace}/in.csv"}}},
  {"id": "new", "type": "transform", "position": {"x": 1, "y": 0},
   "data": {"label": "New", "componentId": "xf.incremental", "properties": {"column": "id"}}},
  {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "${workspace}/out/new.csv"}}}],
  "edges": [{"id": "e1", "source": "src", "target": "new"}, {"id": "e2", "source": "new", "target": "out"}]})";
}

// The folders a run writes; none of them may appear in an extraction folder.
bool holds_run_records(const fs::path& folder) {
  for (const char* name : {"state", "logs", "runs", "out", ".sorbel", "in.csv"})
    if (fs::exists(folder / name)) return true;
  return false;
}

TEST(ArtifactRoundTrip, ARebuiltArtifactCarriesOnInTheFolderItIsStartedIn) {
  TempDir tmp;
  const fs::path ws = tmp.path() / "ws", dist = tmp.path() / "dist", cache = tmp.path() / "cache";
  const fs::path here = tmp.path() / "here";
  write_text(ws / "repository.json", R"([{"id": "inc", "name": "inc", "type": "pipeline"}])");
  write_text(ws / "pipelines" / "inc.json", incremental_pipeline("Orders"));
  write_text(here / "in.csv", "id,amount\n1,10\n2,20\n3,30\n");
  fs::create_directories(here / "out");
  auto build = [&] {
    auto built = run_runner({"build", "--workspace", ws.string(), "--pipeline-id", "inc", "--out", (dist / "inc").string()},
                            tmp.path());
    EXPECT_EQ(built.code, 0) << built.err;
  };
  auto start = [&] {
    return run_program(dist / "inc", {}, here,
                       {{"XDG_CACHE_HOME", cache.string()}, {"SORBEL_WORKSPACE", std::nullopt},
                        {"SORBEL_DUCKDB_BIN", std::nullopt}});
  };

  build();
  auto first = start();
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("  new                  ok (3 rows)"), std::string::npos) << first.out;
  EXPECT_EQ(read_text(here / "out" / "new.csv"), "id,amount\n1,10\n2,20\n3,30\n");
  EXPECT_TRUE(fs::is_directory(here / "state" / "inc"));
  EXPECT_TRUE(fs::is_directory(here / "logs"));
  EXPECT_TRUE(fs::is_directory(here / "runs"));

  // A label edited and the program built again: a new payload, so a new extraction folder.
  write_text(ws / "pipelines" / "inc.json", incremental_pipeline("Orders (renamed)"));
  build();
  write_text(here / "in.csv", "id,amount\n1,10\n2,20\n3,30\n4,40\n5,50\n");
  auto second = start();
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  // The watermark of the first run holds: only the two new rows pass.
  EXPECT_NE(second.out.find("  new                  ok (2 rows)"), std::string::npos) << second.out;
  EXPECT_EQ(read_text(here / "out" / "new.csv"), "id,amount\n4,40\n5,50\n");

  std::vector<fs::path> extracted;
  for (const auto& e : fs::directory_iterator(cache / "sorbel" / "artifacts"))
    if (e.path().filename().string().starts_with("sorbel-artifact-")) extracted.push_back(e.path());
  EXPECT_EQ(extracted.size(), 2u);
  for (const auto& folder : extracted) EXPECT_FALSE(holds_run_records(folder)) << folder;
}

// The jq filter (compiled in the runner, run by the sorbel-jq helper) and the PII patterns run on
// libraries loaded from the artifact's own helper folder, not from the build's lib/sorbel.
TEST(ArtifactRoundTrip, StepsOnBridgedLibrariesRunFromTheArtifactsOwnHelpers) {
  TempDir tmp;
  const fs::path ws = tmp.path() / "ws", dist = tmp.path() / "dist", cache = tmp.path() / "cache";
  const fs::path in = tmp.path() / "in.csv", out = tmp.path() / "out.csv";
  write_text(in, "id,doc\n1,\"{\"\"who\"\":\"\"a@b.co\"\"}\"\n");
  std::string doc = R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "@IN@"}}},
    {"id": "pick", "type": "transform", "position": {"x": 1, "y": 0},
     "data": {"label": "Pick", "componentId": "xf.jq",
              "properties": {"column": "doc", "filter": ".who", "outputColumn": "who"}}},
    {"id": "mask", "type": "transform", "position": {"x": 2, "y": 0},
     "data": {"label": "Mask", "componentId": "xf.ai.pii",
              "properties": {"inputColumn": "who", "outputColumn": "clean", "types": "email"}}},
    {"id": "out", "type": "sink", "position": {"x": 3, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "@OUT@"}}}],
    "edges": [{"id": "e1", "source": "src", "target": "pick"}, {"id": "e2", "source": "pick", "target": "mask"},
              {"id": "e3", "source": "mask", "target": "out"}]})";
  doc.replace(doc.find("@IN@"), 4, in.string());
  doc.replace(doc.find("@OUT@"), 5, out.string());
  write_text(ws / "pipelines" / "p1.json", doc);
  write_text(ws / "repository.json", R"([{"id": "p1", "name": "Masked", "type": "pipeline"}])");
  fs::create_directories(dist);
  auto built = run_runner({"build", "--workspace", ws.string(), "--pipeline-id", "p1", "--out", (dist / "masked").string()},
                          tmp.path());
  ASSERT_EQ(built.code, 0) << built.err;

  auto ran = run_program(dist / "masked", {}, dist,
                         {{"XDG_CACHE_HOME", cache.string()}, {"SORBEL_WORKSPACE", std::nullopt},
                          {"SORBEL_DUCKDB_BIN", std::nullopt}});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  EXPECT_EQ(read_text(out), "id,doc,who,clean\n1,\"{\"\"who\"\":\"\"a@b.co\"\"}\",a@b.co,[REDACTED-EMAIL]\n");
}

}  // namespace
}  // namespace sorbel::e2e
