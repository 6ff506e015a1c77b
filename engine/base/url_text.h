#pragma once
// Whether a URL is one the HTTP agent should be handed at all. (Percent-encoding of URL
// components is engine/base/percent_encoding.h.)

#include <string_view>

namespace sorbel {

// True when `url` begins with "http://" or "https://" (the scheme in any letter case). The HTTP
// client behind the agent speaks further schemes (file://, ftp://...), which a setting meant
// for a web endpoint must never reach.
bool has_http_scheme(std::string_view url);

}  // namespace sorbel
