#pragma once
// Keyed joins, lookups, semi and anti joins, and the key readers that the node compiler's
// "unmatched rows" output and the mapper's lookups share with them.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/builders/node_inputs.h"

namespace sorbel {

// Pieces of a comma-separated key text, cut only at commas outside single-quoted literals and
// outside parentheses, each trimmed; empty pieces are dropped. A quote preceded by a backslash
// does not open or close a literal.
std::vector<std::string> split_key_list(std::string_view text);

// Key pairs of a join: left[i] (a column of the driving relation) equals right[i] (a column of
// the lookup relation). Both lists have the same, non-zero length.
struct JoinKeys {
  std::vector<std::string> left;
  std::vector<std::string> right;
};

// The key pairs of a join node: `leftKey`/`rightKey` texts first, then the `multipleKeys`
// pairs that add something new. Names stay as written (trimmed); callers quote them. Fails
// with the author-facing text when the text key counts differ or no key is given at all.
std::expected<JoinKeys, std::string> parse_join_keys(const Json& props);

// The SELECT of a keyed join. `kind` is the join kind word ("INNER", "LEFT", "RIGHT",
// "FULL OUTER"), which a recognised `joinType` property overrides.
std::expected<std::string, std::string> build_join_sql(const NodeInputs& inputs, const Json& props,
                                                       std::string_view kind);

// The SELECT of a semi join (rows of the main relation with a match in the lookup relation)
// or, with `negate`, of an anti join (rows without one).
std::expected<std::string, std::string> build_semi_join_sql(const NodeInputs& inputs,
                                                            const Json& props, bool negate);

}  // namespace sorbel
