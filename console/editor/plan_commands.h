#pragma once
// The web editor's plans: reading plans.json and saving or removing one plan through the same
// store operations as the console's plan routes (store lock "plans", whole-file replacement).
// Each command answers every plan of the workspace as the file holds them afterwards.

#include "console/editor/command.h"

namespace sorbel {

// [plan, ...]; 500 "read {}: {}" or "parse {}: {}".
ConsoleResponse editor_plans_list(const EditorCommandCall& call);

// {"plan": {...}}: 400 "that is not a plan: {}", 400 with the plan's problems joined by "; ",
// 500 for the store.
ConsoleResponse editor_plans_save(const EditorCommandCall& call);

// {"id": text} (absent: the empty id): removes every plan of that id; no match is no error.
ConsoleResponse editor_plans_delete(const EditorCommandCall& call);

}  // namespace sorbel
