#include "engine/plan/plan_policy.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/plan/compile_helpers.h"
#include "engine/readers/http_options.h"
#include "engine/doc/node_props.h"

namespace sorbel {
namespace {

// A pattern ending in "*" covers every id that begins with the text before it; any other
// pattern covers only the equal id.
bool component_pattern_matches(std::string_view pattern, std::string_view component) {
  if (pattern.ends_with('*')) return component.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == component;
}

// Whether this node, as configured, would move its saved position on a run.
bool advances_saved_state(std::string_view component, const Json& props) {
  if (component == "src.kafka" || component == "src.redpanda")
    return prop_bool(props, "trackOffset", false);
  if (component == "src.spool") return prop_bool(props, "trackOffset", true);
  if (component == "src.changed") return prop_bool(props, "trackState", true);
  if (is_rest_api_source(component)) return prop_trimmed_text(props, "incrementalField").has_value();
  return true;
}

// The host of a URL-shaped text: the authority after "://", without user information and port.
// The authority also ends at "#": otherwise "https://a.example#@b.example" would be judged by
// b.example while a request goes to a.example.
std::optional<std::string> url_host(std::string_view text) {
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(scheme_end + 3);
  if (auto p = rest.find_first_of("/?#"); p != std::string_view::npos) rest = rest.substr(0, p);
  if (auto p = rest.rfind('@'); p != std::string_view::npos) rest = rest.substr(p + 1);
  if (auto p = rest.find(':'); p != std::string_view::npos) rest = rest.substr(0, p);
  return std::string(rest);
}

// Lexical normalisation for the path allow-list. A leading ".." of a relative path is kept
// rather than dropped: "../../out/x" climbs out of its starting folder and must not pass for
// "out/x".
std::string normalize_policy_path(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  bool absolute = s.starts_with('/');
  std::vector<std::string_view> kept;
  std::string_view rest = s;
  while (true) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (piece == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(piece);
      }
      // Above the root of an absolute path is still the root.
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out;
}

// The host a declared address reaches: a URL's, or the host of "host[:port]" ("[v6]:port"
// keeps its brackets off), lower-cased.
std::string reach_host(std::string_view address) {
  if (auto host = url_host(address)) return ascii_lower(*host);
  std::string_view rest = address;
  if (auto p = rest.rfind('@'); p != std::string_view::npos) rest = rest.substr(p + 1);
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    return ascii_lower(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (auto p = rest.find_first_of(":/"); p != std::string_view::npos) rest = rest.substr(0, p);
  return ascii_lower(rest);
}

void check_node(const PipelineNode& node, const std::string& component, const PlanStage* stage,
                const Policy& policy, std::vector<PolicyFinding>& findings) {
  const std::string& label = node.data.label;
  const Json& props = node_props(node);
  auto add = [&](std::string message) { findings.push_back({node.id, std::move(message)}); };

  for (const auto& pattern : policy.componentsDeny) {  // a std::set: ascending order
    if (component_pattern_matches(pattern, component)) {
      add(fmt::format("'{}' is a {}, which '{}' forbids here", label, component, pattern));
      break;
    }
  }

  // What the node's stage declares it contacts: every client, a database's as well as a web
  // request's, and an object store's endpoint rather than its bucket.
  if (policy.allowedDomains && stage != nullptr) {
    std::set<std::string> said;
    for (const HostReach& reach : stage->reach.hosts) {
      const std::string host = reach_host(trim_view(reach.address));
      if (host.empty() || domain_allowed(*policy.allowedDomains, host) || !said.insert(host).second) continue;
      add(fmt::format("'{}' reaches {}, which is not an allowed domain", label, host));
    }
  }

  if (component.starts_with("snk.")) {
    if (policy.allowedConnections) {
      auto connection = prop_trimmed_text(props, "connectionRef");
      if (connection && !policy.allowedConnections->contains(*connection)) {
        add(fmt::format("'{}' writes through connection '{}', which is not allowed here", label,
                        *connection));
      }
    }
    if (!policy.deniedSchemas.empty()) {
      for (std::string_view key : {"schemaName", "schema", "database"}) {
        auto schema = prop_trimmed_text(props, key);
        if (schema && policy.deniedSchemas.contains(*schema)) {
          add(fmt::format("'{}' writes to schema '{}', which is denied here", label, *schema));
        }
      }
    }
  }

  // Every write a stage declares, a sink's or another step's.
  if (stage != nullptr) {
    for (const ObjectReach& reach : stage->reach.objects) {
      if (reach.access == ReachAccess::Read) continue;
      const std::string& value = reach.url;
      const std::string scheme = ascii_lower(value.substr(0, 6));
      if (scheme.starts_with("s3://") || scheme.starts_with("s3a://")) {
        if (!policy.allowedS3Prefixes) continue;
        bool inside = std::any_of(policy.allowedS3Prefixes->begin(), policy.allowedS3Prefixes->end(),
                                  [&](const std::string& prefix) { return path_is_within(value, prefix); });
        if (!inside)
          add(fmt::format("'{}' writes to {}, which is outside every allowed object-storage prefix", label, value));
      } else if (policy.allowedPaths) {
        add(fmt::format("'{}' writes to {}, which is outside every allowed path", label, value));
      }
    }
    if (policy.allowedPaths) {
      for (const LocalReach& reach : stage->reach.local) {
        if (reach.access == ReachAccess::Read) continue;
        std::string normal = normalize_policy_path(reach.path);
        bool inside = std::any_of(policy.allowedPaths->begin(), policy.allowedPaths->end(),
                                  [&](const std::string& entry) {
                                    return path_is_within(normal, normalize_policy_path(entry));
                                  });
        if (!inside) add(fmt::format("'{}' writes to {}, which is outside every allowed path", label, reach.path));
      }
    }
  }

  if (!policy.allowMutation && keeps_saved_state(component) && advances_saved_state(component, props)) {
    add(fmt::format("'{}' advances saved state, and state mutation is not permitted here", label));
  }
}

std::string join_lines(const std::vector<PolicyFinding>& findings) {
  std::string out;
  for (const auto& f : findings) {
    if (!out.empty()) out += '\n';
    out += "  - ";
    out += f.message;
  }
  return out;
}

}  // namespace

std::vector<PolicyFinding> plan_policy_findings(const PipelineDoc& doc, const Policy& policy,
                                                const std::vector<PlanStage>& stages) {
  std::vector<PolicyFinding> findings;
  if (policy.sources.empty()) return findings;
  for (const auto& node : doc.nodes) {
    if (node.data.disabled.value_or(false) || !node.data.componentId) continue;
    const PlanStage* stage = nullptr;
    for (const PlanStage& s : stages)
      if (s.node_id == node.id) stage = &s;
    check_node(node, *node.data.componentId, stage, policy, findings);
  }
  return findings;
}

Result<std::optional<std::string>> judge_plan_policy(const PipelineDoc& doc, const Policy& policy,
                                                     const std::vector<PlanStage>& stages) {
  auto findings = plan_policy_findings(doc, policy, stages);
  if (findings.empty()) return std::optional<std::string>();
  std::string list = join_lines(findings);
  std::string sources = fmt::format("{}", fmt::join(policy.sources, ", "));
  if (policy_reports_only(policy)) {
    return std::optional<std::string>(
        fmt::format("sorbel: policy findings (mode: report, from {}):\n{}\n", sources, list));
  }
  return config_error(fmt::format(
      "policy: this pipeline is not permitted in this environment (policy from {}):\n{}", sources,
      list));
}

Result<void> check_plan_policy(const PipelineDoc& doc, const std::vector<PlanStage>& stages) {
  TRY_ASSIGN(Policy policy, load_policy(policy_workspace_from_env()));
  TRY_ASSIGN(std::optional<std::string> report, judge_plan_policy(doc, policy, stages));
  if (report) {
    std::fputs(report->c_str(), stderr);
    std::fflush(stderr);
  }
  return {};
}

}  // namespace sorbel
