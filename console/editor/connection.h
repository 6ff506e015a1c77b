#pragma once
// One connection of the web editor's server: one request read within the editor's limits, then
// either the streamed run (POST /api/run_stream, behind its own origin, sign-in and role checks)
// or the editor's router, whose answer is written as it made it. One request per connection;
// the connection is closed after the answer.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "console/editor/state.h"
#include "engine/context/http_server.h"

namespace sorbel {

// The editor's request limits: a head of at most 1 MiB before its blank line, a declared body
// of at most 32 MiB, 30 s for each read and each write, and a whole request (head and body)
// within two minutes, so that a client sending a byte every 29 s cannot hold a thread.
inline constexpr std::size_t kWebEditorMaxHeadBytes = 1024 * 1024;
inline constexpr std::uint64_t kWebEditorMaxBodyBytes = 32ull * 1024 * 1024;
inline constexpr std::chrono::seconds kWebEditorIoTimeout{30};
inline constexpr std::chrono::seconds kWebEditorRequestTimeout{120};
// Connections served at once; further ones wait in the listen backlog.
inline constexpr std::size_t kWebEditorMaxConnections = 64;
// The whole head must arrive within this of the connection; until it has, no thread holds it.
inline constexpr std::chrono::milliseconds kWebEditorHeadTimeout{5000};

HttpServerLimits web_editor_limits();

// Reads, checks and answers one request on `connection`. Never throws. A request that cannot
// be read is answered with the layer's refusal; that refusal and any failed write are printed
// as "sorbel-runner: request error: {}" on standard error.
void serve_web_connection(HttpConnection& connection, WebEditorState& state);

}  // namespace sorbel
