#pragma once
// DuckLake maintenance: one of DuckLake's own maintenance functions against one catalog, its
// result rows as the node's table. Maintenance of one catalog is serialised across the
// processes of a workspace by a store lock.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The call of `operation` with the settings' arguments after the alias literal, for example
// "ducklake_expire_snapshots('sorbel_dst', dry_run => false)". Config errors for an unknown
// operation and for a schema without a table on compact and rewrite.
Result<std::string> ducklake_maintenance_call(const JsonValue& settings, std::string_view alias);

// Settings: those of the node compiler (node_id, attach_sql, path, operation, ...).
Result<std::string> run_ducklake_maintain(const NativeCall& call);

}  // namespace sorbel
