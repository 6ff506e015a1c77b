/*
 * Runs prepare_run against real files in a scratch folder and checks either the prepared run it
 * returns or the error that stopped it. Requests usually come from request_for, which writes the
 * pipeline text to disk; a test then changes the fields it cares about and looks at the result and
 * the process environment. The two SORBEL variables are shared by the whole process, so the
 * fixture clears them before a test body runs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "engine/exec/loop/prepare_run.h"
#include "exec_test_support.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

using testing_support::real_duckdb;
using testing_support::ScratchDir;
using testing_util::ScopedEnv;

constexpr std::string_view kOneNodePipeline = R"({
  "nodes": [
    {"id": "src", "position": {"x": 0, "y": 0},
     "data": {"label": "Rows", "componentId": "src.sql", "properties": {"sql": "SELECT 1 AS a"}}}
  ],
  "edges": []
})";

// prepare_run publishes the workspace and log folder to the process; each test puts them back.
class PrepareRun : public testing::Test {
 protected:
  // Binary mode keeps the bytes as given, which the byte-order mark test needs. The unnamed stream
  // closes at the end of its statement, so the file is complete before prepare_run reads it.
  RunRequest request_for(const std::string& file_name, std::string_view text) {
    std::filesystem::path file = dir_ / file_name;
    std::ofstream(file, std::ios::binary) << text;
    RunRequest request;
    request.pipeline = file;
    request.duckdb = real_duckdb();
    return request;
  }

  // nullopt leaves the variable unset, and the merge test relies on that when it expects
  // SORBEL_WORKSPACE to be null after a failed preparation.
  ScopedEnv workspace_{"SORBEL_WORKSPACE", std::nullopt};
  ScopedEnv log_dir_{"SORBEL_LOG_DIR", std::nullopt};
  ScratchDir dir_;
};

TEST_F(PrepareRun, DefaultsComeFromThePipelineFileAndReachTheContextSettings) {
  auto prepared = prepare_run(request_for("daily-load.json", "\xEF\xBB\xBF" + std::string(kOneNodePipeline)));
  ASSERT_TRUE(prepared) << prepared.error().display();  // the byte-order mark is dropped

  // The request names no workspace, so the file's folder becomes it, and "daily-load.json" without
  // its extension becomes the run name.
  EXPECT_EQ(prepared->workspace, dir_.path());
  EXPECT_EQ(prepared->run_name, "daily-load");
  EXPECT_TRUE(std::regex_match(prepared->run_id, std::regex("run-manual-daily-load-[0-9]+")))
      << prepared->run_id;
  EXPECT_EQ(prepared->ctx.run_id, prepared->run_id);
  ASSERT_EQ(prepared->doc.nodes.size(), 1u);
  EXPECT_FALSE(prepared->ctx.capture_previews);  // previews only for a partial run

  // Published before the context was made, so the run's own settings see them too.
  EXPECT_EQ(std::string(std::getenv("SORBEL_WORKSPACE")), dir_.path().string());
  EXPECT_EQ(std::string(std::getenv("SORBEL_LOG_DIR")), (dir_.path() / "logs").string());
  EXPECT_EQ(prepared->ctx.settings.workspace, dir_.path().string());
  EXPECT_EQ(prepared->ctx.settings.log_dir, (dir_.path() / "logs").string());
}

TEST_F(PrepareRun, GivenWorkspaceNameAndTargetWin) {
  RunRequest request = request_for("p.json", kOneNodePipeline);
  // A second folder, so that a value taken from the pipeline file's own folder cannot pass by
  // chance.
  ScratchDir other;
  request.workspace = other.path();
  request.log_dir = other.path() / "elsewhere";
  request.name = "nightly run";
  request.target = "src";
  auto prepared = prepare_run(request);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->workspace, other.path());
  EXPECT_EQ(prepared->run_name, "nightly run");
  // The space turns into a hyphen in the id only; run_name keeps "nightly run" as given.
  EXPECT_TRUE(prepared->run_id.starts_with("run-manual-nightly-run-")) << prepared->run_id;
  EXPECT_TRUE(prepared->ctx.capture_previews);
  EXPECT_EQ(prepared->ctx.settings.log_dir, (other.path() / "elsewhere").string());
}

TEST_F(PrepareRun, ConnectionMergeSeesTheWorkspaceAndItsErrorStopsThePreparation) {
  RunRequest request = request_for("p.json", kOneNodePipeline);
  std::filesystem::path seen;
  request.merge_connections = [&](const std::filesystem::path& workspace, PipelineDoc& doc) {
    seen = workspace;
    EXPECT_EQ(doc.nodes.size(), 1u);
    // The result type is spelled out because the lambda would otherwise return a bare
    // std::unexpected.
    return Result<void>(std::unexpected(EngineError::config("connection 'crm' is kind 'http'")));
  };
  auto prepared = prepare_run(request);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "connection 'crm' is kind 'http'");
  EXPECT_EQ(seen, dir_.path());
  // Nothing is published for a run that cannot start.
  EXPECT_EQ(std::getenv("SORBEL_WORKSPACE"), nullptr);
}

TEST_F(PrepareRun, ErrorsNameThePipelineFile) {
  RunRequest missing;
  missing.pipeline = dir_ / "absent.json";
  auto not_found = prepare_run(missing);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().message(), "pipeline file not found: " + (dir_ / "absent.json").string());

  // Only the start of the message is compared, since the rest is the parser's own wording.
  auto unparsable = prepare_run(request_for("bad.json", "{nodes"));
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().message().starts_with("parse " + (dir_ / "bad.json").string() + ": "))
      << unparsable.error().message();

  RunRequest no_duckdb = request_for("p.json", kOneNodePipeline);
  // The pipeline is valid here, so the DuckDB path is the only thing left to refuse.
  no_duckdb.duckdb = dir_ / "no-such-duckdb";
  auto refused = prepare_run(no_duckdb);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "--duckdb path does not exist: " + (dir_ / "no-such-duckdb").string());
}

// The cap is on the bytes, whatever the file holds: a sparse file reads as zeros, so one byte
// over the cap fails before any parsing, and one at the cap reaches the parser.
TEST_F(PrepareRun, APipelineFileOverSixtyFourMebibytesIsRefused) {
  // 64 << 20 is 67,108,864 bytes, so the refused file below holds 67,108,865.
  constexpr std::uintmax_t kCap = std::uintmax_t{64} << 20;
  std::filesystem::path big = dir_ / "big.json";
  // resize_file needs an existing file, so an empty one is made first.
  std::ofstream(big, std::ios::binary) << "";
  std::filesystem::resize_file(big, kCap + 1);
  RunRequest over;
  over.pipeline = big;
  auto refused = prepare_run(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
  EXPECT_EQ(refused.error().message(),
            "read " + big.string() + ": larger than the 64 MiB limit for a pipeline file");

  std::filesystem::resize_file(big, kCap);
  // The request still points at the same path, now one byte shorter. The error changes from "read"
  // to "parse", which shows that the cap itself is allowed.
  auto at_cap = prepare_run(over);
  ASSERT_FALSE(at_cap);
  EXPECT_TRUE(at_cap.error().message().starts_with("parse " + big.string() + ": "))
      << at_cap.error().message();
}

}  // namespace
}  // namespace sorbel
