#pragma once
// The web editor's front-end files, served from the --dist folder; every path that is not a
// file of that folder gets its index.html, so the editor's own routes load the editor.

#include <filesystem>
#include <string_view>

#include "console/server/response.h"

namespace sorbel {

// Largest front-end file served; a built editor's biggest bundle is a few megabytes.
inline constexpr std::size_t kWebStaticFileMaxBytes = std::size_t{64} << 20;

// The content type of a served file by its extension, compared exactly ("JS" is not "js");
// "application/octet-stream" for any other or none.
std::string_view web_static_content_type(const std::filesystem::path& file);

// The answer for `path` (the request path) from the canonical front-end folder `dist`: the
// file when the canonical form of the path lies inside `dist` and is a regular file, else
// dist/index.html; 404 {"error": "{file}: {reason}"} when the chosen file cannot be read.
ConsoleResponse serve_web_static_file(const std::filesystem::path& dist, std::string_view path);

}  // namespace sorbel
