#pragma once
// The outcome of one MCP method: a result value, or the error the protocol loop writes as a
// JSON-RPC error reply.

#include <cstdint>
#include <expected>
#include <string>

#include "engine/base/json/value.h"

namespace sorbel::mcp {

// JSON-RPC error codes the server uses.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;

struct RpcError {
  std::int64_t code = 0;
  std::string message;
};

using MethodOutcome = std::expected<JsonValue, RpcError>;

}  // namespace sorbel::mcp
