/*
 * Runs a copy pipeline whose source carries a property its component does not read, once with
 * strict checking and once without. Strict checking ends the run with an error before any node
 * runs; otherwise the same sentence arrives as a logged warning and the output is written.
 */
#include <gtest/gtest.h>

#include <variant>

#include "engine/doc/doc_reader.h"
#include "engine/exec/loop/run_entry.h"
#include "tests/e2e_runs/runs_support.h"

namespace sorbel {
namespace {

using namespace runs_support;

class LintRun : public WorkspaceTest {
 protected:
  // Replaces each quoted src, so references to the node change along with its id. The loop ends
  // because "n1" never matches the search again.
  PipelineDoc doc() {
    std::string text = copy_pipeline((ws() / "in.csv").string(), (ws() / "out.csv").string(),
                                     R"(,"zzzz_unknown":1)");
    // Name the source n1, as a user's first node would be.
    for (std::size_t p; (p = text.find("\"src\"")) != std::string::npos;) text.replace(p, 5, "\"n1\"");
    auto d = parse_pipeline_doc(text);
    EXPECT_TRUE(d) << d.error();
    return *d;
  }
};

TEST_F(LintRun, StrictPropertiesFailTheRunBeforeAnyStage) {
  EnvOverride strict("SORBEL_STRICT_PROPERTIES", "1");
  RunResult r = run_engine_pipeline(handle(), doc(), std::string("lint"));
  EXPECT_EQ(status_name(r.status), "error");
  EXPECT_EQ(r.error, "n1: src.csv does not read zzzz_unknown, so setting it changes nothing");
  EXPECT_TRUE(r.nodes.empty());
  EXPECT_FALSE(fs::exists(ws() / "out.csv"));
}

TEST_F(LintRun, OtherwiseTheRunWarnsAndGoesOn) {
  // Here "true" does not switch strict checking on, while "1" does in the test above.
  EnvOverride strict("SORBEL_STRICT_PROPERTIES", "true");
  std::vector<LogMessage> warnings;
  RunResult r = execute_run_loop(handle(), doc(), std::nullopt, std::string("lint"),
                                 [&](RunLogEvent e) {
                                   if (auto* m = std::get_if<LogMessage>(&e)) warnings.push_back(*m);
                                 });
  EXPECT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  EXPECT_TRUE(fs::exists(ws() / "out.csv"));
  // Stops the test here, since warnings[0] on an empty vector is undefined.
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0].level, "warn");
  EXPECT_EQ(warnings[0].node_id, "n1");
  EXPECT_EQ(warnings[0].message, "src.csv does not read zzzz_unknown, so setting it changes nothing");
}

}  // namespace
}  // namespace sorbel
