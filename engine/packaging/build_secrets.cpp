/*
 * Gives each secret value of a build a name, writes placeholders over the values and lists the
 * result. All steps share one BuildSecrets. The pipeline goes first, since it fills `pairs` and
 * `value_to_name`, which rewrite_context_secrets consults to reuse a name or avoid a clash.
 * merge_context_secrets comes after the context files, and the two texts last, because they see
 * only what is in `pairs`.
 */
#include "engine/packaging/build_secrets.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "engine/context/credentials/bundle_secrets.h"

namespace sorbel {
namespace {

// The same name with the same value is no clash, so a repeated secret can share its name.
bool name_taken_by_other_value(const std::vector<SecretPair>& pairs, const std::string& name,
                               const std::string& value) {
  return std::any_of(pairs.begin(), pairs.end(),
                     [&](const SecretPair& p) { return p.name == name && p.value != value; });
}

// Doubled braces print as single ones: DB_PASSWORD gives "${ENV:DB_PASSWORD}".
std::string env_placeholder(std::string_view name) { return fmt::format("${{ENV:{}}}", name); }

// Where an artifact runs, a placeholder is filled from the process environment before the
// secrets: a secret named like a variable every process has (a value found under a key "path"
// is named PATH) would quietly take that variable's value instead of the secret's.
bool names_a_process_variable(std::string_view name) {
  static constexpr std::string_view kProcessVariables[] = {
      "PATH", "HOME", "USER", "LOGNAME", "SHELL", "PWD", "OLDPWD", "TMPDIR", "TMP", "TEMP", "TERM", "LANG",
      "LANGUAGE", "TZ", "HOSTNAME", "MAIL", "DISPLAY", "EDITOR", "IFS", "PS1", "SHLVL"};
  static constexpr std::string_view kProcessPrefixes[] = {"LC_", "LD_", "XDG_", "SORBEL_"};
  for (auto v : kProcessVariables)
    if (name == v) return true;
  for (auto p : kProcessPrefixes)
    if (name.starts_with(p)) return true;
  return false;
}

// A finding named HOME becomes HOME__SECRET, and one without a name becomes SECRET.
std::string secret_base_name(std::string name) {
  if (name.empty()) return "SECRET";
  if (names_a_process_variable(name)) name += "__SECRET";
  return name;
}

}  // namespace

void name_secret_findings(const std::vector<SecretFinding>& findings, BuildSecrets& secrets) {
  for (const auto& finding : findings) {
    // The first finding of a value settles its name; later ones, from whatever node, add nothing.
    if (secrets.value_to_name.contains(finding.value)) continue;
    const std::string base = secret_base_name(finding.name);
    std::string name = base;
    auto same_name = std::find_if(secrets.pairs.begin(), secrets.pairs.end(),
                                  [&](const SecretPair& p) { return p.name == name; });
    // Three values all proposed as PASSWORD, from a source whose env form is LOAD, become
    // PASSWORD, PASSWORD__LOAD and PASSWORD__LOAD__2.
    if (same_name != secrets.pairs.end() && same_name->value != finding.value) {
      const std::string source = env_var_name(finding.source);
      name = fmt::format("{}__{}", base, source);
      for (int n = 2; name_taken_by_other_value(secrets.pairs, name, finding.value); ++n) {
        name = fmt::format("{}__{}__{}", base, source, n);
      }
    }
    if (std::none_of(secrets.pairs.begin(), secrets.pairs.end(),
                     [&](const SecretPair& p) { return p.name == name && p.value == finding.value; })) {
      secrets.pairs.push_back({name, finding.value});
    }
    secrets.value_to_name.emplace(finding.value, name);
  }
}

void rewrite_pipeline_secrets(PipelineDoc& doc, const std::vector<std::string>& known_values,
                              BuildSecrets& secrets) {
  // All nodes are searched before any is changed, so a value recognised as secret in one node is
  // also replaced in the others, earlier ones included.
  std::vector<SecretFinding> findings;
  for (const auto& node : doc.nodes) {
    if (!node.data.properties) continue;
    collect_secret_findings(node.data.properties->get(), nullptr, node.id, known_values, findings);
  }
  name_secret_findings(findings, secrets);

  std::vector<std::pair<std::string, std::string>> substitutions;
  for (const auto& pair : secrets.pairs) substitutions.emplace_back(pair.value, pair.name);
  // If "abc" went before "abc123", the longer secret would become a placeholder followed by "123",
  // leaving part of it readable and its own name unused. Equal lengths keep their naming order.
  std::stable_sort(substitutions.begin(), substitutions.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

  for (auto& node : doc.nodes) {
    if (node.data.properties) substitute_placeholders_in_value(node.data.properties->get(), substitutions);
    // Sample rows are real data captured while designing; they never travel.
    node.data.sampleRows.reset();
  }
}

void rewrite_context_secrets(Json& context, BuildSecrets& secrets) {
  if (!context.is_object()) return;
  auto variables = context.find("variables");
  if (variables == context.end() || !variables->is_array()) return;
  for (auto& variable : *variables) {
    if (!variable.is_object()) continue;
    auto secret = variable.find("secret");
    if (secret == variable.end() || !secret->is_boolean() || !secret->get<bool>()) continue;
    auto value_it = variable.find("value");
    // A missing value counts as empty: the variable still gets a placeholder, but no pair is
    // recorded for it.
    std::string value = value_it != variable.end() && value_it->is_string()
                            ? value_it->get<std::string>()
                            : std::string();
    std::string name;
    // A value the pipeline already named keeps that name, whatever this variable's key is, so one
    // secret is not listed twice.
    if (auto named = secrets.value_to_name.find(value); named != secrets.value_to_name.end()) {
      name = named->second;
    } else {
      auto key = variable.find("key");
      name = env_var_name(key != variable.end() && key->is_string() ? key->get<std::string>() : "");
      if (names_a_process_variable(name)) name += "__SECRET";
      // Matched on the name before it was made unique: once DB_PASS has been recorded as
      // DB_PASS__2, a variable with the same key in another context file must still find it.
      auto recorded = std::find_if(secrets.context_pairs.begin(), secrets.context_pairs.end(),
                                   [&](const BuildSecrets::ContextSecret& p) { return p.key_name == name; });
      if (recorded != secrets.context_pairs.end()) {
        name = recorded->name;
      } else if (!value.empty()) {
        // A name the pipeline already gave another value is settled here, as the merge would
        // settle it, so that this file's placeholder resolves to its own value at run time.
        std::string unique = name;
        // If the pipeline holds DB_PASS with another value, this one becomes DB_PASS__2, or __3
        // when that is taken too.
        for (int n = 2; name_taken_by_other_value(secrets.pairs, unique, value); ++n) {
          unique = fmt::format("{}__{}", name, n);
        }
        secrets.context_pairs.push_back({{unique, value}, name});
        name = unique;
      }
    }
    variable["value"] = env_placeholder(name);
  }
}

// Each pair is appended before the next is looked at, so context secrets are checked against one
// another as well as against the pipeline's.
void merge_context_secrets(BuildSecrets& secrets) {
  for (const auto& pair : secrets.context_pairs) {
    if (std::any_of(secrets.pairs.begin(), secrets.pairs.end(), [&](const SecretPair& p) {
          return p.name == pair.name && p.value == pair.value;
        })) {
      continue;
    }
    std::string name = pair.name;
    for (int n = 2; name_taken_by_other_value(secrets.pairs, name, pair.value); ++n) {
      name = fmt::format("{}__{}", pair.name, n);
    }
    secrets.pairs.push_back({name, pair.value});
  }
}

std::string secret_names_text(const std::vector<SecretPair>& pairs) {
  std::vector<std::string> names;
  for (const auto& pair : pairs) names.push_back(pair.name);
  std::sort(names.begin(), names.end());
  // std::unique removes only neighbouring repeats, which is why the names are sorted first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const auto& name : names) out += name + "=\n";
  return out;
}

std::string secret_values_text(const std::vector<SecretPair>& pairs) {
  // Sorted as a copy, so `pairs` stays in naming order. Pairs that share a name are all written,
  // in that order.
  std::vector<SecretPair> sorted = pairs;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SecretPair& a, const SecretPair& b) { return a.name < b.name; });
  std::string out;
  for (const auto& pair : sorted) out += pair.name + "=" + pair.value + "\n";
  return out;
}

}  // namespace sorbel
