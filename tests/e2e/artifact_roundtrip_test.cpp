// A pipeline built into a single file by `sorbel-runner build` and started as a user starts it:
// copied to a folder of its own, away from the build's lib/sorbel, with a private cache. The
// secret of its context travels encrypted (or as a name to fill in) and is resolved where the
// artifact runs.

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

}  // namespace
}  // namespace sorbel::e2e
