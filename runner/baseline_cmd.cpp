// `sorbel-runner baseline`: see and re-base what qa.baseline nodes treat as normal.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/file_text.h"
#include "engine/base/json_file.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/context/state_mutation_gate.h"
#include "engine/records/audit_log.h"
#include "engine/governance/data_baselines.h"
#include "runner/commands.h"
#include "runner/run_args.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

// Parses one command line, runs the chosen verb and returns 0 for finished work or help, or 2 for
// a refusal written to stderr. Accepting and clearing first ask check_state_mutation_policy, then
// load the old history, change the profiles file, and call record_audit_entry last, so a failed
// change leaves no audit entry. Listing and inspecting skip that gate. The options struct is
// filled by the parser and only read afterwards; what lasts between runs is the files in the
// workspace.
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

// Defaults apply when a flag is absent. pipeline and node stay empty until given, because list
// runs without them while the other verbs refuse to.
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

// Failures of accept and clear are Config errors, shown with their kind.
int config_refusal(const std::string& text) { return baseline_refusal("config: " + text); }


// The shortest decimal that reads back to the same number, never in exponent form.
std::string plain_decimal(double v) {
  // Tries ever more decimals until the text parses back to exactly v. For 2.75 the tries are "3",
  // "2.8" and then "2.75", which matches; 1200 already matches with no decimals.
  for (int digits = 0; digits <= 17; ++digits) {
    std::string text = fmt::format("{:.{}f}", v, digits);
    if (std::strtod(text.c_str(), nullptr) == v) return text;
  }
  return fmt::format("{:.17f}", v);
}

// Violations and a pending profile change the text only. Nothing here feeds the exit status, so a
// script has to read the output to notice them.
void print_report(const BaselineReport& r, bool json) {
  if (json) {
    std::printf("%s\n", baseline_status_to_json_pretty(r).c_str());
    return;
  }
  std::string out = fmt::format("{}/{}: {} accepted profile(s), last run {}\n", r.pipeline, r.node, r.accepted,
                                r.observedStatus.value_or("never measured"));
  for (const std::string& v : r.violations) out += fmt::format("  ! {}\n", v);
  out += fmt::format("  {:28} {:>16} {:>16} {:>9}\n", "metric", "baseline", "last run", "change");
  // A dash marks a value the report does not have, which keeps a missing median apart from a real
  // 0.
  for (const auto& m : r.metrics) {
    out += fmt::format("  {:28} {:>16} {:>16} {:>8}\n", m.metric, m.baseline ? plain_decimal(*m.baseline) : "-",
                       m.observed ? plain_decimal(*m.observed) : "-",
                       m.changePct ? fmt::format("{:+.1f}%", *m.changePct) : "-");
  }
  if (r.pending)
    out += fmt::format(
        "\nThere is a measured profile that is not accepted.\nAccept it with: sorbel-runner baseline accept "
        "--pipeline {} --node {}\n",
        r.pipeline, r.node);
  std::fputs(out.c_str(), stdout);
}

// Walks two levels: each entry under state is taken as a pipeline name, and its baselines
// directory is searched for profile files. --pipeline and --node have no effect here.
int baseline_list(const BaselineOptions& o) {
  std::vector<BaselineStatus> found;
  std::error_code ec;
  // The error_code overloads keep a missing directory from throwing. Without a state directory ec
  // is set, the body never runs, and the result is an empty list with status 0.
  for (fs::directory_iterator it(o.workspace / "state", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pipeline = utf8_lossy(it->path().filename().string());
    // A separate error code, so an entry without a baselines directory just contributes nothing
    // and the status of the outer walk is left alone.
    std::error_code inner;
    for (fs::directory_iterator b(baselines_dir(o.workspace, pipeline), inner); !inner && b != end;
         b.increment(inner)) {
      const std::string name = utf8_lossy(b->path().filename().string());
      // Observation files also end in .json, so they need their own test. orders.json has 11
      // characters and gives the node name orders after dropping 5; orders.observed.json is
      // skipped.
      if (!name.ends_with(".json") || name.ends_with(".observed.json")) continue;
      found.push_back(baseline_node_status(o.workspace, pipeline, name.substr(0, name.size() - 5)));
    }
  }
  std::sort(found.begin(), found.end(), [](const BaselineStatus& a, const BaselineStatus& b) {
    return std::tie(a.pipeline, a.node) < std::tie(b.pipeline, b.node);
  });
  if (o.json) {
    Json list = Json::array();
    for (const BaselineStatus& s : found) {
      Json e = Json::object();
      e["pipeline"] = s.pipeline;
      e["node"] = s.node;
      e["accepted"] = s.accepted;
      // Absent values are written as null and not left out, so each element has the same six keys.
      e["observedAt"] = s.observedAt ? Json(*s.observedAt) : Json(nullptr);
      e["observedStatus"] = s.observedStatus ? Json(*s.observedStatus) : Json(nullptr);
      e["pending"] = s.pending;
      list.push_back(std::move(e));
    }
    Json doc = Json::object();
    doc["baselines"] = std::move(list);
    std::printf("%s\n", json_to_pretty(doc).c_str());
    return 0;
  }
  if (found.empty()) {
    std::printf("no baselines under %s\n", utf8_lossy(o.workspace.string()).c_str());
    return 0;
  }
  for (const BaselineStatus& s : found)
    std::fputs(fmt::format("  {:24} {:20} {:>3} accepted  last {:10} {}\n", s.pipeline, s.node, s.accepted,
                           s.observedStatus.value_or("-"), s.pending ? "(unaccepted profile waiting)" : "")
                   .c_str(),
               stdout);
  return 0;
}

int baseline_accept(const BaselineOptions& o, const std::string& pipeline, const std::string& node) {
  if (auto gate = check_state_mutation_policy(o.workspace); !gate) return config_refusal(gate.error().message());
  auto observed = read_json_file(baseline_observed_path(o.workspace, pipeline, node));
  if (!observed)
    return config_refusal(fmt::format(
        "baseline: {}/{} has no measured profile to accept. Run the pipeline first - accepting is promoting what a "
        "run saw, not inventing a number.",
        pipeline, node));
  // Guards the ["profile"] access below: on an object without that key, operator[] would insert a
  // null, and that null would join the accepted history.
  if (!observed->is_object() || !observed->contains("profile"))
    return config_refusal(fmt::format("baseline: {}/{} observation has no profile", pipeline, node));
  // Kept unchanged because the audit text, written after the file, sets the old summary against
  // the new one.
  const std::vector<Json> old_list = load_accepted_profiles(o.workspace, pipeline, node);
  std::vector<Json> new_list = old_list;
  new_list.push_back((*observed)["profile"]);
  // A history of 0 is raised to 1, because keeping nothing would throw away the profile just
  // accepted.
  const std::size_t keep = static_cast<std::size_t>(std::max<std::uint64_t>(o.history, 1));
  // New profiles go to the back, so the surplus is cut from the front, where the earlier ones are.
  // With 10 stored and a limit of 10, the push makes 11 and one is erased; a limit of 3 would
  // erase 8. The size test also keeps the end of the erased range inside the vector.
  if (new_list.size() > keep) new_list.erase(new_list.begin(), new_list.end() - static_cast<std::ptrdiff_t>(keep));

  const fs::path target = baseline_profiles_path(o.workspace, pipeline, node);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return config_refusal(fmt::format("baseline: {}: {}", utf8_lossy(target.parent_path().string()), ec.message()));
  Json doc = Json::object();
  doc["profiles"] = Json(new_list);
  // Through an exclusively created temporary file and a rename: a reader sees the old history
  // or the new one, and nothing planted beside it is ever opened.
  if (auto written = write_file_atomically(target, json_to_pretty(doc), true); !written)
    return config_refusal(fmt::format("baseline: write {}: {}", utf8_lossy(written.error().path.string()),
                                      written.error().code.message()));
  (void)record_audit_entry(o.workspace, "baseline.accept", fmt::format("{}/{}", pipeline, node),
                           fmt::format("was {} - now {}", baseline_profiles_summary(old_list),
                                       baseline_profiles_summary(new_list)));
  BaselineReport report = baseline_report(o.workspace, pipeline, node);
  if (o.json) {
    print_report(report, true);
  } else {
    std::printf("%s/%s: the last measured profile is now the baseline (%llu accepted).\n", pipeline.c_str(),
                node.c_str(), static_cast<unsigned long long>(report.accepted));
    std::printf("Recorded in the audit log with the value it replaced.\n");
  }
  return 0;
}

// Removes the accepted profiles only and does not touch the observation, so the last measured
// profile can still be accepted afterwards.
int baseline_clear(const BaselineOptions& o, const std::string& pipeline, const std::string& node) {
  if (auto gate = check_state_mutation_policy(o.workspace); !gate) return config_refusal(gate.error().message());
  const std::vector<Json> old_list = load_accepted_profiles(o.workspace, pipeline, node);
  const fs::path target = baseline_profiles_path(o.workspace, pipeline, node);
  std::error_code ec;
  // Removing a file that does not exist sets no error, so clearing a node without a profiles file
  // still succeeds.
  fs::remove(target, ec);
  if (ec) return config_refusal(fmt::format("baseline: {}: {}", utf8_lossy(target.string()), ec.message()));
  (void)record_audit_entry(o.workspace, "baseline.clear", fmt::format("{}/{}", pipeline, node),
                           fmt::format("cleared {}", baseline_profiles_summary(old_list)));
  if (o.json) {
    Json doc = Json::object();
    doc["dropped"] = old_list.size();
    std::printf("%s\n", json_to_pretty(doc).c_str());
  } else {
    std::printf(
        "%s/%s: %zu accepted profile(s) forgotten. The next run starts the history over and cannot fail against a "
        "baseline that no longer exists.\n",
        pipeline.c_str(), node.c_str(), old_list.size());
  }
  return 0;
}

}  // namespace

int run_baseline_command(const Args& args) {
  std::span<const std::string> rest(args);
  // Skips the first two arguments. The min matters when fewer were passed, because subspan with an
  // offset past the end is undefined behaviour.
  rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
  bool help = rest.empty();
  // Help is looked for in all arguments before parsing, so it wins even when other flags are wrong
  // or when it stands where a flag's value belongs.
  for (const std::string& a : rest) help = help || a == "--help" || a == "-h";
  if (help) {
    std::printf("%s\n", kBaselineUsage);
    return 0;
  }
  BaselineOptions o;
  // Kept apart from o.verb because an empty string is a possible argument: it counts as the verb,
  // and a second positional is then refused.
  bool have_verb = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--workspace" || a == "--pipeline" || a == "--node" || a == "--history") {
      // a stays bound to the flag's own element, so the comparisons below work wherever i points
      // after this call. A repeated flag overwrites the earlier value.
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
  // Dispatched before the pipeline and node check, since list is how a user finds those names.
  if (o.verb == "list") return baseline_list(o);
  if (o.verb != "inspect" && o.verb != "accept" && o.verb != "clear")
    return baseline_refusal(fmt::format("unknown baseline verb {} - expected list, inspect, accept or clear",
                                        debug_quoted(o.verb)));
  if (!o.pipeline || !o.node)
    return baseline_refusal("this needs --pipeline and --node. `baseline list` shows what is available.");
  if (o.verb == "inspect") {
    print_report(baseline_report(o.workspace, *o.pipeline, *o.node), o.json);
    return 0;
  }
  if (o.verb == "accept") return baseline_accept(o, *o.pipeline, *o.node);
  return baseline_clear(o, *o.pipeline, *o.node);
}

}  // namespace sorbel
