#pragma once
// Checks each node property's value against its catalog field: a select's value against the
// values it offers, a value's JSON type against its kind, the keys inside structured values
// (aggregations, casts, sort keys, renames, filter predicates) against the
// keys their builder reads, and that every required field is set. A misspelt value does not
// fail a node by itself: it silently changes what the node does (an unknown onFail word turns
// a check into a filter, an unknown join type runs as an inner join), so a run refuses it
// before its first stage, as `validate` does.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/doc/catalog_fields.h"
#include "engine/exec/properties/lint.h"

namespace sorbel {

struct PipelineNode;

// The fields of a component in manifest order: the embedded catalog's (find_catalog_entry), or,
// for a component a builder compiles without a catalog entry (xf.pyexpr), those described here
// from what its builder reads. Null for any other id. Shared read-only by all threads for the
// life of the process.
const std::vector<CatalogField>* component_fields(std::string_view component_id);

// Whether `key` is a write-mode property of a sink (sink_write_modes.h), which the value check
// refuses for a mode the sink does not do, rather than the lint calling it unread where the
// catalog does not list it (snk.delta's mode).
bool sink_write_mode_key(std::string_view component_id, std::string_view key);

// The fields of the components that have no catalog entry but are compiled by a builder, keyed
// by component id. Their keys also enter the property lint's index.
const std::map<std::string, std::vector<CatalogField>>& builder_described_components();

// Values a builder reads for a select field besides the field's options (older or SQL-style
// spellings), in a fixed order; empty for most fields (select_aliases).
std::vector<std::string> accepted_aliases(std::string_view component, std::string_view key);

// True when the builder of this select field reads more than the exact option: its letter
// case ignored, and for some fields blanks trimmed or "_" read as "-" (select_spelling,
// engine/doc/select_spellings.h, says which).
bool select_folds_case(std::string_view component, std::string_view key);

// The keys an item of a structured value may hold (aggregations: column, function, alias and
// their older names; casts; sort keys; renames; filter predicates). Empty when
// the field holds no structured items.
std::vector<std::string> structured_item_keys(std::string_view component, const CatalogField& field);

// What every value of a field kind must be, as the check says it ("true or false", "a whole
// number", ...); empty for kinds whose values are not checked.
std::string_view field_kind_expectation(FieldKind kind);

// Findings with code "invalid_property_value" (a value outside a select's options, of the wrong
// JSON type for its kind, or with an unknown key inside a structured value) and
// "missing_required_property" (a required field that the node does not set), all with `fails`
// set, in node order and within a node in field order. Nodes without a component id, with
// properties that are not an object, or marked disabled are skipped, and so are the fields of a
// component with no known fields; so are texts holding a "${...}" placeholder, which a later
// pass fills. The keys the engine reads on every node (engine_property_keys: materialize,
// retryAttempts, contracts, ...) are checked on every node with a component id, as leniently as
// their readers take them ("materialize" one of materialize_words(), the counts whole JSON
// numbers, "logRowCount" JSON true or false), and "materialize" "duckdbfile" needs
// "materializePath". A node naming a connection file (connectionRef, transportRef) is not held
// to required fields: the connection may supply them. Never fails.
std::vector<Finding> check_property_values(const std::vector<PipelineNode>& nodes);

// The configuration error text of a run for these findings: "{label} ({component} / {node}):
// {message}" for each, joined by "; ". `nodes` gives the labels.
std::string property_value_failure_text(const std::vector<PipelineNode>& nodes,
                                        const std::vector<Finding>& findings);

}  // namespace sorbel
