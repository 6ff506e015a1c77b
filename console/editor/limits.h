#pragma once
// The web editor's request limits, apart from its server so that the request fuzz can read
// requests exactly as the editor does.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "engine/context/http/server.h"

namespace sorbel {

// The editor's request limits: a head of at most 1 MiB before its blank line, a declared body
// of at most 32 MiB, 10 s for each read and 30 s for each write, a whole request (head and
// body) within 60 s as the console's, so that a client sending a byte every 9 s cannot hold
// a thread, and a whole answer (but for the run stream's) taken within 60 s.
inline constexpr std::size_t kWebEditorMaxHeadBytes = 1024 * 1024;
inline constexpr std::uint64_t kWebEditorMaxBodyBytes = 32ull * 1024 * 1024;
inline constexpr std::chrono::seconds kWebEditorReadTimeout{10};
inline constexpr std::chrono::seconds kWebEditorIoTimeout{30};
inline constexpr std::chrono::seconds kWebEditorRequestTimeout{60};
inline constexpr std::chrono::seconds kWebEditorAnswerTimeout{60};
// Connections served at once; further ones wait in the listen backlog.
inline constexpr std::size_t kWebEditorMaxConnections = 64;
// The whole head must arrive within this of the connection; until it has, no thread holds it.
inline constexpr std::chrono::milliseconds kWebEditorHeadTimeout{5000};

inline HttpServerLimits web_editor_limits() {
  HttpServerLimits limits;
  limits.max_head_bytes = kWebEditorMaxHeadBytes;
  limits.head_limit_before_blank_line = true;
  // The head's byte limit is the editor's only limit on its shape: one line may fill it.
  limits.max_line_bytes = limits.max_head_bytes + 4;
  limits.max_header_lines = limits.max_head_bytes;
  limits.max_body_bytes = kWebEditorMaxBodyBytes;
  limits.read_timeout = kWebEditorReadTimeout;
  limits.write_timeout = kWebEditorIoTimeout;
  limits.request_timeout = kWebEditorRequestTimeout;
  limits.answer_timeout = kWebEditorAnswerTimeout;
  limits.head_timeout = kWebEditorHeadTimeout;
  return limits;
}

}  // namespace sorbel
