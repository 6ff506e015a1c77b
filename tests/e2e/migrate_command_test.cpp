// `migrate` as a user runs it: the plan, the rewrite with its backups, and the refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

constexpr const char* kMigrateUnstamped = "{\n  \"nodes\": [],\n  \"edges\": []\n}\n";

TEST(MigrateCommand, PlansThenWritesWithBackupsAndLeavesNewerFilesAlone) {
  TempDir ws;
  write_text(ws.path() / "pipelines/orders.json", kMigrateUnstamped);
  write_text(ws.path() / "runs/old.json", kMigrateUnstamped);
  write_text(ws.path() / "connections/db.json", R"({"host": "x"})");

  auto plan = run_runner({"migrate"}, ws.path());
  EXPECT_EQ(plan.code, 0) << plan.err;
  EXPECT_EQ(plan.out,
            "./pipelines/orders.json\n    stamped formatVersion 1 (was 0)\n\n"
            "nothing written. Pass --write to apply.\n");
  EXPECT_EQ(read_text(ws.path() / "pipelines/orders.json"), kMigrateUnstamped);

  // The later of --write and --check decides.
  auto checked = run_runner({"migrate", "--write", "--check"}, ws.path());
  EXPECT_EQ(checked.out, plan.out);

  auto written = run_runner({"migrate", "--write"}, ws.path());
  EXPECT_EQ(written.code, 0) << written.err;
  EXPECT_TRUE(written.out.ends_with("\n1 file(s) written, originals kept as .json.bak\n"));
  EXPECT_EQ(read_text(ws.path() / "pipelines/orders.json"),
            "{\n  \"formatVersion\": 1,\n  \"nodes\": [],\n  \"edges\": []\n}\n");
  EXPECT_EQ(read_text(ws.path() / "pipelines/orders.json.bak"), kMigrateUnstamped);
  EXPECT_EQ(read_text(ws.path() / "runs/old.json"), kMigrateUnstamped);

  auto again = run_runner({"migrate", "--write"}, ws.path());
  EXPECT_EQ(again.out,
            "every pipeline is already at format version 1\n\n0 file(s) written, originals kept as "
            ".json.bak\n");

  write_text(ws.path() / "pipelines/next.json", R"({"formatVersion": 2, "nodes": []})");
  auto refused = run_runner({"migrate", "--json"}, ws.path());
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.out.find(
                "\"refused\": [\n    \"./pipelines/next.json: this file is format version 2"),
            std::string::npos)
      << refused.out;
  auto refused_text = run_runner({"migrate"}, ws.path());
  EXPECT_EQ(refused_text.code, 1);
  EXPECT_TRUE(refused_text.out.starts_with(
      "\nwritten by a newer Sorbel, left alone:\n    ./pipelines/next.json: "));
}

TEST(MigrateCommand, AFailedBackupIsReportedAndExitsOne) {
  TempDir ws;
  write_text(ws.path() / "p.json", kMigrateUnstamped);
  write_text(ws.path() / "p.json.bak/blocker", "");
  auto r = run_runner({"migrate", "--write", "--workspace", ws.path().string()}, "/");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "FAILED " + (ws.path() / "p.json").string() + ": Is a directory\n");
  EXPECT_TRUE(r.out.ends_with("\n0 file(s) written, originals kept as .json.bak\n"));
  EXPECT_EQ(read_text(ws.path() / "p.json"), kMigrateUnstamped);
}

TEST(MigrateCommand, Refusals) {
  TempDir ws;
  write_text(ws.path() / "file", "");
  auto help = run_runner({"migrate", "--help"}, ws.path());
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  auto positional = run_runner({"migrate", "pipelines"}, ws.path());
  EXPECT_EQ(positional.err, "sorbel-runner migrate: unknown argument pipelines\n");
  auto not_dir = run_runner({"migrate", "--workspace", "file"}, ws.path());
  EXPECT_EQ(not_dir.code, 2);
  EXPECT_EQ(not_dir.err, "sorbel-runner migrate: file is not a directory\n");
  // A trailing --workspace keeps the current folder.
  auto trailing = run_runner({"migrate", "--workspace"}, ws.path());
  EXPECT_EQ(trailing.code, 0);
  EXPECT_EQ(trailing.out, "every pipeline is already at format version 1\n");
}

}  // namespace
}  // namespace sorbel::e2e
