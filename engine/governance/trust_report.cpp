/*
 * Gathers findings from a trial compile, the graph checks, a search for ungoverned personal data
 * and an optional drift check, and turns them into a score and a JSON report. All the checks
 * append to one vector, whose order becomes the order in the report and whose deductions are
 * summed once at the end. The raw document feeds the graph and personal data checks, so these run
 * even when parsing fails, while the drift check needs the parsed nodes. Problems in the document
 * become findings, not errors to the caller.
 */
#include "engine/governance/trust_report.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/doc_reader.h"
#include "engine/doc/node_props.h"
#include "engine/exec/engine_context.h"
#include "engine/governance/change_review.h"
#include "engine/governance/pii_columns.h"
#include "engine/governance/schema_drift.h"
#include "engine/governance/structural_findings.h"

namespace sorbel {

namespace {

struct TrustFinding {
  std::string code;
  std::string severity;
  std::uint64_t deduction = 0;
  std::string message;
};

// The severity alone sets the deduction: 15 for an error, 8 for anything else. The comparison goes
// through string_view because comparing two `const char*` would compare addresses, not text.
TrustFinding graph_finding(const char* code, const char* severity, std::string message) {
  const std::uint64_t deduction = std::string_view(severity) == "error" ? 15 : 8;
  return {code, severity, deduction, std::move(message)};
}

// ["a", "b\"c"]: each item quoted, a quote or backslash inside escaped with a backslash.
std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::string trust_component_of(const Json& node) { return json_str_at(node, "data", "componentId"); }

const Json* trust_properties_of(const Json& node) {
  const Json* data = find_prop(node, "data");
  return data ? find_prop(*data, "properties") : nullptr;
}

void graph_findings(const Json& doc, std::vector<TrustFinding>& out) {
  for (const StructuralRisk& risk : structural_findings(doc))
    out.push_back(graph_finding(risk_code_name(risk.code), risk_severity_name(risk.severity),
                                risk.message));
}

// Adds at most one finding, however many columns match. Governance is judged for the whole
// document: one qa.mask node or one non-empty "pii" contract on any node is enough to drop the
// finding, as is the lack of a sink.
void pii_finding(const Json& doc, std::vector<TrustFinding>& out) {
  const Json* nodes = find_prop(doc, "nodes");
  if (!nodes || !nodes->is_array()) return;
  std::vector<std::string> collected;
  // The set only filters out repeats; `collected` keeps the order in which the columns were first
  // met, which is the order the message shows.
  std::set<std::string> seen;
  bool has_sink = false;
  bool governed = false;
  for (const Json& node : *nodes) {
    const std::string cid = trust_component_of(node);
    if (cid.starts_with("snk.")) has_sink = true;
    if (cid.starts_with("qa.mask")) governed = true;
    if (const Json* props = trust_properties_of(node)) {
      const Json* contracts = find_prop(*props, "contracts");
      const Json* pii = contracts ? find_prop(*contracts, "pii") : nullptr;
      if (pii && pii->is_array() && !pii->empty()) governed = true;
    }
    for (std::string& column : declared_columns(node))
      if (pii_category(column) && seen.insert(column).second) collected.push_back(std::move(column));
  }
  if (collected.empty() || !has_sink || governed) return;
  out.push_back({"ungoverned_pii", "warning", 10,
                 fmt::format("column(s) {} look like PII but no contract tag or qa.mask governs "
                             "them; run suggest_contracts",
                             quoted_name_list(collected))});
}

// Gives 0 unless the value is stored as an unsigned number. nlohmann keeps a count assigned from a
// signed C++ integer under another type, which would read as 0 here, so a producer of such counts
// has to use unsigned integers.
std::uint64_t trust_count_at(const Json& report, std::string_view key1, std::string_view key2) {
  const Json* a = find_prop(report, key1);
  const Json* b = a ? find_prop(*a, key2) : nullptr;
  return b && b->is_number_unsigned() ? b->get<std::uint64_t>() : 0;
}

// Takes the score before it is raised to 0, so negative values arrive here and fall through to
// 'F'.
char trust_grade_of(std::int64_t raw) {
  if (raw >= 90) return 'A';
  if (raw >= 80) return 'B';
  if (raw >= 70) return 'C';
  if (raw >= 60) return 'D';
  return 'F';
}

}  // namespace

std::string json_str_at(const Json& value, std::string_view key1, std::string_view key2) {
  const Json* a = find_prop(value, key1);
  const Json* b = a ? find_prop(*a, key2) : nullptr;
  return b && b->is_string() ? b->get<std::string>() : std::string();
}

// Accepts null so that callers can pass on the result of a properties lookup without testing it
// first.
bool json_has_text(const Json* object, std::string_view key) {
  if (!object) return false;
  const Json* v = find_prop(*object, key);
  return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

bool has_edge_into(const Json& edges, std::string_view node_id) {
  if (!edges.is_array()) return false;
  for (const Json& e : edges) {
    const Json* t = find_prop(e, "target");
    if (t && t->is_string() && t->get_ref<const std::string&>() == node_id) return true;
  }
  return false;
}

Json build_trust_report_with(const Json& document, const TrustDriftCheck* drift) {
  std::vector<TrustFinding> findings;

  // The compile test reads a copy of the document; what it compiled is discarded.
  auto parsed = pipeline_doc_from_value(document);
  // Holds the text of whichever step failed first. The compile check runs only on a document that
  // parsed, so there is one does_not_compile finding at most.
  std::optional<std::string> compile_error;
  if (!parsed)
    compile_error = "invalid pipeline: " + parsed.error();
  else
    compile_error = check_version_compiles(document);
  const bool compiles = !compile_error.has_value();
  if (!compiles)
    findings.push_back({"does_not_compile", "error", 60,
                        fmt::format("pipeline does not compile: {}", *compile_error)});

  graph_findings(document, findings);
  pii_finding(document, findings);

  // Stays null, and is reported as null, when the drift check does not run.
  Json drift_report = nullptr;
  // `*drift` tests that the std::function holds a target, since calling an empty one throws. The
  // condition is `parsed`, not `compiles`: a document that reads as a pipeline but fails to
  // compile still gets its sources checked.
  if (drift && *drift && parsed) {
    drift_report = (*drift)(parsed->nodes);
    const std::uint64_t breaking = trust_count_at(drift_report, "summary", "breakingSources");
    if (breaking > 0) {
      // The deduction comes from the summary's count and the names from the "sources" list, which
      // are read separately. Two breaking sources cost 24; five cost 36, as the count is cut to 3.
      std::vector<std::string> ids;
      if (const Json* sources = find_prop(drift_report, "sources"); sources && sources->is_array())
        for (const Json& s : *sources) {
          const Json* b = find_prop(s, "breaking");
          const Json* id = find_prop(s, "nodeId");
          if (b && b->is_boolean() && b->get<bool>() && id && id->is_string())
            ids.push_back(id->get<std::string>());
        }
      findings.push_back(
          {"schema_drift", "error", 12 * std::min<std::uint64_t>(breaking, 3),
           fmt::format("source(s) {} drifted from their declared schema (missing columns or type "
                       "changes); run schema_drift for details",
                       quoted_name_list(ids))});
    }
  }

  std::uint64_t total = 0;
  for (const auto& f : findings) total += f.deduction;
  // The sum is capped before the signed conversion, which keeps the subtraction in range. An error
  // of 15 and a warning of 8 give 100 - 23 = 77, grade C; a sum of 130 gives -30, which becomes
  // score 0 below.
  const std::int64_t raw = 100 - static_cast<std::int64_t>(std::min<std::uint64_t>(total, 1000));
  std::uint64_t score = raw < 0 ? 0 : static_cast<std::uint64_t>(raw);
  char grade = trust_grade_of(raw);
  // The 60 deducted for not compiling would alone leave 40, a score this cap lowers to 20. With
  // further findings the score may already be lower, say 10, and is then kept.
  if (!compiles) {
    score = std::min<std::uint64_t>(score, 20);
    grade = 'F';
  }

  Json report = Json::object();
  report["ok"] = true;
  report["score"] = score;
  report["grade"] = std::string(1, grade);
  report["compiles"] = compiles;
  Json list = Json::array();
  // Moves the texts out of the findings but leaves the vector's length alone, which the summary
  // below still reads.
  for (auto& f : findings) {
    Json e = Json::object();
    e["code"] = std::move(f.code);
    e["severity"] = std::move(f.severity);
    e["deduction"] = f.deduction;
    e["message"] = std::move(f.message);
    list.push_back(std::move(e));
  }
  report["findings"] = std::move(list);
  report["drift"] = std::move(drift_report);
  report["summary"] = fmt::format("{}/100 ({}) from {} finding(s)", score, grade, findings.size());
  return report;
}

// The lambda holds the bare `ctx` pointer and is itself a local passed by address. Both are enough
// because build_trust_report_with calls the check before it returns and keeps no copy.
Json build_trust_report(const Json& document, const EngineContext* ctx) {
  if (!ctx) return build_trust_report_with(document, nullptr);
  TrustDriftCheck check = [ctx](const std::vector<PipelineNode>& nodes) {
    return detect_schema_drift(*ctx, nodes);
  };
  return build_trust_report_with(document, &check);
}

}  // namespace sorbel
