#pragma once
// The page a browser gets when it opens the console or the web editor without being signed in:
// one self-contained HTML document (style and script inline) with a token field that posts to
// /api/session. The token travels in the request body, never in the URL.

#include <string_view>

namespace sorbel {

std::string_view sign_in_page();

}  // namespace sorbel
