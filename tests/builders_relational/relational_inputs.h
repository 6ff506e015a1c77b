#pragma once
// The input relation the relational builder tests hand to build_node_sql: table "t" on "main".

#include "engine/builders/node_inputs.h"

namespace sorbel::testing_util {

inline const NodeInputs kMain{{"main", {"t"}}};

}  // namespace sorbel::testing_util
