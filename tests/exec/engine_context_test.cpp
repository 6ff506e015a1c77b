/*
 * Pins down what a fresh run handle contains, what a clone shares with its source, and how node
 * outputs are recorded and converted to JSON and back. The run-wide records sit behind pointers,
 * so a write through a clone must show in the source, while plain members must diverge after
 * cloning. The last test watches a connection's lifetime from the far end of a real socket pair.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/exec/engine_context.h"

using namespace sorbel;

TEST(NewRunHandle, Defaults) {
  EngineContext ctx = new_run_handle("/opt/duckdb");
  EXPECT_EQ(ctx.duckdb_bin, "/opt/duckdb");
  EXPECT_FALSE(ctx.run_id);
  // This must be fatal, because the next line dereferences the pointer.
  ASSERT_TRUE(ctx.cancel);
  EXPECT_FALSE(ctx.cancel->load());
  EXPECT_FALSE(ctx.cancelled());
  EXPECT_TRUE(ctx.vars && ctx.vars->value.empty());
  EXPECT_TRUE(ctx.component_artifacts && ctx.component_artifacts->value.empty());
  EXPECT_TRUE(ctx.node_outputs && ctx.node_outputs->value.empty());
  EXPECT_TRUE(ctx.reused_outputs.empty());
  EXPECT_TRUE(ctx.skipped_relations.empty());
  EXPECT_FALSE(ctx.held_connections);
  EXPECT_FALSE(ctx.deadline);
  EXPECT_TRUE(ctx.capture_previews);
  EXPECT_FALSE(ctx.no_state_commit);
}

TEST(CloneEngineContext, SharesRunWideRecords) {
  EngineContext ctx = new_run_handle("duckdb");
  // Both pointers are null in a fresh handle, so they are filled before cloning. Otherwise the
  // final comparison would pass as null against null.
  ctx.deadline = std::make_shared<RunDeadline>();
  ctx.held_connections = std::make_shared<Locked<std::vector<HeldConnection>>>();
  EngineContext copy = clone_engine_context(ctx);

  copy.cancel->store(true);
  EXPECT_TRUE(ctx.cancelled());
  {
    // The block ends the guard's scope, so the mutex is free again before the later calls touch
    // the context.
    std::lock_guard lock(copy.vars->mu);
    copy.vars->value["x"] = "1";
  }
  EXPECT_EQ(ctx.vars->value.at("x"), "1");
  copy.component_artifacts->value.push_back(ArtifactRef{"n", "out", "file:///a", "a"});
  EXPECT_EQ(ctx.component_artifacts->value.size(), 1u);
  record_node_output(copy, NodeOutput{.nodeId = "n1", .kind = "relation"});
  EXPECT_EQ(ctx.node_outputs->value.count("n1"), 1u);
  copy.deadline->fired = true;
  EXPECT_TRUE(ctx.deadline->fired.load());
  EXPECT_EQ(copy.held_connections.get(), ctx.held_connections.get());
}

TEST(CloneEngineContext, OwnsItsOwnSettings) {
  EngineContext ctx = new_run_handle("duckdb");
  // The entry exists before the clone, so adding "b" and erasing "a" in the copy tests both
  // directions: a shared map would leave ctx holding only "b".
  ctx.reused_outputs["a"] = "/old/a.parquet";
  EngineContext copy = clone_engine_context(ctx);
  copy.reused_outputs["b"] = "/old/b.parquet";
  copy.reused_outputs.erase("a");
  copy.skipped_relations.insert("s");
  copy.capture_previews = false;
  copy.no_state_commit = true;
  copy.duckdb_bin = "/other";
  set_run_id(copy, "run-9");
  EXPECT_EQ(ctx.reused_outputs, (std::map<std::string, std::string>{{"a", "/old/a.parquet"}}));
  EXPECT_TRUE(ctx.skipped_relations.empty());
  EXPECT_TRUE(ctx.capture_previews);
  EXPECT_FALSE(ctx.no_state_commit);
  EXPECT_EQ(ctx.duckdb_bin, "duckdb");
  EXPECT_FALSE(ctx.run_id);
}

TEST(SetRunId, BlankLeavesItAbsent) {
  EngineContext ctx = new_run_handle("duckdb");
  set_run_id(ctx, "  \t");
  EXPECT_FALSE(ctx.run_id);
  set_run_id(ctx, "run-1");
  EXPECT_EQ(ctx.run_id, "run-1");
  // A blank id also clears one set earlier; it does not keep "run-1".
  set_run_id(ctx, "");
  EXPECT_FALSE(ctx.run_id);
}

TEST(RecordNodeOutput, LaterRecordReplaces) {
  EngineContext ctx = new_run_handle("duckdb");
  record_node_output(ctx, NodeOutput{.nodeId = "n", .kind = "relation", .uri = "first"});
  record_node_output(ctx, NodeOutput{.nodeId = "m", .kind = "relation", .uri = "other"});
  record_node_output(ctx, NodeOutput{.nodeId = "n", .kind = "artifact", .uri = "second"});
  // Three records under two ids leave two entries, so the second "n" overwrote the first.
  ASSERT_EQ(ctx.node_outputs->value.size(), 2u);
  EXPECT_EQ(ctx.node_outputs->value.at("n").uri, "second");
  EXPECT_EQ(ctx.node_outputs->value.at("n").kind, "artifact");
}

TEST(NodeOutputJson, KeyOrderAndOmissions) {
  NodeOutput full{"n1", "run-1", "artifact", "file:///o.csv", "abc", 10, 3, {"a", "b"}, "k1"};
  EXPECT_EQ(node_output_to_json(full).dump(),
            R"({"nodeId":"n1","runId":"run-1","kind":"artifact","uri":"file:///o.csv","sha256":"abc","bytes":10,"rows":3,"columns":["a","b"],"cacheKey":"k1"})");
  // Unset fields are left out of the JSON, but a byte count of 0 is still written, since being set
  // is what counts and not being nonzero.
  NodeOutput bare{.nodeId = "n2", .kind = "relation", .uri = "u", .sha256 = "s", .bytes = 0};
  EXPECT_EQ(node_output_to_json(bare).dump(),
            R"({"nodeId":"n2","kind":"relation","uri":"u","sha256":"s","bytes":0})");
  auto back = node_output_from_json(node_output_to_json(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(node_output_to_json(*back), node_output_to_json(full));
  // A wrongly typed field comes back as an error value with a fixed prefix, not as an exception.
  auto bad = node_output_from_json(Json::parse(R"({"nodeId":"n","bytes":"many"})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("node output: "));
}

TEST(HeldConnection, ClosesSocketWhenDropped) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    // The descriptor now belongs to the connection, so only fds[1] is closed by hand.
    HeldConnection held(UniqueFd(fds[0]), std::chrono::milliseconds(1000));
    HeldConnection moved(std::move(held));
    // Both objects are destroyed at the end of the block, so the moved-from one must have given up
    // the descriptor or it would be closed twice.
    EXPECT_FALSE(held.valid());
    EXPECT_TRUE(moved.valid());
  }
  char c;
  EXPECT_EQ(::read(fds[1], &c, 1), 0);  // the peer sees the close
  ::close(fds[1]);
}
