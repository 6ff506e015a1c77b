// The retry planner: when a failed run's recorded outputs may be read instead of derived again,
// which nodes must run, and every refusal, against receipts and output files in a scratch
// workspace.

#include "engine/records/retry_plan.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "engine/base/sha256.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/doc_writer.h"
#include "engine/records/run_receipts.h"
#include "tests/records/run_records_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

using run_records_support::ScratchDir;
using run_records_support::write_file;

// A straight line, src to mid to late, so a decision about one node shows at once in what its
// inputs must do.
const char* kChain = R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "S", "componentId": "src.csv", "properties": {"path": "a.csv"}}},
    {"id": "mid", "type": "transform", "position": {"x": 1, "y": 0},
     "data": {"label": "M", "componentId": "xf.filter", "properties": {"predicate": "true"}}},
    {"id": "late", "type": "transform", "position": {"x": 2, "y": 0},
     "data": {"label": "L", "componentId": "xf.filter", "properties": {"predicate": "true"}}}],
  "edges": [{"id": "e1", "source": "src", "target": "mid"}, {"id": "e2", "source": "mid", "target": "late"}]})";

// Written to the output file and also used for its recorded size and digest. It is 18 bytes long,
// a number one of the tests below spells out.
const char* kOutputBytes = "PAR1 recorded rows";

// A failed run of kChain: src ran, mid ran and left a verified output, late failed.
struct Scenario {
  // Holds both the receipts and the output file, and must live as long as the plan is being
  // checked against them.
  ScratchDir dir;
  PipelineDoc doc;
  RunReceipt receipt;
  std::map<std::string, std::string> params;
  // The two consents passed to plan_retry, both off unless a case turns them on: reading past a
  // changed pipeline, engine or parameters, and writing a sink again.
  bool allow_changed = false;
  bool rerun_sinks = false;

  Scenario() {
    doc = *parse_pipeline_doc(kChain);
    receipt.runId = "run-1";
    receipt.status = "error";
    receipt.pipelineName = "p";
    receipt.pipelinePath = "p.json";
    // Taken from the parsed document, so an untouched scenario counts as unchanged. A test that
    // swaps doc must set this again or the plan is refused as pipeline-changed.
    receipt.pipelineHash = pipeline_hash(doc);
    receipt.nodes["src"] = ReceiptNode{"ok", "source", {}, 3, 1};
    // Of the three nodes only mid has a cache key and, below, a recorded output, so it is the only
    // one a plan can reuse.
    receipt.nodes["mid"] = ReceiptNode{"ok", "transform", "key", 3, 1};
    receipt.nodes["late"] = ReceiptNode{"error", "transform", {}, {}, 1};
    fs::path out = dir.path() / "cache" / "mid.parquet";
    fs::create_directories(out.parent_path());
    write_file(out, kOutputBytes);
    NodeOutput o;
    o.nodeId = "mid";
    o.kind = "relation";
    o.uri = out.string();
    // Digest and size describe exactly the bytes written above. A case breaks the match by
    // changing either the file or the receipt.
    o.sha256 = sha256_hex(kOutputBytes);
    o.bytes = std::string_view(kOutputBytes).size();
    receipt.outputs["mid"] = o;
  }
  fs::path output_file() const { return receipt.outputs.at("mid").uri; }
  // kChain with more nodes and edges; the receipt records the new document's hash.
  void add_nodes(const std::vector<const char*>& nodes,
                 const std::vector<std::pair<std::string, std::string>>& edges) {
    // Starts from kChain each time, so a second call would drop what the first one added. The new
    // nodes get no entry in the receipt: a case that wants the failed run to have reached them
    // adds one itself.
    auto j = nlohmann::json::parse(kChain);
    for (const char* n : nodes) j["nodes"].push_back(nlohmann::json::parse(n));
    // Added edges are numbered from x10, which keeps their ids apart from e1 and e2.
    int n = 10;
    for (const auto& [from, to] : edges)
      j["edges"].push_back({{"id", "x" + std::to_string(n++)}, {"source", from}, {"target", to}});
    doc = *parse_pipeline_doc(j.dump());
    receipt.pipelineHash = pipeline_hash(doc);
  }
  RetryPlan plan() {
    // The receipt is stored under its own runId, but the plan below is asked for run-1. Changing
    // runId is therefore enough to make the receipt missing. EXPECT is used because ASSERT cannot
    // return from a function that has a result.
    EXPECT_TRUE(write_run_receipt(dir.path(), receipt));
    return plan_retry(dir.path(), "run-1", doc, params, allow_changed, rerun_sinks, "retry-7");
  }
};

// "node:action" per decision, in order.
std::string actions_of(const RetryPlan& plan) {
  // For the untouched scenario this gives "src:skip mid:reuse late:reExecute". An empty plan gives
  // an empty string.
  std::string out;
  for (const auto& d : plan.decisions) {
    if (!out.empty()) out += " ";
    out += d.nodeId + ":" + std::string(retry_action_name(d.action));
  }
  return out;
}

// Has no edge of its own; the case that adds it chooses which node feeds it.
const char* kSink = R"({"id": "out", "type": "sink", "position": {"x": 3, "y": 0},
  "data": {"label": "O", "componentId": "snk.csv", "properties": {"path": "o.csv"}}})";

// One row of the table: setup changes a fresh Scenario, and refusal decides which of the other
// texts count. With a refusal, actions is not looked at and detail is sought in the refusal
// message instead of the decisions.
struct PlanCase {
  const char* name;
  std::function<void(Scenario&)> setup;
  const char* refusal;   // "" when the plan must not be refused
  const char* actions;   // decisions when not refused
  const char* detail;    // a text the refusal message or a decision text must contain ("" none)
};

// In the first row src is skipped because its one consumer, mid, is read from its recorded output.
// Once mid cannot be reused, as in the rows on a missing or altered file, src has to run again to
// feed it.
const PlanCase kPlanCases[] = {
    {"ReusesTheVerifiedOutputAndSkipsWhatOnlyFeedsIt", [](Scenario&) {}, "",
     "src:skip mid:reuse late:reExecute", "sha256 "},
    {"DigestComparedWithoutLetterCase",
     [](Scenario& s) {
       auto& h = s.receipt.outputs["mid"].sha256;
       // The cast to unsigned char is needed because toupper is undefined for negative values
       // other than EOF.
       for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
     },
     "", "src:skip mid:reuse late:reExecute", ""},
    {"OutputGoneRunsItAndItsInputs",
     [](Scenario& s) { fs::remove(s.output_file()); }, "",
     "src:reExecute mid:reExecute late:reExecute", "its output is gone"},
    {"OutputOfAnotherSize",
     [](Scenario& s) { write_file(s.output_file(), "short"); }, "",
     "src:reExecute mid:reExecute late:reExecute",
     "its output is 5 bytes and was recorded as a different size"},
    {"OutputOfTheSameSizeWithOtherBytes",
     [](Scenario& s) { write_file(s.output_file(), std::string(std::string_view(kOutputBytes).size(), 'x')); },
     "", "src:reExecute mid:reExecute late:reExecute",
     "its output no longer hashes to what was recorded"},
    {"CacheKeyWithoutAnOutput",
     [](Scenario& s) { s.receipt.outputs.clear(); }, "",
     "src:reExecute mid:reExecute late:reExecute",
     "its output was not recorded in a form that can be verified"},
    {"NodeTheRunDidNotRecord",
     [](Scenario& s) { s.receipt.nodes.erase("late"); }, "",
     "src:skip mid:reuse late:reExecute", "the previous run did not record this node"},
    {"NoReceipt", [](Scenario& s) { s.receipt.runId = "another"; }, "retry:no-receipt", "",
     "no receipt for run run-1."},
    {"SucceededRunEvenWithBothConsents",
     [](Scenario& s) {
       // Both consents are on to show that neither of them lifts this refusal.
       s.receipt.status = "ok";
       s.allow_changed = s.rerun_sinks = true;
     },
     "retry:run-succeeded", "", "run run-1 succeeded."},
    {"SecretAndUndeclaredValuesAreNotReplayed",
     [](Scenario& s) {
       // The masked token and the hashed day cannot be replayed as values; region is plain and is
       // not named. The message lists the names in sorted order, day before token.
       s.receipt.parameters = {{"token", "***"}, {"day", "#0a1b2c3d"}, {"region", "eu"}};
       // The same values are passed in and the consent is on, so a difference in parameters cannot
       // be what refuses the plan.
       s.params = s.receipt.parameters;
       s.allow_changed = true;
     },
     "retry:masked-parameters", "", "(day, token)"},
    {"PipelineChanged",
     [](Scenario& s) { s.receipt.pipelineHash = "0123456789abcdef"; }, "retry:pipeline-changed",
     "", "(was 0123456789ab, now "},
    {"PipelineChangedWithConsentReusesNothing",
     [](Scenario& s) {
       // The consent turns the refusal into a plan, but the output of mid is no longer taken,
       // although its file still matches the receipt.
       s.receipt.pipelineHash = "0123456789abcdef";
       s.allow_changed = true;
     },
     "", "src:reExecute mid:reExecute late:reExecute",
     "the pipeline or engine changed, so nothing recorded is reusable"},
    {"EngineChanged", [](Scenario& s) { s.receipt.engineVersion = "0.0.0"; },
     "retry:engine-changed", "", "ran under engine 0.0.0 and this is 0.0.1"},
    {"ParametersChanged",
     [](Scenario& s) {
       // Parameter a is equal on both sides and stays out of the message. b has another value and
       // c is new, so both are named.
       s.receipt.parameters = {{"a", "1"}, {"b", "2"}};
       s.params = {{"a", "1"}, {"b", "3"}, {"c", "4"}};
     },
     "retry:parameters-changed", "", "would use (b, c)"},
    {"FailedSinkNeedsConsent",
     [](Scenario& s) {
       s.add_nodes({kSink}, {{"late", "out"}});
       // A sink that failed was still reached, so running it again counts as writing again and
       // needs consent.
       s.receipt.nodes["out"] = ReceiptNode{"error", "sink", {}, {}, 1};
     },
     "retry:would-rewrite-sinks", "", "write again to 1: out."},
    {"TwoSinksNamedInNodeOrder",
     [](Scenario& s) {
       // Node a is fed by late and node b stands alone without an edge, yet both are counted.
       s.add_nodes({R"({"id": "a", "type": "sink", "position": {"x": 3, "y": 0},
                        "data": {"label": "A", "componentId": "snk.csv", "properties": {"path": "a.csv"}}})",
                    R"({"id": "b", "type": "sink", "position": {"x": 3, "y": 1},
                        "data": {"label": "B", "componentId": "ctl.file", "properties": {}}})"},
                   {{"late", "a"}});
       // This entry records no kind, and b ended well, but the document calls it a sink and so it
       // is named too. The entries are set b first; the message follows the order of the nodes, a
       // then b.
       s.receipt.nodes["b"] = ReceiptNode{"ok", {}, {}, {}, 1};
       s.receipt.nodes["a"] = ReceiptNode{"error", "sink", {}, {}, 1};
     },
     "retry:would-rewrite-sinks", "", "write again to 2: a, b."},
    // Sinks the failed run never reached wrote nothing: they are first writes, planned without
    // consent, whether the receipt leaves them out or lists them as skipped.
    {"SinksTheRunNeverReachedAreFirstWrites",
     [](Scenario& s) {
       s.add_nodes({R"({"id": "a", "type": "sink", "position": {"x": 3, "y": 0},
                        "data": {"label": "A", "componentId": "snk.csv", "properties": {"path": "a.csv"}}})",
                    R"({"id": "b", "type": "sink", "position": {"x": 3, "y": 1},
                        "data": {"label": "B", "componentId": "snk.parquet", "properties": {"path": "b.parquet"}}})"},
                   {{"late", "a"}, {"late", "b"}});
       // Only b gets an entry, as skipped, while a has none, so the row covers both ways a sink
       // can be unreached.
       s.receipt.nodes["b"] = ReceiptNode{"skipped", "sink", {}, {}, {}};
     },
     "", "src:skip mid:reuse late:reExecute a:firstWrite b:firstWrite",
     "the previous run never reached it, so this is its first write"},
    {"FirstWritesStandWhenNothingIsReusable",
     [](Scenario& s) {
       // The sink is left out of the receipt, so it stays a first write and needs no rerun_sinks,
       // even though the changed hash makes every other node run again.
       s.add_nodes({kSink}, {{"late", "out"}});
       s.receipt.pipelineHash = "0123456789abcdef";
       s.allow_changed = true;
     },
     "", "src:reExecute mid:reExecute late:reExecute out:firstWrite", "this is its first write"},
    {"ATransformTheRunSkippedRunsAgain",
     [](Scenario& s) {
       // A skipped transform is planned as reExecute; firstWrite is for sinks.
       s.receipt.nodes["late"] = ReceiptNode{"skipped", "view", {}, {}, {}};
       // With this status mid is not reused, although its file and digest still match, and src
       // must run again for it.
       s.receipt.nodes["mid"].status = "error";
     },
     "", "src:reExecute mid:reExecute late:reExecute", "the previous run did not reach it"},
    {"SinkRewrittenWithConsentAndStartsTheRun",
     [](Scenario& s) {
       s.add_nodes({kSink}, {{"mid", "out"}});
       // late ended well this time but left no recorded output, so it runs again all the same. The
       // sink hangs on mid, which is reused.
       s.receipt.nodes["late"].status = "ok";
       s.receipt.nodes["out"] = ReceiptNode{"ok", "sink", {}, 3, 1};
       s.rerun_sinks = true;
     },
     "", "src:skip mid:reuse late:reExecute out:rewriteSink", "a sink writes outside the run"},
};

class RetryPlanCases : public testing::TestWithParam<PlanCase> {};

TEST_P(RetryPlanCases, DecidesOrRefuses) {
  const PlanCase& c = GetParam();
  Scenario s;
  // The setup must come before plan(), which writes the receipt to disk as it stands at that
  // moment.
  c.setup(s);
  RetryPlan plan = s.plan();
  EXPECT_EQ(plan.parentRunId, "run-1");
  // An empty refusal text means the row expects a plan.
  if (*c.refusal) {
    ASSERT_TRUE(plan.refusal) << actions_of(plan);
    EXPECT_EQ(plan.refusal->code, c.refusal);
    EXPECT_NE(plan.refusal->message.find(c.detail), std::string::npos) << plan.refusal->message;
    // A refused plan carries nothing else.
    EXPECT_EQ(plan.runId, "");
    EXPECT_TRUE(plan.decisions.empty());
    EXPECT_TRUE(plan.sinksToRewrite.empty());
    EXPECT_TRUE(plan.bindings.empty());
    EXPECT_FALSE(plan.startsAt);
    return;
  }
  ASSERT_FALSE(plan.refusal) << plan.refusal->code << ": " << plan.refusal->message;
  EXPECT_EQ(plan.runId, "retry-7");
  EXPECT_EQ(actions_of(plan), c.actions);
  bool found = false;
  // An empty detail is found in any text, so rows without one only need the plan to hold a
  // decision.
  for (const auto& d : plan.decisions) found = found || d.text.find(c.detail) != std::string::npos;
  EXPECT_TRUE(found) << c.detail;
  // Exactly the reused nodes are bound, each to its recorded output.
  std::map<std::string, std::string> expected_bindings;
  // Built from the actions the plan itself reports, which the check above has already compared
  // with the row. Skipped nodes must not appear in the bindings.
  for (const auto& d : plan.decisions)
    if (d.action == RetryAction::Reuse) expected_bindings[d.nodeId] = s.receipt.outputs.at(d.nodeId).uri;
  EXPECT_EQ(plan.bindings, expected_bindings);
}

// The row name becomes part of the test name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Plans, RetryPlanCases, testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RetryPlanForms, JsonAndStartsAtOfAReusingPlan) {
  Scenario s;
  RetryPlan plan = s.plan();
  ASSERT_FALSE(plan.refusal);
  ASSERT_TRUE(plan.startsAt);
  // src is skipped and mid is reused, so late is the first node that really runs.
  EXPECT_EQ(plan.startsAt->nodeId, "late");
  EXPECT_EQ(plan.startsAt->reason, "it failed last time");
  // The text for a reused node is its path, its size and the first 12 digits of the digest.
  EXPECT_EQ(plan.decisions[1].text,
            s.output_file().string() + " (18 bytes, sha256 " + sha256_hex(kOutputBytes).substr(0, 12) + ")");

  // Parsed with ordered_json because the plain json type sorts its keys, and the order of members
  // is part of what is checked.
  auto j = nlohmann::ordered_json::parse(retry_plan_json_text(plan));
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"runId", "parentRunId", "decisions", "sinksToRewrite",
                                            "bindings", "startsAt"}));
  EXPECT_EQ(j["decisions"][1]["action"], "reuse");
  // A reused node carries its text as "evidence", a node that runs carries it as "reason".
  EXPECT_TRUE(j["decisions"][1].contains("evidence"));
  EXPECT_EQ(j["decisions"][2]["reason"], "it failed last time");
  EXPECT_EQ(j["bindings"]["mid"], s.output_file().string());
  EXPECT_EQ(j["startsAt"]["nodeId"], "late");
}

TEST(RetryPlanForms, RefusedJsonAndAnEmptyPipeline) {
  Scenario s;
  s.receipt.status = "ok";
  auto j = nlohmann::ordered_json::parse(retry_plan_json_text(s.plan()));
  // In a refused plan "refusal" comes right after the two run ids. The two lists are written
  // empty, and "bindings" and "startsAt" are left out.
  EXPECT_EQ(j.dump(), R"({"runId":"","parentRunId":"run-1","refusal":{"code":"retry:run-succeeded",)"
                      R"("message":"run run-1 succeeded. Retrying it would repeat work that already landed, )"
                      R"(including anything it wrote."},"decisions":[],"sinksToRewrite":[]})");

  Scenario empty;
  empty.doc = *parse_pipeline_doc(R"({"nodes": [], "edges": []})");
  // The receipt must carry the hash of the empty document, or the plan would be refused before the
  // case under test is reached. It still lists src, mid and late, and these give no decisions
  // because the document no longer has them.
  empty.receipt.pipelineHash = pipeline_hash(empty.doc);
  RetryPlan plan = empty.plan();
  EXPECT_FALSE(plan.refusal);
  EXPECT_TRUE(plan.decisions.empty());
  EXPECT_TRUE(plan.bindings.empty());
  EXPECT_FALSE(plan.startsAt);
}

TEST(RetryPlanForms, AnUnreadableReceiptIsRefusedNotGuessed) {
  Scenario s;
  // The plan is requested directly here, since Scenario::plan() would first write a valid receipt
  // over the broken one.
  fs::create_directories(receipts_dir(s.dir.path()));
  write_file(receipt_path(s.dir.path(), "run-1"), "{not json");
  RetryPlan plan = plan_retry(s.dir.path(), "run-1", s.doc, {}, false, false, "retry-7");
  ASSERT_TRUE(plan.refusal);
  EXPECT_EQ(plan.refusal->code, "retry:unreadable-receipt");
  EXPECT_TRUE(plan.refusal->message.ends_with("). Refusing to guess.")) << plan.refusal->message;
}

}  // namespace
}  // namespace sorbel
