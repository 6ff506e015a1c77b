// `sorbel-runner baseline`: see and re-base what qa.baseline nodes treat as normal.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "engine/base/text.h"
#include "engine/governance/baseline_changes.h"
#include "engine/governance/baseline_forms.h"
#include "runner/commands.h"
#include "runner/run_args.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBaselineUsage =
    "sorbel-runner baseline <list|inspect|accept|clear> [flags]\n\nSee and re-base what qa.baseline treats as "
    "normal.\n\n  list                       every node with a baseline\n  inspect                    the "
    "accepted median against the last run\n  accept                     make the last measured profile the new "
    "normal\n  clear                      forget the accepted history\n\n  --workspace DIR   the workspace "
    "(default: .)\n  --pipeline NAME   which pipeline           (inspect / accept / clear)\n  --node ID         "
    "which qa.baseline node   (inspect / accept / clear)\n  --history N       how many profiles to keep on accept "
    "(default: 10)\n  --json            machine-readable output\n\n`accept` promotes what the LAST RUN measured; it "
    "does not invent a number, so a\nnode no run has measured yet has nothing to accept. Run the pipeline, look "
    "at\n`inspect`, then accept. Both accept and clear are recorded in the audit log with\nthe value they "
    "replaced.\n";

struct BaselineOptions {
  std::string verb;
  fs::path workspace = ".";
  std::optional<std::string> pipeline, node;
  std::uint64_t history = 10;
  bool json = false;
};

int baseline_refusal(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner baseline: %s\n", text.c_str());
  return 2;
}

void baseline_print(const std::string& text) { std::fputs(text.c_str(), stdout); }

}  // namespace

int run_baseline_command(const Args& args) {
  std::span<const std::string> rest(args);
  rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
  bool help = rest.empty();
  for (const std::string& a : rest) help = help || a == "--help" || a == "-h";
  if (help) {
    std::printf("%s\n", kBaselineUsage);
    return 0;
  }
  BaselineOptions o;
  bool have_verb = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--workspace" || a == "--pipeline" || a == "--node" || a == "--history") {
      auto value = next_flag_value(rest, i);
      if (!value) return baseline_refusal(value.error());
      if (a == "--workspace") o.workspace = *value;
      else if (a == "--pipeline") o.pipeline = *value;
      else if (a == "--node") o.node = *value;
      else if (auto n = parse_unsigned_decimal(*value)) o.history = *n;
      else return baseline_refusal("--history wants a number, got " + *value);
    } else if (a == "--json") {
      o.json = true;
    } else if (a.starts_with("-")) {
      return baseline_refusal("unknown flag " + a);
    } else if (have_verb) {
      return baseline_refusal("unexpected argument " + a);
    } else {
      o.verb = a;
      have_verb = true;
    }
  }
  if (o.verb == "list") {
    const auto found = list_baselines(o.workspace);
    baseline_print(o.json ? baseline_list_json(found) : baseline_list_text(o.workspace, found));
    return 0;
  }
  if (o.verb != "inspect" && o.verb != "accept" && o.verb != "clear")
    return baseline_refusal(fmt::format("unknown baseline verb {} - expected list, inspect, accept or clear",
                                        debug_quoted(o.verb)));
  if (!o.pipeline || !o.node)
    return baseline_refusal("this needs --pipeline and --node. `baseline list` shows what is available.");
  if (o.verb == "inspect") {
    const BaselineReport report = baseline_report(o.workspace, *o.pipeline, *o.node);
    baseline_print(o.json ? baseline_report_json(report) : baseline_report_text(report));
    return 0;
  }
  if (o.verb == "accept") {
    auto accepted = accept_baseline(o.workspace, *o.pipeline, *o.node, o.history);
    if (!accepted) return baseline_refusal(accepted.error().display());
    baseline_print(o.json ? baseline_report_json(*accepted) : baseline_accepted_text(*accepted));
    return 0;
  }
  auto dropped = clear_baseline(o.workspace, *o.pipeline, *o.node);
  if (!dropped) return baseline_refusal(dropped.error().display());
  baseline_print(o.json ? baseline_cleared_json(*dropped) : baseline_cleared_text(*o.pipeline, *o.node, *dropped));
  return 0;
}

}  // namespace sorbel
