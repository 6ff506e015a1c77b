#pragma once
// The line protocol between the engine and an external component program: one compact JSON
// request on the program's standard input, progress and result lines on its standard output.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel::plugin {

inline constexpr std::uint64_t kProtocolVersion = 1;

// What the engine asks of one process run.
struct Request {
  std::string phase;  // "initialize" or "execute"
  std::uint64_t protocol = kProtocolVersion;
  std::string component;
  std::string version;
  JsonValue properties;
  std::string format;                         // "parquet" or "arrow"
  std::map<std::string, std::string> inputs;  // port name to exchange file
  std::string output;
  std::string artifactDir;
  std::string reject;
  std::string runId;
};

struct Progress {
  std::optional<std::uint64_t> rows;
  std::optional<double> fraction;
  std::optional<std::string> message;
};

struct Artifact {
  std::string uri;
  std::optional<std::string> hash;
  std::optional<std::string> mediaType;
  std::optional<std::string> role;
  std::optional<std::uint64_t> bytes;
};

struct Response {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::uint64_t> rows;
  std::vector<Artifact> artifacts;
};

// The request as one line of compact JSON, its 11 keys in protocol order, no line end.
std::string request_json(const Request& request);

// What one standard-output line is: nothing for the engine (free text or an invalid message),
// a progress message or a result message. The line is trimmed first; a "type" of "progress" or
// "result" decides, else an object with "ok" is a result. When a key occurs twice the later
// value counts.
using PluginReply = std::variant<std::monostate, Progress, Response>;
PluginReply read_plugin_reply(std::string_view line);

}  // namespace sorbel::plugin
