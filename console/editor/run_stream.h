#pragma once
// The web editor's streamed run: POST /api/run_stream runs the posted pipeline document on the
// connection's own thread and sends its progress back on the same connection as server-sent
// events, one "data:" frame per run event and a final "event: result" frame with the run's
// result. The run is recorded like every editor run (receipt; history when it names a
// workspace pipeline).

#include <string>
#include <string_view>

#include "console/editor/state.h"
#include "console/server/request.h"
#include "engine/records/audit_log.h"

namespace sorbel {

class HttpConnection;

// The head of the stream, exactly 96 bytes: no Content-Length, the connection's end ends it.
inline constexpr std::string_view kEditorStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: "
    "close\r\n\r\n";

// Runs the stream for a caller the run-stream gate has admitted (an operator or admin). A body
// that is not a runnable document gets a 400 JSON answer and no head; a document a caller below
// admin may not run (editor_run_document: not a pipeline deployed as written) the 403 answer
// and no head. Once the head is out,
// nothing a client does ends the run: a client that goes away or stops reading only loses the
// frames still to come, and the run is finished and recorded. The run is entered in the
// editor's run registry under `identity`'s label for as long as it lasts. Returns the text of
// a write that failed (the head, a 400 answer or the final frame), for the request-error line;
// empty when everything that was to be written was.
std::string run_editor_stream(HttpConnection& connection, const ConsoleRequest& request,
                              WebEditorState& state, const ConsoleIdentity& identity);

}  // namespace sorbel
