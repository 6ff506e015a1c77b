#include "engine/base/url_userinfo.h"

namespace sorbel {

namespace {

// Where the authority of a URL inside a longer text ends.
constexpr std::string_view kAuthorityEnd = "/?# \t\r\n,'\"<>";

}  // namespace

std::string strip_url_userinfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const std::size_t start = scheme + 3;
    std::size_t end = text.find_first_of(kAuthorityEnd, start);
    if (end == std::string_view::npos) end = text.size();
    const std::size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos) {
      out.append(text.substr(start + at + 1, end - start - at - 1));
    } else {
      out.append(text.substr(start, end - start));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string_view> url_passwords(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; (pos = text.find("://", pos)) != std::string_view::npos;) {
    pos += 3;
    std::size_t end = text.find_first_of(kAuthorityEnd, pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view authority = text.substr(pos, end - pos);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) out.push_back(userinfo.substr(colon + 1));
  }
  return out;
}

}  // namespace sorbel
