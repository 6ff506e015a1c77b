#pragma once
// The management console's HTTP server: binds the listen address, prints the start-up banner
// and serves every connection on a thread of its own (a capped number at once) through the
// product's HTTP layer. Each request goes through the authorisation gate on its head alone,
// so a refused request's body is never read; the seven public pairs go to the public routes,
// everything else to the authorised API.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "console/server/serve_limits.h"
#include "console/server/state.h"

namespace sorbel {

class HttpConnection;

// The console's limits are those of both browser-facing servers (serve_limits.h).
inline constexpr std::uint64_t kConsoleMaxBodyBytes = kBrowserServerMaxBodyBytes;

struct ConsoleServerHooks {
  // Called once after the banner, with the bound address ("127.0.0.1:8080").
  std::function<void(const std::string&)> listening;
  // Polled between connections; true ends serving (tests). Unset: serve until the process ends.
  std::function<bool()> stop_requested;
};

// Binds `listen_address` ("host:port"), prints the four banner lines on standard error and
// serves until stopped. Errors: "bind {address}: {reason}" (reason "could not resolve to any
// address" when the name resolves to nothing), printed nothing before it; "serve: {reason}".
std::expected<void, std::string> start_console_server(std::string_view listen_address,
                                                      const std::filesystem::path& workspace,
                                                      const std::filesystem::path& duckdb_program,
                                                      std::shared_ptr<ConsoleServerState> state,
                                                      bool open, ConsoleServerHooks hooks = {});

// Reads, authorises, answers one request on `connection`. Never throws: a handler that throws
// becomes a 500 answer.
void serve_console_connection(HttpConnection& connection, ConsoleServerState& state);

}  // namespace sorbel
