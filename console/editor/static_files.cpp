/*
 * Picks a front-end file for a request path and answers with its bytes and content type. The index
 * page is the starting choice and is replaced only when the path resolves to a regular file inside
 * the front-end folder. The chosen file is then read whole under the size cap, so a missing or
 * oversized index page ends in the 404 answer as well.
 */
#include "console/editor/static_files.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "console/editor/slash_path_text.h"
#include "engine/base/files/workspace_containment.h"

namespace fs = std::filesystem;

namespace sorbel {

namespace {

// The array's length is part of its type, so it has to be raised with each entry added; one entry
// too many does not compile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kWebStaticContentTypes{{
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
    {"map", "application/json"},
}};

// The whole file, read as bytes (images, fonts and wasm are not text), at most the cap.
std::expected<std::string, std::string> web_static_read_bounded(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return std::unexpected(ec.message());
  // Checked before the buffer is allocated, so an oversized file costs no memory. A file of
  // exactly the cap is still served.
  if (size > kWebStaticFileMaxBytes)
    return std::unexpected(fmt::format("file is larger than {} bytes", kWebStaticFileMaxBytes));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string body(static_cast<std::size_t>(size), '\0');
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  if (in.bad()) return std::unexpected(std::string("read failed"));
  // The file may change after it was measured: if it shrank, the unread zero bytes are cut off
  // here; if it grew, only the measured length is sent.
  body.resize(static_cast<std::size_t>(in.gcount()));
  return body;
}

}  // namespace

std::string_view web_static_content_type(const fs::path& file) {
  const std::string extension = file.extension().string();
  // The extension includes its dot, so ".js" becomes "js" for the lookup, while a name ending in a
  // bare dot has nothing to look up.
  if (extension.size() > 1) {
    const std::string_view bare = std::string_view(extension).substr(1);
    for (const auto& [ext, type] : kWebStaticContentTypes)
      if (ext == bare) return type;
  }
  return "application/octet-stream";
}

ConsoleResponse serve_web_static_file(const fs::path& dist, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  const fs::path index = dist / "index.html";
  fs::path chosen = index;
  // The system's file calls end a name at a NUL byte, so such a path would be looked up as a
  // shorter one; it gets the index page instead.
  if (!path.empty() && path.find('\0') == std::string_view::npos) {
    std::error_code ec;
    // Resolving comes before the containment test so that ".." and symbolic links are judged by
    // where they lead: with /srv/dist, the path "../x" becomes /srv/x and falls back to the index.
    // The leading slashes had to go first, because joining an absolute path would discard the
    // folder.
    const fs::path canonical = fs::canonical(dist / fs::path(std::string(path)), ec);
    if (!ec && path_is_within(dist, canonical) && fs::is_regular_file(canonical, ec) && !ec)
      chosen = canonical;
  }
  auto body = web_static_read_bounded(chosen);
  if (!body)
    return answer_json_error("404 Not Found", fmt::format("{}: {}", slash_path_text(chosen), body.error()));
  return make_response("200 OK", std::string(web_static_content_type(chosen)), std::move(*body));
}

}  // namespace sorbel
