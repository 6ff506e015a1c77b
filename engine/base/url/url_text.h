#pragma once
// Whether a URL is one the HTTP agent should be handed at all. (Percent-encoding of URL
// components is engine/base/url/percent_encoding.h.)

#include <string_view>

namespace sorbel {

// True when `url` begins with "http://" or "https://" (the scheme in any letter case). The HTTP
// client behind the agent speaks further schemes (file://, ftp://...), which a setting meant
// for a web endpoint must never reach.
bool has_http_scheme(std::string_view url);

// True when every character of `text` is an ASCII letter, digit, '.', '_' or '-': a name that,
// put between "https://" and a path, can only ever be the host (no '/', '@', ':', '?', '#' or
// space to end the authority or add user information). The empty text is true.
bool is_plain_host_text(std::string_view text);

}  // namespace sorbel
