#include "engine/connectors/services/redact_secret.h"

namespace sorbel {

std::string redact_secret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t hit = text.find(secret, at);
    if (hit == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, hit - at));
    out.append("***");
    at = hit + secret.size();
  }
}

}  // namespace sorbel
