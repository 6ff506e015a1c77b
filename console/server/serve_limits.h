#pragma once
// How both browser-facing servers, the console (`serve`) and the web editor (`web`), read and
// schedule their requests: one set of limits, so that what keeps one answering under a flood of
// large heads, slow clients or wrong tokens keeps the other answering too.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "engine/context/http/server.h"

namespace sorbel {

// The largest request body either takes (32 MiB); a longer declared body is refused with 413
// before a byte of it is read.
inline constexpr std::uint64_t kBrowserServerMaxBodyBytes = 32ull * 1024 * 1024;
// Requests handled at once. A connection takes one of them only once its head has arrived,
// and the head must arrive within kBrowserServerHeadTimeout of the connection.
inline constexpr std::size_t kBrowserServerMaxConnections = 64;
inline constexpr std::chrono::milliseconds kBrowserServerHeadTimeout{5000};
// A whole answer must be taken within this: a client that reads it slowly holds its thread and
// its share of the answer budget no longer.
inline constexpr std::chrono::milliseconds kBrowserServerAnswerTimeout{60000};

// How long one write of the console may wait for its client (the editor's: 30 s).
inline constexpr std::chrono::milliseconds kConsoleWriteTimeout{10000};

// The options both serve with (serve_with_threads): the layer's head limits (64 KiB in all,
// 16 KiB a line, 100 header lines; a head that passes one is refused as soon as that shows, its
// bytes never parsed whole), the head within kBrowserServerHeadTimeout with no thread held for
// it, bodies of at most kBrowserServerMaxBodyBytes, 10 s for each read, 60 s for a whole request,
// kBrowserServerAnswerTimeout for a whole answer, kBrowserServerMaxConnections handled at once
// and the layer's caps on unfinished requests. `write_timeout`: how long one write may wait for
// the client, each server's own.
// Inline, so that the request fuzz reads requests exactly as the servers do without their library.
inline HttpServeOptions browser_serve_options(std::chrono::milliseconds write_timeout) {
  HttpServeOptions options;
  // The head limits stay the layer's own: a head as large as a megabyte, from many clients at
  // once, keeps every thread parsing it and the probes waiting.
  options.limits.max_body_bytes = kBrowserServerMaxBodyBytes;
  options.limits.read_timeout = std::chrono::milliseconds(10000);
  options.limits.request_timeout = std::chrono::milliseconds(60000);
  options.limits.write_timeout = write_timeout;
  options.limits.head_timeout = kBrowserServerHeadTimeout;
  options.limits.answer_timeout = kBrowserServerAnswerTimeout;
  options.max_threads = kBrowserServerMaxConnections;
  return options;
}

// Whether the layer refused a request for its head: over the bytes, a line's length or the
// count of header lines of `limits`.
bool is_head_limit_refusal(const HttpRefusal& refusal, const HttpServerLimits& limits);

}  // namespace sorbel
