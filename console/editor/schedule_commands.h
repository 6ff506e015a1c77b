#pragma once
// The web editor's commands over whole Schedule records of schedules.json (list, upsert,
// delete), and its cancelling of the caller's own editor runs. The editor server never fires
// schedules; it only keeps them as data.

#include "console/editor/command.h"

namespace sorbel {

// [schedule, ...] in file order; 500 with load_schedules' text.
ConsoleResponse editor_schedule_list(const EditorCommandCall& call);

// {"schedule": {...}}: checks the record (time zone, exclusions, kind), gives an empty id a new
// UUID, clears next_run_at, then under the store lock "schedules" replaces the stored schedule
// of that id (keeping its last-run fields, and its plan_id when the request has none) or
// appends it. Answers the checked schedule. 400 for a refused record, 500 for the store.
ConsoleResponse editor_schedule_upsert(const EditorCommandCall& call);

// {"id": text}: removes every schedule of that id under the store lock; {"ok": true}, also when
// none had it. 400 "missing id".
ConsoleResponse editor_schedule_delete(const EditorCommandCall& call);

// Raises the cancel flag of every editor run registered under the caller's label, and no other:
// {"cancelled": n}.
ConsoleResponse editor_cancel_pipeline(const EditorCommandCall& call);

}  // namespace sorbel
