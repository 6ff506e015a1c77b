/*
 * Compares pairs of runs, each made of a receipt and an optional history record, and checks three
 * results: the list of differences, the sentences that explain them, and the notes on what could
 * not be compared. Both sides start from the same receipt and record, so what a test changes is
 * what must come out. Differences are checked as whole lists, which fixes their order as well as
 * their content.
 */
#include <gtest/gtest.h>

#include "engine/records/run_comparison.h"
#include "tests/records/run_records_support.h"

namespace sorbel {
namespace {

using namespace run_records_support;

// Two receipts from here differ in runId alone, and that is not reported as a difference. The
// single node n has all its fields set, so removing it shows a line for each of them.
RunReceipt receipt(std::string id) {
  RunReceipt r;
  r.runId = std::move(id);
  r.trigger = "manual";
  r.state = "finished";
  r.at = "2026-03-01T08:00:00+00:00";
  r.status = "ok";
  r.pipelineName = "orders";
  r.pipelinePath = "orders.json";
  r.pipelineHash = "h1";
  r.nodes["n"] = ReceiptNode{"ok", "sink", "k1", 3, 10};
  return r;
}

// These notes are compared word for word. kHashNote is expected whatever the runs hold, while the
// other two depend on the missing parameters or the missing history.
const std::string kHashNote = "source content hashes and data-quality results: not recorded per run yet.";
const std::string kParamNote =
    "parameters: neither run recorded any. Runs started before this existed, or through a "
    "surface that does not take parameters, carry none.";
const std::string kHistoryNote =
    "duration, total rows and assets: at least one run has no history record. The receipt alone "
    "does not carry them.";

TEST(CompareRuns, IdenticalRunsDifferInNothing) {
  // One record serves both sides, so duration and assets are equal. Neither receipt has
  // parameters, which is why kParamNote is expected.
  RunRecord h = record_at("t");
  Diff d = compare_runs(receipt("a"), h, receipt("b"), h);
  EXPECT_EQ(d.schemaVersion, 1u);
  EXPECT_TRUE(d.differences.empty());
  EXPECT_EQ(d.explanations, std::vector<std::string>{"No difference this build knows how to read."});
  EXPECT_EQ(d.notCompared, (std::vector<std::string>{kParamNote, kHashNote}));
  EXPECT_EQ(d.a.runId, "a");
  EXPECT_EQ(d.b.durationMs, 0u);
}

TEST(CompareRuns, OnlyTheDurationDiffers) {
  RunRecord ha = record_at("t"), hb = record_at("t");
  // record_at leaves the duration at 0, so the difference reads from "0" to "900".
  hb.duration_ms = 900;
  Diff d = compare_runs(receipt("a"), ha, receipt("b"), hb);
  ASSERT_EQ(d.differences.size(), 1u);
  EXPECT_EQ(d.differences[0], (Difference{"execution", "durationMs", "0", "900"}));
  EXPECT_EQ(d.explanations,
            std::vector<std::string>{"Nothing about the run differs except how long it took: the "
                                     "same work, slower or faster."});
}

TEST(CompareRuns, NodesParametersAndMissingHistory) {
  RunReceipt a = receipt("a"), b = receipt("b");
  b.nodes.clear();
  // Only the status of m is set. Its empty fields give no lines, since the other side has no value
  // either, so m yields one difference and n yields four.
  b.nodes["m"] = ReceiptNode{"ok", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  a.parameters["day"] = "1";
  b.parameters["day"] = "2";
  b.pipelineHash = "h2";
  RunRecord h = record_at("t");
  // Run b has no record to hold against this asset, so the asset appears in kHistoryNote and not
  // among the differences.
  h.assets = {{"x", "read", 3}};
  Diff d = compare_runs(a, h, b, std::nullopt);
  EXPECT_EQ(d.differences,
            (std::vector<Difference>{{"code", "pipelineHash", "h1", "h2"},
                                     {"invocation", "parameter.day", "1", "2"},
                                     {"execution", "node.m.status", "-", "ok"},
                                     {"execution", "node.n.status", "ok", "-"},
                                     {"execution", "node.n.rows", "3", "-"},
                                     {"execution", "node.n.durationMs", "10", "-"},
                                     {"output", "node.n.outputCacheKey", "k1", "-"}}));
  // kParamNote is gone because both runs recorded a parameter this time.
  EXPECT_EQ(d.notCompared, (std::vector<std::string>{kHistoryNote, kHashNote}));
  EXPECT_FALSE(d.b.durationMs);
  EXPECT_EQ(d.explanations.size(), 4u);
  EXPECT_EQ(d.explanations[0], "The pipeline document differs, so anything downstream of it may.");
  EXPECT_TRUE(d.explanations[1].starts_with("The parameters differ."));
  EXPECT_TRUE(d.explanations[2].starts_with("A node produced a different number of rows"));
  EXPECT_TRUE(d.explanations[3].starts_with("A node's output-cache key differs"));
}

TEST(CompareRuns, AssetTouchesAndOutcome) {
  RunRecord ha = record_at("t"), hb = record_at("t", "error");
  ha.assets = {{"src", "read", 3}, {"dst", "write", 3}};
  // src returned 4 rows instead of 3 and dst was not touched at all, so dst shows "-" on the
  // second side.
  hb.assets = {{"src", "read", 4}};
  hb.category = "query";
  RunReceipt b = receipt("b");
  // The status is set in the receipt as well as in the history record, and it comes out as one
  // difference, not two.
  b.status = "error";
  Diff d = compare_runs(receipt("a"), ha, b, hb);
  // Within the assets dst comes before src by name. A write is filed under "output" and a read
  // under "inputs".
  EXPECT_EQ(d.differences,
            (std::vector<Difference>{{"execution", "status", "ok", "error"},
                                     {"execution", "errorCategory", "-", "query"},
                                     {"output", "asset.dst.write.rows", "3", "-"},
                                     {"inputs", "asset.src.read.rows", "3", "4"}}));
  EXPECT_EQ(d.explanations.size(), 3u);
  EXPECT_TRUE(d.explanations[0].starts_with("The two runs did not end the same way"));
  EXPECT_EQ(d.explanations[2], "An input asset returned a different number of rows.");
}

}  // namespace
}  // namespace sorbel
