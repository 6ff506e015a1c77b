// No program of ours makes DuckDB fetch an extension unless the user allowed downloads. DuckDB's
// extension folder is empty here (HOME is the test's folder), and every program runs with a
// preloaded guard that refuses and records each connection and name lookup beyond loopback
// (tests/support/connect_guard/), children included. The components to run are those the
// capability matrix says cannot run here; the guard is shown to be watching by the same calls
// with downloads allowed, which it does catch.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>

#include "engine/readers/catalog_entries.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::e2e {
namespace {

fs::path writer_helper_program() { return bin_dir().parent_path() / "lib" / "sorbel" / "sorbel-arrow-writer"; }

class ExtensionDownloads : public testing::Test {
 protected:
  EnvChanges env(bool downloads_allowed) const {
    return {{"LD_PRELOAD", SORBEL_CONNECT_GUARD},
            {"SORBEL_TEST_CONNECT_LOG", log_.string()},
            {"HOME", dir_.path().string()},
            {"SORBEL_WORKSPACE", std::nullopt},
            {"SORBEL_EXTENSION_DOWNLOADS", downloads_allowed ? std::optional<std::string>("1") : std::nullopt}};
  }
  // What the guard refused since the last call, and a fresh record from here on.
  std::string outbound() {
    if (!fs::exists(log_)) return {};
    std::string seen = read_text(log_);
    fs::remove(log_);
    return seen;
  }
  // The components `capabilities` says run on no path here for want of a DuckDB extension, with
  // the extensions each needs.
  std::vector<std::pair<std::string, std::vector<std::string>>> unavailable_components() {
    ProcResult r = run_runner({"capabilities", "--json"}, dir_.path(), env(false));
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    const nlohmann::json listed = nlohmann::json::parse(r.out);
    for (const auto& c : listed.at("components"))
      if (c.at("path") == "unavailable" && c.at("availability") == "needs-extension")
        out.emplace_back(c.at("component").get<std::string>(), c.at("extensions").get<std::vector<std::string>>());
    return out;
  }
  // Runs a helper job through standard input, as the engine hands it one.
  ProcResult run_helper_job(const fs::path& program, const nlohmann::json& job, bool downloads_allowed) {
    write_text(dir_.path() / "job.json", job.dump());
    return run_program("/bin/sh", {"-c", fmt::format("exec '{}' < job.json", program.string())}, dir_.path(),
                       env(downloads_allowed));
  }

  TempDir dir_;
  const fs::path log_ = dir_.path() / "outbound.log";
};

TEST_F(ExtensionDownloads, EveryUnavailableComponentFailsWithValidatesRefusalAndReachesNothing) {
  const auto components = unavailable_components();
  ASSERT_FALSE(components.empty()) << "the capability matrix lists no unavailable component here";
  EXPECT_EQ(outbound(), "");
  write_text(dir_.path() / "in.csv", "a\n1\n");
  for (const auto& [id, extensions] : components) {
    SCOPED_TRACE(id);
    const CatalogEntry* entry = find_catalog_entry(id);
    ASSERT_NE(entry, nullptr);
    // A node set up as the matrix sets it up to say what it needs, its required fields filled
    // (and its table, which a node needs unless it is given a query).
    nlohmann::json node = probe_properties(entry->fields);
    for (const CatalogField& f : entry->fields) {
      if ((!f.required && f.key != "tableName") || node.contains(f.key)) continue;
      if (f.kind == FieldKind::Integer || f.kind == FieldKind::Number) node[f.key] = 1;
      else if (f.kind == FieldKind::Bool) node[f.key] = true;
      else node[f.key] = f.options.empty() ? std::string("x") : f.options.front();
    }
    const std::string props = node.dump();
    const std::string pipeline =
        entry->kind == "source" ? testing_util::source_to_sink_pipeline(id, props, "snk.csv", R"({"path":"out.csv"})")
                                : testing_util::source_to_sink_pipeline("src.csv", R"({"path":"in.csv"})", id, props);
    write_text(dir_.path() / "p.json", pipeline);
    ProcResult checked = run_runner({"validate", "p.json", "--json"}, dir_.path(), env(false));
    std::string refusal;
    const nlohmann::json findings = nlohmann::json::parse(checked.out);
    for (const auto& f : findings.at("findings"))
      if (f.at("rule") == "extension_unavailable") refusal = f.at("message").get<std::string>();
    ASSERT_NE(refusal, "") << checked.out;
    EXPECT_NE(refusal.find(fmt::format("needs DuckDB's {}", extensions.front())), std::string::npos) << refusal;

    ProcResult ran = run_runner({"--pipeline", "p.json"}, dir_.path(), env(false));
    EXPECT_EQ(ran.code, 1) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("error    : unsupported: " + refusal + "\n"), std::string::npos) << ran.out << ran.err;
    EXPECT_EQ(outbound(), "");
  }
}

TEST_F(ExtensionDownloads, OurDuckdbProgramInstallsNothingByItselfUnlessAllowed) {
  // Each statement makes DuckDB want an extension it does not have: one the script loads, and
  // those DuckDB would load by itself for a remote file and an attached lakehouse.
  std::set<std::string> names;
  for (const auto& [id, extensions] : unavailable_components()) names.insert(extensions.begin(), extensions.end());
  ASSERT_FALSE(names.empty());
  std::vector<std::string> statements;
  for (const std::string& name : names) statements.push_back(fmt::format("LOAD {};", name));
  statements.push_back("SELECT * FROM 'https://example.invalid/data.parquet';");
  statements.push_back("ATTACH 'ducklake:lake.ducklake' AS lake;");
  for (const std::string& statement : statements) {
    SCOPED_TRACE(statement);
    ProcResult r = run_program(duckdb_bin(), {":memory:", "-c", statement}, dir_.path(), env(false));
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(outbound(), "");
  }
  ProcResult allowed = run_program(duckdb_bin(), {":memory:", "-c", statements.back()}, dir_.path(), env(true));
  EXPECT_NE(outbound(), "") << "the guard saw no download attempt although downloads were allowed: " << allowed.err;
}

TEST_F(ExtensionDownloads, TheArrowWritersDuckdbSessionsInstallNothingByThemselves) {
  // Both of the helper's own DuckDB databases, each asked for a remote location, so that DuckDB
  // wants httpfs: the Parquet writer's COPY and the ingest's read. The names also stand for
  // local files (the path's "//" reads as "/"), which the helper checks before DuckDB sees them.
  const std::string library = (bin_dir() / "libduckdb.so").string();
  fs::create_directories(dir_.path() / "s3:" / "bkt");
  write_text(dir_.path() / "s3:" / "bkt" / "out.parquet", "");
  fs::create_directories(dir_.path() / "https:" / "example.invalid");
  ASSERT_EQ(run_program(duckdb_bin(), {":memory:", "-c", "COPY (SELECT 1 AS x) TO 'https:/example.invalid/in.parquet'"},
                        dir_.path(), env(false))
                .code,
            0);
  const nlohmann::json driver = {{"driver", library}, {"entrypoint", "duckdb_adbc_init"},
                                 {"options", nlohmann::json::array({nlohmann::json::array({"path", ":memory:"})})}};
  nlohmann::json to_parquet = {{"action", "to_parquet"}, {"feed", "adbc"}, {"duckdb_library", library},
                               {"work_dir", dir_.path().string()}, {"output", "s3://bkt/out.parquet"},
                               {"adbc", driver}};
  to_parquet["adbc"]["query"] = "SELECT 1 AS x";
  nlohmann::json ingest = {{"action", "adbc_ingest"}, {"duckdb_library", library},
                           {"work_dir", dir_.path().string()}, {"input", "https://example.invalid/in.parquet"},
                           {"adbc", driver}};
  ingest["adbc"]["ingest_mode"] = "adbc.ingest.mode.create";
  ingest["adbc"]["table"] = "t";
  for (const nlohmann::json& job : {to_parquet, ingest}) {
    SCOPED_TRACE(job.at("action").get<std::string>());
    ProcResult r = run_helper_job(writer_helper_program(), job, false);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("httpfs"), std::string::npos) << r.out;
    EXPECT_EQ(outbound(), "");
    run_helper_job(writer_helper_program(), job, true);
    EXPECT_NE(outbound(), "");
  }
}

}  // namespace
}  // namespace sorbel::e2e
