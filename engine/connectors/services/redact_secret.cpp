#include "engine/connectors/services/redact_secret.h"

#include "engine/base/secrecy.h"

namespace sorbel {

std::string redact_secret(std::string_view text, std::string_view secret) {
  return mask_secret_occurrences(text, secret, "***");
}

}  // namespace sorbel
