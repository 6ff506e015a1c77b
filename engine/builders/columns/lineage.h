#pragma once
// Which column becomes which across a rename node, read the same way by the rename builder and
// by the plan's column-set inference, so that the plan's idea of a rename's output columns is
// the one the SQL produces.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

// The (from, to) rename pairs of a rename node: the entries of "renames" (or, when that key is
// missing, "columns"), as the list or the text holding it (prop_record_list_forms), each with
// from (else source) and to (else target); when they give none, the key/value pairs of
// "mapping". Fails naming the list and the entry (counted from 1) for an entry that does not
// give both names as non-empty texts: a rename passed over would reach the sink under its old
// name.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> rename_pairs_of(const Json& props);

// rename_pairs_of for the plan's column-set inference, which never fails: no pairs where the
// builder refuses the list (and so fails the node's build).
std::vector<std::pair<std::string, std::string>> column_lineage_entry(const Json& props);

}  // namespace sorbel
