#pragma once
// Which pipelines a change affects, and why: given the pipelines of two states of a workspace
// (a base revision and a head revision or the working tree), the head's asset touches and the
// workspace-wide settings that changed, the selection of pipelines to validate or run again,
// the pipelines the change deleted, what cannot be decided statically, and an order in which
// the selected pipelines can run. Pure computation: nothing here touches git, files or DuckDB.
//
// Pipeline names are the files' stems, compared as exact, case-sensitive text; "name order" is
// byte order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/lineage/workspace_scan.h"

namespace sorbel {

// The pipelines of one side, as the workspace scan or the revision reader hands them out.
using NamedPipelineDocs = std::vector<NamedPipelineDoc>;

enum class ReasonKind { Added, Changed, Downstream, Child, Shared, Uncertain };

// Why a pipeline is selected. Which fields mean something depends on the kind:
// Downstream: `path` (origin pipeline, asset, pipeline, asset, ..., this pipeline);
// Child: `path` (origin, ..., this pipeline) and `node` (the referencing node of this one);
// Shared: `input` (the changed file) and `key` (the changed key it mentions, or none);
// Uncertain: `node` and `why`.
struct Reason {
  ReasonKind kind = ReasonKind::Added;
  std::vector<std::string> path;
  std::string node;
  std::string input;
  std::optional<std::string> key;
  std::string why;
  bool operator==(const Reason&) const = default;
};

struct Selected {
  std::string pipeline;
  std::vector<Reason> reasons;  // in the order they were found
  bool uncertain = false;       // one of the reasons is Uncertain
  bool operator==(const Selected&) const = default;
};

// A reference that cannot be decided statically: `node` is "{id} ({component})".
struct Uncertainty {
  std::string pipeline;
  std::string node;
  std::string why;
  bool operator==(const Uncertainty&) const = default;
};

struct Selection {
  std::uint32_t schemaVersion = 1;
  std::string base;  // left empty here; the caller fills in the revisions
  std::string head;
  std::vector<Selected> selected;  // name order
  std::vector<std::string> removed;  // base order
  std::vector<std::string> order;    // a valid run order of the selected pipelines
  std::vector<std::string> cycles;   // selected, but depending on each other; name order
  std::vector<Uncertainty> uncertain;
  bool operator==(const Selection&) const = default;
};

// A workspace-wide input that changed: `plans.json` or `sorbel.json` (no keys: every pipeline
// depends on it), or a context file with the variable keys whose values changed.
struct WorkspaceInputChange {
  std::string path;
  std::vector<std::string> keys;  // byte order, no repeats
  bool operator==(const WorkspaceInputChange&) const = default;
};

// The "kind" word of a reason: "added", "changed", "downstream", "child", "shared",
// "uncertain".
const char* reason_kind_name(ReasonKind kind);

// The selection for a change. `head_touches` holds the asset touches and unresolved nodes of
// the head pipelines (node_asset_touches); the base's are derived here the same way. Never
// fails.
Selection compute_affected_set(const NamedPipelineDocs& base, const NamedPipelineDocs& head,
                               const Catalog& head_touches,
                               const std::vector<WorkspaceInputChange>& changes,
                               bool include_uncertain);

// A copy of the document with the member `position` removed from every object of its `nodes`
// array: moving a node in the editor is no change.
Json comparable_pipeline(const Json& document);

// Equal as JSON values: object members compared without regard to their order, arrays in
// order, numbers by value.
bool json_equal_unordered(const Json& a, const Json& b);

// True when `word` occurs in `text` with neither the byte before it nor the byte after it an
// ASCII letter, an ASCII digit or "_". Every occurrence is tried; an empty word never occurs.
bool contains_whole_word(std::string_view text, std::string_view word);

// True when some text inside the value (member values and array elements, at any depth;
// member names are not searched) contains the word as a whole word.
bool json_mentions_word(const Json& value, std::string_view word);

}  // namespace sorbel
