#pragma once
// Small URL text rules that several connectors share: the percent-encoding of one URL component
// (a path segment or a query value built from a setting or a row) and the test that a URL is
// one the HTTP agent should be handed at all.

#include <string>
#include <string_view>

namespace sorbel {

// `text` with the ASCII letters, the digits and "-", "." "_", "~" kept and every other byte of
// its UTF-8 text (the space, "/", "?", "#", "%", each byte of a multi-byte character...) written
// as "%" and two upper-case hexadecimal digits. A value encoded this way stays one component:
// it can neither add a path segment nor start a query.
std::string url_percent_encode(std::string_view text);

// True when `url` begins with "http://" or "https://" (the scheme in any letter case). The HTTP
// client behind the agent speaks further schemes (file://, ftp://...), which a setting meant
// for a web endpoint must never reach.
bool has_http_scheme(std::string_view url);

}  // namespace sorbel
