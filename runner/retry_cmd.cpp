// `sorbel-runner retry <run_id>`: runs a recorded run that did not succeed again, reading the
// verified outputs it left instead of deriving them again where its plan allows.

#include <chrono>
#include <cstdio>
#include <string>

#include "engine/base/file_text.h"
#include "engine/doc/doc_reader.h"
#include "engine/maintenance/interrupted_runs.h"
#include "engine/records/retry_plan.h"
#include "engine/records/run_receipts.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

// Rebuilds a run from its receipt: the receipt names the pipeline file and the parameters,
// plan_retry decides per node what to do, and run_pipeline_command carries that out. The plan is
// printed before anything executes, and a refused plan or a dry run stops there. The order
// matters, since interrupted runs are reconciled before the receipt is loaded, and the plan needs
// both the receipt and the parsed pipeline. Exit code 0 is success, 1 a retry that ran without
// succeeding, and 2 a retry that could not be started or carried through.
constexpr const char* kRetryUsage =
    "usage: sorbel-runner retry <run_id> [--workspace DIR] [--dry-run] [--allow-changed] "
    "[--rerun-sinks] [--json]\n";

// A pipeline document larger than this is not read: the same bound the receipt reader keeps.
constexpr std::size_t kMaxRetryPipelineBytes = kMaxReceiptFileBytes;

// The run id is optional here so that a missing one is told apart after parsing and reported with
// its own message.
struct RetryArgs {
  std::optional<std::string> run_id;
  std::optional<std::string> workspace;
  bool dry_run = false;
  bool allow_changed = false;
  bool rerun_sinks = false;
  bool json = false;
};

int retry_error(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner retry: %s\n", text.c_str());
  return 2;
}

// Each word is padded to six characters so that the node ids after it line up. The switch has no
// default, which lets a compiler warn when a new action is added; a value outside the enumerators
// reads as run.
std::string_view action_word(RetryAction action) {
  switch (action) {
    case RetryAction::Reuse: return "reuse ";
    case RetryAction::ReExecute: return "run   ";
    case RetryAction::RewriteSink: return "WRITE ";
    case RetryAction::Skip: return "skip  ";
  }
  return "run   ";
}

std::string plan_text(const RetryPlan& plan, const std::string& run_id,
                      const std::string& pipeline_path) {
  std::string out = "retry of : " + run_id + "\n" + "pipeline : " + pipeline_path + "\n";
  // A refused plan shows its code and message and none of the decisions. The 11 spaces equal the
  // width of the label on the line above, so the message sits under the code.
  if (plan.refusal) {
    out += "refused  : " + plan.refusal->code + "\n";
    out += std::string(11, ' ') + plan.refusal->message + "\n";
    return out;
  }
  for (const auto& d : plan.decisions) {
    std::string id = d.nodeId;
    // Pads short ids to 24 characters and never cuts long ones: a 4-character id gets 20 spaces,
    // while a 30-character id pushes its text to the right.
    if (id.size() < 24) id.append(24 - id.size(), ' ');
    out += "  " + std::string(action_word(d.action)) + " " + id + " " + d.text + "\n";
  }
  if (plan.startsAt)
    out += "starts at: " + plan.startsAt->nodeId + " (" + plan.startsAt->reason + ")\n";
  if (plan.bindings.empty()) {
    out += "bindings : none - every node runs\n";
  } else {
    out += "bindings : " + std::to_string(plan.bindings.size()) +
           " verified output(s) read instead of re-derived\n";
  }
  return out;
}

// A clock set before 1970 would give a negative count, which would turn into a huge number when
// cast to unsigned; it becomes 0 instead.
std::uint64_t plan_clock_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

int run_retry_command(const Args& args) {
  RetryArgs a;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--workspace") {
      // As the last argument it unsets the folder again rather than failing.
      if (i + 1 < args.size()) {
        a.workspace = args[++i];
      } else {
        a.workspace.reset();
      }
    } else if (arg == "--dry-run") {
      a.dry_run = true;
    } else if (arg == "--allow-changed") {
      a.allow_changed = true;
    } else if (arg == "--rerun-sinks") {
      a.rerun_sinks = true;
    } else if (arg == "--json") {
      a.json = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kRetryUsage, stdout);
      return 0;
    } else if (!arg.starts_with("-") && !a.run_id) {
      // The first word without a dash is the run id. A second one falls through to the error
      // below, so two ids are refused rather than the last one winning.
      a.run_id = arg;
    } else {
      return retry_error("unknown argument " + arg);
    }
  }
  if (!a.run_id)
    return retry_error(
        "a run id is required. It is printed as `run id` by the run you want to retry.");
  const std::string& run_id = *a.run_id;
  const std::filesystem::path workspace = a.workspace.value_or(".");

  (void)reconcile_interrupted_runs(workspace);
  // The result has two layers: an error means the receipt could not be read, and an empty value
  // means there is none for this run. They get different messages below.
  auto loaded = load_run_receipt(workspace, run_id);
  if (!loaded)
    return retry_error("the receipt for " + run_id + " could not be read (" + loaded.error() + ").");
  if (!*loaded)
    return retry_error("no receipt for run " + run_id + " under " + workspace.string() +
                       ". Only a run started by `sorbel-runner --pipeline` writes one.");
  // Refers into loaded, which has to stay alive and unmoved until the end of the function.
  const RunReceipt& receipt = **loaded;

  // The pipeline is read from its recorded path as the file stands now; the receipt supplies the
  // path and the parameters, not the text used here.
  auto text = read_utf8_text_file(receipt.pipelinePath, kMaxRetryPipelineBytes);
  if (!text)
    return retry_error("cannot read the pipeline this run used (" + receipt.pipelinePath +
                       "): " + text.error().reason);
  auto doc = parse_pipeline_doc(strip_bom(*text));
  if (!doc)
    return retry_error("cannot read the pipeline this run used (" + receipt.pipelinePath +
                       "): " + doc.error());

  // The id is made from the clock, so at 1500 ms it would be retry-1500; two plans made within one
  // millisecond get the same id.
  const std::string plan_id = "retry-" + std::to_string(plan_clock_ms());
  RetryPlan plan = plan_retry(workspace, run_id, *doc, receipt.parameters, a.allow_changed,
                              a.rerun_sinks, plan_id);
  std::string shown = a.json ? retry_plan_json_text(plan) + "\n"
                             : plan_text(plan, run_id, receipt.pipelinePath);
  std::fputs(shown.c_str(), stdout);
  // Flushed so that the plan appears ahead of whatever the pipeline run prints.
  std::fflush(stdout);
  // Tested before the dry run, so a refused plan gives 2 with --dry-run as well.
  if (plan.refusal) return 2;
  if (a.dry_run) {
    std::fputs("dry run  : nothing was executed\n", stdout);
    return 0;
  }

  RunOptions o;
  o.pipeline = receipt.pipelinePath;
  o.workspace = workspace;
  o.name = receipt.pipelineName;
  o.parent_run_id = run_id;
  o.param_source = "retry of the original run";
  // The parameters are the recorded ones; the command line has no way to change them for a retry.
  o.params = receipt.parameters;
  o.bindings = plan.bindings;
  // Only Skip decisions go into skip_nodes. Reused outputs reach the run through the bindings
  // instead.
  for (const auto& d : plan.decisions)
    if (d.action == RetryAction::Skip) o.skip_nodes.insert(d.nodeId);
  auto outcome = run_pipeline_command(std::move(o));
  if (!outcome) return retry_error(outcome.error());
  // An error from the run has already returned 2, so the value tells success from failure.
  return *outcome ? 0 : 1;
}

}  // namespace sorbel
