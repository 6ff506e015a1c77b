#include "engine/base/url/url_text.h"

#include "engine/base/text.h"

namespace sorbel {

bool has_http_scheme(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    return url.size() >= prefix.size() && iequals_ascii(url.substr(0, prefix.size()), prefix);
  };
  return starts("http://") || starts("https://");
}

bool is_plain_host_text(std::string_view text) {
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace sorbel
