#include "engine/base/url_text.h"

#include "engine/base/text.h"

namespace sorbel {

bool has_http_scheme(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    return url.size() >= prefix.size() && iequals_ascii(url.substr(0, prefix.size()), prefix);
  };
  return starts("http://") || starts("https://");
}

}  // namespace sorbel
