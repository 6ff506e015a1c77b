#pragma once
// The web editor's non-streamed run of the document it holds, the variables of the settings
// context file it offers as placeholders, and the recorded runs of one pipeline.

#include "console/editor/command.h"

namespace sorbel {

// {"pipeline": {...}, "pipelineName": text, "pipelineId": text}: fills connections, secrets,
// context variables and date tokens, registers the run under the caller's label (so that the
// caller's cancel_pipeline stops it), waits for a slot of its resource pool, writes its
// receipt, runs it to its end and enters it in the history of a plain pipeline id. Answers the
// run's result whatever its outcome, secret values in its SQL and errors masked. 400 "bad
// pipeline: {}" and the connection or secrets error texts before anything is registered or
// written. Blocks the calling thread for the whole run.
ConsoleResponse editor_run_pipeline(const EditorCommandCall& call);

// {name: value, ...} of the settings context file; {} without one. Never fails.
ConsoleResponse editor_settings_load_context_vars(const EditorCommandCall& call);

// {"pipelineId": plain name}: the pipeline's run history, newest first. 400 "missing or invalid
// pipelineId".
ConsoleResponse editor_run_history(const EditorCommandCall& call);

}  // namespace sorbel
