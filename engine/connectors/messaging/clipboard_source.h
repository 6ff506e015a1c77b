#pragma once
// The clipboard source (src.clipboard): the text on the desktop's clipboard as rows. On Linux
// the clipboard belongs to the display server, so it is read by the desktop's own tool, run as
// a child: `wl-paste --no-newline` under Wayland (WAYLAND_DISPLAY set), else
// `xclip -selection clipboard -o` under X (DISPLAY set).

#include <atomic>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

struct NativeCall;

// The largest clipboard text read, and how long the tool may take.
inline constexpr std::size_t kClipboardMaxBytes = 16 * 1024 * 1024;
inline constexpr int kClipboardToolSeconds = 10;

// The clipboard's text, or why it could not be read: no display, the tool missing, failing
// (its own message), too slow or too much text, or text that is not UTF-8. Empty error text
// never; "cancelled" when `cancel` was set while the tool ran.
std::expected<std::string, std::string> read_clipboard_text(const std::atomic<bool>* cancel);

// A JSON array whose elements are all objects: one row each; a JSON object: one row; anything
// else: one row {"text": text, "length": characters of text}.
std::vector<JsonValue> clipboard_rows(std::string_view text);

// src.clipboard. Settings: {"node_id"}. Summary "clipboard: materialized {} row(s) into {}".
Result<std::string> run_clipboard_source(const NativeCall& call);

}  // namespace sorbel
