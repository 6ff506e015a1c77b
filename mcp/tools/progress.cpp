/*
 * Sends progress notifications for the running tool call to whoever asked for them. A scope object
 * takes the caller's token from the request and clears it when the call ends; reports in between
 * go to the installed writer. All of it shares one process-wide state behind a mutex, so scopes
 * must not overlap: the end of one would clear the token of the other.
 */
#include "mcp/tools/progress.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"

namespace sorbel::mcp {
namespace {

struct ProgressState {
  std::mutex mu;
  // An empty function means that there is nowhere to write, and reports are dropped.
  std::function<void(std::string)> writer;
  std::optional<Json> token;
  std::optional<double> last;
};

ProgressState& progress_state() {
  static ProgressState state;
  return state;
}

}  // namespace

void set_notification_writer(std::function<void(std::string)> writer) {
  ProgressState& state = progress_state();
  std::lock_guard lock(state.mu);
  state.writer = std::move(writer);
}

// A token of any other type than string or integer counts as absent. The accepted value is kept as
// JSON so that it goes back with the type it came in.
ToolCallProgressScope::ToolCallProgressScope(const Json& params) {
  std::optional<Json> token;
  if (params.is_object()) {
    if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
      if (auto t = meta->find("progressToken");
          t != meta->end() && (t->is_string() || t->is_number_integer()))
        token = *t;
    }
  }
  ProgressState& state = progress_state();
  std::lock_guard lock(state.mu);
  state.token = std::move(token);
  state.last.reset();
}

ToolCallProgressScope::~ToolCallProgressScope() {
  ProgressState& state = progress_state();
  std::lock_guard lock(state.mu);
  state.token.reset();
  state.last.reset();
}

bool tool_progress_wanted() {
  ProgressState& state = progress_state();
  std::lock_guard lock(state.mu);
  return state.token.has_value() && static_cast<bool>(state.writer);
}

// The writer runs with the mutex held, so it must not call back into the functions here: the mutex
// is not recursive.
void report_tool_progress(double progress, std::optional<std::uint64_t> total, std::string_view message) {
  ProgressState& state = progress_state();
  std::lock_guard lock(state.mu);
  if (!state.token || !state.writer) return;
  // Progress must rise strictly within a call: after 2, a second 2 or a 1.5 is dropped, while 2.5
  // is sent.
  if (state.last && progress <= *state.last) return;
  state.last = progress;
  Json params = Json::object();
  params["progressToken"] = *state.token;
  // A whole number is written as one ("progress": 2), a step within a stage with its fraction.
  if (progress >= 0 && progress < 9007199254740992.0 && progress == static_cast<double>(static_cast<std::uint64_t>(progress)))
    params["progress"] = static_cast<std::uint64_t>(progress);
  else
    params["progress"] = progress;
  if (total) params["total"] = *total;
  if (!message.empty()) params["message"] = std::string(message);
  Json note = Json::object();
  note["jsonrpc"] = "2.0";
  note["method"] = "notifications/progress";
  note["params"] = std::move(params);
  // Written under the lock: a reply is written only after the call has returned, so the lock
  // orders the notifications of one call among themselves.
  state.writer(json_to_compact(note));
}

}  // namespace sorbel::mcp
