/*
 * Builds a Diff from two runs by turning each compared value into text and keeping the pairs that
 * differ. compare_runs goes through the receipts first, then the history records when both are
 * there, and hands the pairs to DiffBuilder, which appends to the Diff it was given. explain runs
 * last, since it draws its sentences from the collected differences alone, matching them by area
 * and field name. Those names tie the two steps together: a field renamed in compare_runs must be
 * renamed in explain too.
 */
#include "engine/records/run_comparison.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace sorbel {

namespace {

constexpr std::string_view kAbsent = "-";

std::string shown(const std::optional<std::string>& v) { return v ? *v : std::string(kAbsent); }
std::string shown(const std::optional<std::uint64_t>& v) {
  return v ? std::to_string(*v) : std::string(kAbsent);
}
std::string shown(bool v) { return v ? "true" : "false"; }

// Holds a reference, so the Diff must outlive it. Equal pairs leave no trace, and the order of the
// compare calls is the order of the entries in differences.
class DiffBuilder {
 public:
  explicit DiffBuilder(Diff& diff) : diff_(diff) {}
  void compare(std::string_view area, std::string field, std::string a, std::string b) {
    if (a == b) return;
    diff_.differences.push_back({std::string(area), std::move(field), std::move(a), std::move(b)});
  }

 private:
  Diff& diff_;
};

// Without a history record the duration and rows stay unset, which keeps unknown apart from zero.
RunSide side_of(const RunReceipt& r, const std::optional<RunRecord>& h) {
  RunSide s{r.runId, r.at, r.status, r.trigger, std::nullopt, std::nullopt};
  if (h) {
    s.durationMs = h->duration_ms;
    s.rows = h->rows;
  }
  return s;
}

// The sorted union also visits names that only one map holds, so a parameter or node that was
// added or removed is compared too: {a, b} and {b, c} give a, b, c.
template <class Map>
std::set<std::string> key_union(const Map& a, const Map& b) {
  std::set<std::string> keys;
  for (const auto& [k, _] : a) keys.insert(k);
  for (const auto& [k, _] : b) keys.insert(k);
  return keys;
}

// The first touch with this id and direction decides. An empty result covers both a missing touch
// and a touch without a row count.
std::optional<std::uint64_t> touch_rows(const RunRecord& r, const std::string& id,
                                        const std::string& direction) {
  for (const auto& t : r.assets)
    if (t.id == id && t.direction == direction) return t.rows;
  return std::nullopt;
}

void explain(Diff& diff) {
  // Matches the whole name: a parameter called status is stored as parameter.status, so it is not
  // taken for the status of the run.
  auto differs = [&](std::string_view field) {
    return std::any_of(diff.differences.begin(), diff.differences.end(),
                       [&](const Difference& d) { return d.field == field; });
  };
  auto any = [&](auto&& pred) {
    return std::any_of(diff.differences.begin(), diff.differences.end(), pred);
  };
  auto in_area = [&](std::string_view area) {
    return any([&](const Difference& d) { return d.area == area; });
  };
  bool parameters = any([](const Difference& d) { return d.field.starts_with("parameter."); });
  auto& out = diff.explanations;
  bool ending = differs("status") || differs("state");
  if (ending)
    out.push_back("The two runs did not end the same way, so any difference below may be a "
                  "consequence of that rather than a cause of it.");
  if (differs("errorCategory"))
    out.push_back("They failed for different reasons, or only one of them failed.");
  if (differs("pipelineHash"))
    out.push_back("The pipeline document differs, so anything downstream of it may.");
  if (parameters)
    out.push_back("The parameters differ. Where a value shows as `***` it was declared secret and "
                  "the comparison is on the declaration, not the value; a `#` prefix is a digest "
                  "of a value nobody declared.");
  if (differs("engineVersion"))
    out.push_back("The engine version differs, so behaviour changes are not necessarily yours.");
  if (in_area("inputs")) out.push_back("An input asset returned a different number of rows.");
  // These conclusions work by exclusion, so they need the ending, pipeline hash, engine version
  // and parameters to match. An output difference goes before the remark on duration; with changed
  // inputs and no output difference, neither is added.
  if (!ending && !differs("pipelineHash") && !differs("engineVersion") && !parameters) {
    if (in_area("output")) {
      out.push_back("Identical code, engine and parameters, but the output differs - which points "
                    "at the sources rather than at Sorbel.");
    } else if (!in_area("inputs") && differs("durationMs")) {
      out.push_back("Nothing about the run differs except how long it took: the same work, slower "
                    "or faster.");
    }
  }
  // Prefix and suffix together pick node.load.rows, but neither the run's own rows nor
  // asset.orders.read.rows.
  if (any([](const Difference& d) {
        return d.field.starts_with("node.") && d.field.ends_with(".rows");
      }))
    out.push_back("A node produced a different number of rows, which is visible from the receipts "
                  "alone.");
  if (any([](const Difference& d) {
        return d.field.starts_with("node.") && d.field.ends_with(".outputCacheKey");
      }))
    out.push_back("A node's output-cache key differs, so it produced different content - a changed "
                  "key is a changed output even when the row count matches.");
  // Reached when nothing differs, but also when only fields without a sentence do, such as trigger
  // or pipelineName.
  if (out.empty()) out.push_back("No difference this build knows how to read.");
}

}  // namespace

Diff compare_runs(const RunReceipt& a, const std::optional<RunRecord>& ha, const RunReceipt& b,
                  const std::optional<RunRecord>& hb) {
  Diff diff;
  diff.schemaVersion = 1;
  diff.a = side_of(a, ha);
  diff.b = side_of(b, hb);
  DiffBuilder d(diff);
  d.compare("code", "pipelineHash", a.pipelineHash, b.pipelineHash);
  d.compare("code", "pipelineName", a.pipelineName, b.pipelineName);
  d.compare("runtime", "engineVersion", a.engineVersion, b.engineVersion);
  d.compare("invocation", "trigger", a.trigger, b.trigger);
  for (const auto& name : key_union(a.parameters, b.parameters)) {
    auto value = [&](const RunReceipt& r) {
      auto it = r.parameters.find(name);
      return it == r.parameters.end() ? std::string(kAbsent) : it->second;
    };
    d.compare("invocation", fmt::format("parameter.{}", name), value(a), value(b));
  }
  // Only when both are empty: if one run has parameters, each of them is compared with the absent
  // mark instead.
  if (a.parameters.empty() && b.parameters.empty())
    diff.notCompared.push_back(
        "parameters: neither run recorded any. Runs started before this existed, or through a "
        "surface that does not take parameters, carry none.");
  for (const auto& id : key_union(a.nodes, b.nodes)) {
    // Points into the receipt's own map; null means the run has no such node, and the lambdas
    // below then give the absent mark for each field.
    auto node = [&](const RunReceipt& r) -> const ReceiptNode* {
      auto it = r.nodes.find(id);
      return it == r.nodes.end() ? nullptr : &it->second;
    };
    const ReceiptNode* na = node(a);
    const ReceiptNode* nb = node(b);
    auto status = [](const ReceiptNode* n) { return n ? n->status : std::string(kAbsent); };
    auto rows = [](const ReceiptNode* n) { return n ? shown(n->rows) : std::string(kAbsent); };
    auto duration = [](const ReceiptNode* n) {
      return n ? shown(n->durationMs) : std::string(kAbsent);
    };
    auto key = [](const ReceiptNode* n) {
      return n ? shown(n->outputCacheKey) : std::string(kAbsent);
    };
    d.compare("execution", fmt::format("node.{}.status", id), status(na), status(nb));
    d.compare("execution", fmt::format("node.{}.rows", id), rows(na), rows(nb));
    d.compare("execution", fmt::format("node.{}.durationMs", id), duration(na), duration(nb));
    d.compare("output", fmt::format("node.{}.outputCacheKey", id), key(na), key(nb));
  }
  d.compare("execution", "status", a.status, b.status);
  d.compare("execution", "state", a.state, b.state);
  // One record is not enough: against a missing one, fields would look different merely for being
  // unknown. side_of has still filled in the duration and rows of a side that has its record.
  if (!ha || !hb) {
    diff.notCompared.push_back(
        "duration, total rows and assets: at least one run has no history record. The receipt "
        "alone does not carry them.");
  } else {
    d.compare("execution", "durationMs", std::to_string(ha->duration_ms),
              std::to_string(hb->duration_ms));
    d.compare("output", "rows", std::to_string(ha->rows), std::to_string(hb->rows));
    d.compare("execution", "errorCategory", shown(ha->category), shown(hb->category));
    d.compare("output", "incomplete", shown(ha->incomplete), shown(hb->incomplete));
    d.compare("output", "unchanged", shown(ha->unchanged), shown(hb->unchanged));
    // Pairs, because one pipeline may both read and write an asset; each direction is then
    // compared by itself.
    std::set<std::pair<std::string, std::string>> touches;
    for (const auto* h : {&*ha, &*hb})
      for (const auto& t : h->assets) touches.insert({t.id, t.direction});
    for (const auto& [id, direction] : touches) {
      // Any direction other than read lands in output. An asset orders that was read becomes
      // asset.orders.read.rows under inputs.
      d.compare(direction == "read" ? "inputs" : "output",
                fmt::format("asset.{}.{}.rows", id, direction), shown(touch_rows(*ha, id, direction)),
                shown(touch_rows(*hb, id, direction)));
    }
  }
  diff.notCompared.push_back("source content hashes and data-quality results: not recorded per run yet.");
  // Must follow the last compare call, as a difference added later would go unexplained.
  explain(diff);
  return diff;
}

}  // namespace sorbel
