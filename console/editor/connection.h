#pragma once
// One connection of the web editor's server: one request read within the editor's limits, then
// either the streamed run (POST /api/run_stream, behind its own origin, sign-in and role checks)
// or the editor's router, whose answer is written as it made it. One request per connection;
// the connection is closed after the answer.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "console/editor/limits.h"
#include "console/editor/state.h"
#include "engine/context/http/server.h"

namespace sorbel {



// Reads, checks and answers one request on `connection`. Never throws. A request that cannot
// be read is answered with the layer's refusal; that refusal and any failed write are printed
// as "sorbel-runner: request error: {}" on standard error.
void serve_web_connection(HttpConnection& connection, WebEditorState& state);

}  // namespace sorbel
