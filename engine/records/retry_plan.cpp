/*
 * Plans a retry in stages: the receipt is loaded and checked against the document, engine and
 * parameters, each node gets an action on its own, and the edges then decide which of those nodes
 * are needed at all. Bindings and the starting point are derived last, from the pruned decisions,
 * so that order must hold. The first obstacle ends planning with a refusal in place of a plan. The
 * JSON, text and skipped-node functions only read a finished plan, and nothing is kept between
 * calls.
 */
#include "engine/records/retry_plan.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/doc_writer.h"
#include "engine/exec/loop/output_cache.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/records/external_effects.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Decisions, bindings and sinks stay empty along with the plan id, so a refused plan offers
// nothing to run; `refusal` being set is what marks it.
RetryPlan refused_plan(const std::string& run_id, std::string code, std::string message) {
  RetryPlan plan;
  plan.parentRunId = run_id;
  plan.refusal = RetryRefusal{std::move(code), std::move(message)};
  return plan;
}

std::string first_chars(const std::string& text, std::size_t n) { return text.substr(0, n); }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// What a receipt keeps instead of a value it must not store: "***" for a secret parameter and
// "#" with eight hex digits (a fingerprint) for a value the pipeline does not declare. The
// value itself is gone, so a retry that passed these on would run with other values.
bool is_masked_parameter_value(const std::string& value) {
  // Recognition goes by shape alone: "#0a1b2c3d" matches, while "#0A1B2C3D" (upper case) and
  // "#abc" (too short) do not.
  if (value == "***") return true;
  return value.size() == 9 && value[0] == '#' &&
         std::all_of(value.begin() + 1, value.end(), is_lower_hex);
}

std::string join_with_commas(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::vector<std::string> differing_parameters(const std::map<std::string, std::string>& a,
                                              const std::map<std::string, std::string>& b) {
  // The union of both key sets is compared, so a name given on one side only also differs. For
  // {a=1, b=2} against {b=2, c=3} the result is a, c, sorted by the set.
  std::set<std::string> names;
  for (const auto& [k, _] : a) names.insert(k);
  for (const auto& [k, _] : b) names.insert(k);
  std::vector<std::string> out;
  for (const auto& name : names) {
    auto ia = a.find(name);
    auto ib = b.find(name);
    if (ia == a.end() || ib == b.end() || ia->second != ib->second) out.push_back(name);
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds only A to Z (65 + 32 = 97, 'a'), independent of locale, which is enough for
           // digests written in either case of hex.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Either source is enough: the component the document names now, or the kind the receipt recorded.
// A node recorded as a sink therefore still counts as one after its component in the document has
// changed. A recorded node without a kind does not match "sink".
bool is_sink_node(const PipelineNode& node, const RunReceipt& receipt) {
  if (const auto& cid = node.data.componentId) {
    if (component_acts_outside_run(*cid)) return true;
  }
  auto it = receipt.nodes.find(node.id);
  return it != receipt.nodes.end() && it->second.kind == std::optional<std::string>("sink");
}

// Whether the recorded output is still the file that was recorded: the decision for a node
// that would otherwise be reused.
RetryDecision verify_recorded_output(const std::string& node_id, const NodeOutput& output) {
  auto execute = [&](std::string reason) {
    return RetryDecision{node_id, RetryAction::ReExecute, std::move(reason)};
  };
  // The error_code overload keeps a missing or unreadable file from throwing; it becomes a reason
  // to execute the node again.
  std::error_code ec;
  fs::path file(output.uri);
  std::uintmax_t size = fs::file_size(file, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return execute("its output is gone");
    return execute(fmt::format("its output could not be read: {}", ec.message()));
  }
  // Comparing sizes first settles most truncated or regrown files without reading them; the hash
  // below then catches changed content of equal length.
  if (size != output.bytes)
    return execute(fmt::format("its output is {} bytes and was recorded as a different size", size));
  auto digest = sha256_file_hex(file);
  if (!digest) return execute("its output could not be read: could not be hashed");
  if (!equal_ignoring_ascii_case(*digest, output.sha256))
    return execute("its output no longer hashes to what was recorded");
  return RetryDecision{node_id, RetryAction::Reuse,
                       fmt::format("{} ({} bytes, sha256 {})", output.uri, output.bytes,
                                   first_chars(output.sha256, 12))};
}

// The order of the tests is the logic here, since the first match wins. A sink is handled before
// anything that could lead to reuse, and the recorded output is looked at only for a non-sink node
// that was neither skipped nor failed. For example, with reuse not permitted, a node recorded as
// "ok" becomes ReExecute, or RewriteSink if it is a sink.
RetryDecision decide_retry(const PipelineNode& node, const RunReceipt& receipt, bool reuse_permitted) {
  const bool sink = is_sink_node(node, receipt);
  // The same reason leads to a different action for a sink, because running it again repeats an
  // outside write and needs the caller's consent.
  auto must_run = [&](std::string reason) {
    return RetryDecision{node.id, sink ? RetryAction::RewriteSink : RetryAction::ReExecute,
                         std::move(reason)};
  };
  auto recorded = receipt.nodes.find(node.id);
  // A node the failed run never reached wrote nothing: for a sink, running it now is its first
  // write, which no consent to write again is needed for.
  const bool never_ran = recorded == receipt.nodes.end() || recorded->second.status == "skipped";
  // This has to precede the reuse test. Otherwise a changed pipeline would turn an unreached sink
  // into RewriteSink, and the plan would be refused for want of a consent it does not need.
  if (sink && never_ran)
    return {node.id, RetryAction::FirstWrite, "the previous run never reached it, so this is its first write"};
  if (!reuse_permitted) return must_run("the pipeline or engine changed, so nothing recorded is reusable");
  if (recorded == receipt.nodes.end()) return must_run("the previous run did not record this node");
  if (recorded->second.status == "skipped") return must_run("the previous run did not reach it");
  // A failed sink also ends here as RewriteSink: it was started, so it may have written something
  // before it failed.
  if (recorded->second.status == "error") return must_run("it failed last time");
  if (sink)
    return {node.id, RetryAction::RewriteSink, "a sink writes outside the run, so its result is not reusable"};
  // Both outcomes without a recorded output execute the node again; the cache key only selects
  // which explanation is given.
  auto output = receipt.outputs.find(node.id);
  if (output == receipt.outputs.end()) {
    return {node.id, RetryAction::ReExecute,
            recorded->second.outputCacheKey ? "its output was not recorded in a form that can be verified"
                                            : "nothing durable was recorded for it"};
  }
  return verify_recorded_output(node.id, output->second);
}

// Marks as skip every node that nothing the retry must produce depends on: the walk starts at
// the sinks to rewrite and at the nodes that feed nothing, and stops at reused nodes, whose
// recorded output stands in for everything above them.
void skip_unneeded(const PipelineDoc& doc, std::vector<RetryDecision>& decisions) {
  // The edges are turned round for an upstream walk: each target lists its sources, and `feeding`
  // holds every node with an outgoing edge, so a node missing from it is an end of the graph.
  std::map<std::string, std::vector<std::string>> sources_of;
  std::set<std::string> feeding;
  for (const auto& edge : doc.edges) {
    sources_of[edge.target].push_back(edge.source);
    feeding.insert(edge.source);
  }
  std::map<std::string, RetryAction> action_of;
  for (const auto& d : decisions) action_of.emplace(d.nodeId, d.action);

  std::vector<std::string> stack;
  // Sinks that write start the walk even when they feed other nodes, so they can never be skipped.
  // Ends of the graph start it whatever their action, which keeps a reused end node in the plan.
  for (const auto& d : decisions)
    if (d.action == RetryAction::RewriteSink || d.action == RetryAction::FirstWrite ||
        !feeding.contains(d.nodeId))
      stack.push_back(d.nodeId);
  std::set<std::string> needed;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    // A node is expanded once, so shared ancestors cost nothing extra and a cycle in the edges
    // cannot loop forever.
    if (!needed.insert(id).second) continue;
    // Tested after the insert: the reused node itself counts as needed, and only its sources are
    // left unvisited.
    if (auto it = action_of.find(id); it != action_of.end() && it->second == RetryAction::Reuse) continue;
    if (auto it = sources_of.find(id); it != sources_of.end())
      for (const auto& source : it->second) stack.push_back(source);
  }
  // Skip also replaces Reuse, along with its evidence text, so a verified output that no needed
  // node reads is not bound later.
  for (auto& d : decisions) {
    if (needed.contains(d.nodeId)) continue;
    d.action = RetryAction::Skip;
    d.text = "nothing this retry has to produce depends on it";
  }
}

}  // namespace

std::string_view retry_action_name(RetryAction action) {
  switch (action) {
    case RetryAction::Reuse: return "reuse";
    case RetryAction::ReExecute: return "reExecute";
    case RetryAction::RewriteSink: return "rewriteSink";
    case RetryAction::Skip: return "skip";
    case RetryAction::FirstWrite: return "firstWrite";
  }
  // Reached only for a value outside the enum; the switch has no default, so compilers can warn
  // when a new action is not handled.
  return "reExecute";
}

RetryPlan plan_retry(const fs::path& workspace, const std::string& run_id, const PipelineDoc& doc,
                     const std::map<std::string, std::string>& retry_params, bool allow_changed,
                     bool rerun_sinks, const std::string& plan_id) {
  // The result has two layers: an outer failure means the receipt could not be read, an empty
  // inner value means there is none. Both must be ruled out before the double dereference below.
  auto loaded = load_run_receipt(workspace, run_id);
  if (!loaded) {
    return refused_plan(run_id, "retry:unreadable-receipt",
                        fmt::format("the receipt for run {} could not be read ({}). Refusing to guess.",
                                    run_id, loaded.error()));
  }
  if (!*loaded) {
    return refused_plan(
        run_id, "retry:no-receipt",
        fmt::format("no receipt for run {}. Only a run started by `sorbel-runner --pipeline` writes "
                    "one, so a run from the API, the scheduler or the desktop app cannot be "
                    "retried by id yet.",
                    run_id));
  }
  const RunReceipt& receipt = **loaded;
  // Only "ok" stops a retry here; every other status goes on to the checks below.
  if (receipt.status == "ok") {
    return refused_plan(run_id, "retry:run-succeeded",
                        fmt::format("run {} succeeded. Retrying it would repeat work that already "
                                    "landed, including anything it wrote.",
                                    run_id));
  }
  // Unlike the three change checks that follow, this refusal ignores allow_changed: turning reuse
  // off cannot bring back a value the receipt never kept.
  std::vector<std::string> masked;
  for (const auto& [name, value] : receipt.parameters)
    if (is_masked_parameter_value(value)) masked.push_back(name);
  if (!masked.empty()) {
    return refused_plan(
        run_id, "retry:masked-parameters",
        fmt::format("run {} was given parameters whose values its receipt does not keep ({}): a "
                    "secret is recorded as \"***\" and an undeclared value only as a fingerprint, "
                    "so replaying them would run something else. Re-run the pipeline with "
                    "`sorbel-runner --pipeline` and pass those values again.",
                    run_id, join_with_commas(masked)));
  }
  const std::string current_hash = pipeline_hash(doc);
  const bool pipeline_same = current_hash == receipt.pipelineHash;
  if (!pipeline_same && !allow_changed) {
    return refused_plan(
        run_id, "retry:pipeline-changed",
        fmt::format("the pipeline has changed since run {} (was {}, now {}). Nothing recorded by "
                    "that run describes this pipeline, so reuse cannot be justified. Re-run it "
                    "normally, or pass --allow-changed to retry with reuse disabled.",
                    run_id, first_chars(receipt.pipelineHash, 12), first_chars(current_hash, 12)));
  }
  // The version this build records in every receipt: outputs of another are not reusable.
  const bool engine_same = receipt.engineVersion == kEngineVersion;
  if (!engine_same && !allow_changed) {
    return refused_plan(
        run_id, "retry:engine-changed",
        fmt::format("run {} ran under engine {} and this is {}. A fix or a changed default can make "
                    "the same input produce a different answer, so its outputs are not reusable. "
                    "Pass --allow-changed to retry with reuse disabled.",
                    run_id, receipt.engineVersion, kEngineVersion));
  }
  const auto differing = differing_parameters(receipt.parameters, retry_params);
  if (!differing.empty() && !allow_changed) {
    return refused_plan(
        run_id, "retry:parameters-changed",
        fmt::format("run {} was given different parameters from the ones this retry would use "
                    "({}). Its recorded outputs were computed under the old values, so reusing "
                    "them would produce an answer that belongs to neither set. Pass "
                    "--allow-changed to retry with reuse disabled.",
                    run_id, join_with_commas(differing)));
  }
  // One difference of any kind turns reuse off for every node, not just for those it touches. It
  // can be false only with allow_changed, since each difference has already been refused
  // otherwise. A sink that ran before then still needs rerun_sinks as well, so the two flags are
  // separate consents.
  const bool reuse_permitted = pipeline_same && engine_same && differing.empty();

  RetryPlan plan;
  plan.runId = plan_id;
  plan.parentRunId = run_id;
  for (const auto& node : doc.nodes) plan.decisions.push_back(decide_retry(node, receipt, reuse_permitted));
  // Collected before pruning, which is sound because a sink to rewrite always starts the walk and
  // so is never skipped. First writes are left out, as they repeat nothing.
  for (const auto& d : plan.decisions)
    if (d.action == RetryAction::RewriteSink) plan.sinksToRewrite.push_back(d.nodeId);
  if (!plan.sinksToRewrite.empty() && !rerun_sinks) {
    return refused_plan(
        run_id, "retry:would-rewrite-sinks",
        fmt::format("this retry would write again to {}: {}. Nothing here can tell a write that is "
                    "safe to repeat from one that is not, so it will not be decided for you. "
                    "Re-run with --rerun-sinks once you know repeating those writes is safe.",
                    plan.sinksToRewrite.size(), join_with_commas(plan.sinksToRewrite)));
  }
  // Must run before the bindings are collected, or outputs nobody needs would be bound, and a node
  // about to be skipped could be named as the start.
  skip_unneeded(doc, plan.decisions);
  for (const auto& d : plan.decisions) {
    // at() finds its entry because Reuse is decided only after the same node id was found in the
    // receipt's outputs.
    if (d.action == RetryAction::Reuse) plan.bindings[d.nodeId] = receipt.outputs.at(d.nodeId).uri;
    // The first node in document order that will run, not necessarily the first to execute. It
    // stays unset when every node is reused or skipped.
    if (!plan.startsAt && (d.action == RetryAction::ReExecute || d.action == RetryAction::RewriteSink ||
                           d.action == RetryAction::FirstWrite))
      plan.startsAt = RetryStartsAt{d.nodeId, d.text};
  }
  return plan;
}

// `decisions` and `sinksToRewrite` are written even when empty, as in a refused plan, while
// `refusal`, `bindings` and `startsAt` appear only when there is something to say.
std::string retry_plan_json_text(const RetryPlan& plan) {
  nlohmann::ordered_json j;
  j["runId"] = plan.runId;
  j["parentRunId"] = plan.parentRunId;
  if (plan.refusal) {
    nlohmann::ordered_json r;
    r["code"] = plan.refusal->code;
    r["message"] = plan.refusal->message;
    j["refusal"] = std::move(r);
  }
  j["decisions"] = nlohmann::ordered_json::array();
  for (const auto& d : plan.decisions) {
    nlohmann::ordered_json o;
    o["nodeId"] = d.nodeId;
    o["action"] = std::string(retry_action_name(d.action));
    // The key tells readers how to take the text: proof of a verified file for a reused node, an
    // explanation for any other action.
    o[d.action == RetryAction::Reuse ? "evidence" : "reason"] = d.text;
    j["decisions"].push_back(std::move(o));
  }
  j["sinksToRewrite"] = plan.sinksToRewrite;
  if (!plan.bindings.empty()) {
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    for (const auto& [id, uri] : plan.bindings) b[id] = uri;
    j["bindings"] = std::move(b);
  }
  if (plan.startsAt) {
    nlohmann::ordered_json s;
    s["nodeId"] = plan.startsAt->nodeId;
    s["reason"] = plan.startsAt->reason;
    j["startsAt"] = std::move(s);
  }
  // The replace handler puts U+FFFD where a string holds invalid UTF-8, which paths or system
  // error texts may contain; the default handler would throw.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Each word is padded to six characters so that the node ids line up; a new word must keep that
// width.
std::string_view retry_action_word(RetryAction action) {
  switch (action) {
    case RetryAction::Reuse: return "reuse ";
    case RetryAction::ReExecute: return "run   ";
    case RetryAction::RewriteSink: return "WRITE ";
    case RetryAction::Skip: return "skip  ";
    case RetryAction::FirstWrite: return "write ";
  }
  return "run   ";
}

}  // namespace

std::string retry_plan_text(const RetryPlan& plan, const std::string& run_id,
                            const std::string& pipeline_path) {
  std::string out = "retry of : " + run_id + "\n" + "pipeline : " + pipeline_path + "\n";
  if (plan.refusal) {
    out += "refused  : " + plan.refusal->code + "\n";
    // Eleven spaces match the width of "refused  : ", which puts the message under the code.
    out += std::string(11, ' ') + plan.refusal->message + "\n";
    return out;
  }
  for (const auto& d : plan.decisions) {
    std::string id = d.nodeId;
    // "load" gets 20 spaces; an id of 24 characters or more is kept whole and pushes its text to
    // the right.
    if (id.size() < 24) id.append(24 - id.size(), ' ');
    out += "  " + std::string(retry_action_word(d.action)) + " " + id + " " + d.text + "\n";
  }
  if (plan.startsAt)
    out += "starts at: " + plan.startsAt->nodeId + " (" + plan.startsAt->reason + ")\n";
  // In an acyclic graph whose edges join listed nodes, no bindings also means no skipped nodes,
  // because the walk stops only at reused ones.
  if (plan.bindings.empty()) {
    out += "bindings : none - every node runs\n";
  } else {
    out += "bindings : " + std::to_string(plan.bindings.size()) +
           " verified output(s) read instead of re-derived\n";
  }
  return out;
}

// A refused plan has no decisions and gives an empty set, the same as a plan that skips nothing,
// so callers need to look at `refusal` first.
std::set<std::string> retry_skipped_nodes(const RetryPlan& plan) {
  std::set<std::string> out;
  for (const auto& d : plan.decisions)
    if (d.action == RetryAction::Skip) out.insert(d.nodeId);
  return out;
}

}  // namespace sorbel
