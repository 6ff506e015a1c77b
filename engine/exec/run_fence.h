#pragma once
// The run's fence for what its stages learn only while they run (a file a row of the input
// names, an entry of an archive): the rules the one check of declarations applies before the
// first stage (engine/plan/reach_check.h), for this run's workspace and role.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/exec/engine_context.h"
#include "engine/plan/reach_check.h"

namespace sorbel {

// The rules of `ctx`'s run: the workspace it runs in (SORBEL_WORKSPACE), whether it was started
// below admin, and what its outside values filled.
ReachRules run_reach_rules(const EngineContext& ctx);

// A judge of local files the stage of `node_id` reads while it runs, as reads of `property`: the
// refusal a declared read of the path would get, none when it may be read. It holds copies of
// what it needs, so it outlives `ctx`.
std::function<std::optional<std::string>(std::string_view path)> run_read_fence(const EngineContext& ctx,
                                                                                std::string node_id,
                                                                                std::string property);

}  // namespace sorbel
