#pragma once
// The web editor's request limits, apart from its server so that the request fuzz can read
// requests exactly as the editor does: the console's own (console/server/serve_limits.h), with
// 30 s for each write.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "console/server/serve_limits.h"
#include "engine/context/http/server.h"

namespace sorbel {

inline constexpr std::uint64_t kWebEditorMaxBodyBytes = kBrowserServerMaxBodyBytes;
inline constexpr std::chrono::seconds kWebEditorIoTimeout{30};

inline HttpServeOptions web_editor_serve_options() { return browser_serve_options(kWebEditorIoTimeout); }
inline HttpServerLimits web_editor_limits() { return web_editor_serve_options().limits; }

}  // namespace sorbel
