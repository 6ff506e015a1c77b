#pragma once
// The spool listener: a small HTTP/1.1 listener that appends every request, as one JSON line,
// to an append-only spool that src.spool reads, so that requests arriving between pipeline
// runs are kept. It runs on the server layer (engine/context/http/server.h): one thread, one
// connection at a time, one request per connection. Because one slow or hostile client would
// hold the only listener, every request has an overall deadline (60 s, 10 s of silence) and the
// request head has size and count limits (16 KiB a line, 100 header lines), answered 400; a
// body may be up to 8 MiB.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

struct ListenOptions {
  std::uint16_t port = 0;
  std::string spool;                       // the spool file; its folder is made when missing
  std::optional<std::string> path_filter;  // only requests whose path starts with it are spooled
  std::string bind = "127.0.0.1";
  std::optional<std::uint64_t> max_messages;  // stop once this many records were spooled
};

struct ListenHooks {
  // Once the socket listens, with its address ("127.0.0.1:8080", "[::1]:8080"), before the
  // first connection is taken.
  std::function<void(const std::string& address)> listening;
  // Polled between connections (at least every 20 ms); true ends the listener.
  std::function<bool()> stop_requested;
  // A request not taken ("request not taken ({status}): {why}") or not spooled ("could not
  // spool: append to {spool}: {why}"); one line without a line break.
  std::function<void(std::string_view)> notice;
};

// Opens the spool for appending (ending a last line an earlier crash left unfinished), binds
// and listens until `stop_requested` or the message limit, and returns the number of records
// spooled. A request is answered 200 "ok" once spooled, 404 "not spooled" outside the path
// filter, 500 "not spooled" when the append fails, 411 for a chunked body, 400 for a head line
// that is not UTF-8, and the refusals of HttpConnection::read_head and read_body.
// A record is {received_at, method, path, headers, json|body}: a body that is JSON is embedded
// under `json`, anything else kept under `body` (bytes that are not UTF-8 replaced). Header
// values that are credentials (Authorization, Cookie, API keys, tokens, session ids; not
// signatures) are written as "[redacted]".
// Errors: "spool dir {}: {}", "spool {}: {}", "bind {address}:{port}: {}", "accept: {}".
std::expected<std::uint64_t, std::string> run_spool_listener(const ListenOptions& options,
                                                             const ListenHooks& hooks);

}  // namespace sorbel
