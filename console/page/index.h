#pragma once
// The management console's page, GET / and GET /index.html: one self-contained HTML document
// (style and script inline) built into the program. A signed-out browser never gets it: the
// gate answers those paths with the sign-in page instead.

#include <string_view>

#include "console/server/request.h"
#include "console/server/response.h"
#include "console/server/state.h"

namespace sorbel {

// The document itself.
std::string_view console_page_html();

// "200 OK", "text/html; charset=utf-8" and the document; the same for both paths.
ConsoleResponse console_page_view(const ConsoleRequest& request, ConsoleServerState& state);

}  // namespace sorbel
