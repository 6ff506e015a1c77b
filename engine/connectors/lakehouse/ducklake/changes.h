#pragma once
// The DuckLake change feed: the row changes of one lake table since the snapshot the last
// successful run delivered, with the newest snapshot handed to the run as pending state.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Settings: node_id, catalog_path, table, data_path?, schema?, initial_snapshot, inserts_only.
Result<std::string> run_ducklake_cdc(const NativeCall& call);

}  // namespace sorbel
