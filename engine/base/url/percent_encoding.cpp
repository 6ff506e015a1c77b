#include "engine/base/url/percent_encoding.h"

namespace sorbel {

std::string percent_encode_keeping(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) { return percent_encode_keeping(text, {}); }

std::string percent_encode_path_segment(std::string_view name, std::string_view keep) {
  const bool only_dots = !name.empty() && name.find_first_not_of('.') == std::string_view::npos;
  if (only_dots) {
    std::string out;
    out.reserve(name.size() * 3);
    for (std::size_t i = 0; i < name.size(); ++i) out += "%2E";
    return out;
  }
  return percent_encode_keeping(name, keep);
}

}  // namespace sorbel
