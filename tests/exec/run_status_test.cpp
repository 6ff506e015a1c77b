#include <gtest/gtest.h>

#include "engine/exec/run_status.h"

using namespace sorbel;

namespace {

// Every outcome's word reads back as the same outcome: a word and a value drifting apart would
// turn a written "error" into something else when a record is read back.
TEST(StatusWords, EachNameParsesBackToItsValue) {
  for (RunStatus s : {RunStatus::Ok, RunStatus::Error, RunStatus::Cancelled}) {
    EXPECT_EQ(parse_run_status(status_name(s)), s) << status_name(s);
  }
  for (NodeStatus s : {NodeStatus::Ok, NodeStatus::Unchanged, NodeStatus::Error, NodeStatus::Skipped,
                       NodeStatus::Stopped}) {
    EXPECT_EQ(parse_node_status(status_name(s)), s) << status_name(s);
  }
  EXPECT_EQ(status_name(RunStatus::Cancelled), "cancelled");
  EXPECT_EQ(status_name(NodeStatus::Unchanged), "unchanged");
  EXPECT_EQ(status_name(NodeStatus::Stopped), "stopped");
}

TEST(StatusWords, OtherTextIsNoStatus) {
  // A run never ends "skipped" or "unchanged"; a node is never "cancelled"; case matters.
  for (std::string_view word : {"", "OK", "skipped", "unchanged", "running", "ok "}) {
    EXPECT_EQ(parse_run_status(word), std::nullopt) << word;
  }
  for (std::string_view word : {"", "Error", "cancelled", "running"}) {
    EXPECT_EQ(parse_node_status(word), std::nullopt) << word;
  }
}

}  // namespace
