#pragma once
// The input relations the quality builder tests hand to build_node_sql: the upstream table on
// "main", and a reference table on "lookup" for the components that compare against one.

#include "engine/builders/node_inputs.h"

namespace sorbel::testing_util {

inline const NodeInputs kMain{{"main", {"up"}}};
inline const NodeInputs kMainAndLookup{{"lookup", {"ref"}}, {"main", {"up"}}};

}  // namespace sorbel::testing_util
