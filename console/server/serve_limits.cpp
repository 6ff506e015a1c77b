#include "console/server/serve_limits.h"

#include <string>

#include <fmt/format.h>

namespace sorbel {

bool is_head_limit_refusal(const HttpRefusal& refusal, const HttpServerLimits& limits) {
  // A field longer than the parser holds is refused in the words of a line over the limit too,
  // with the parser's own length.
  return refusal.text == fmt::format("the request head is over {} bytes", limits.max_head_bytes) ||
         refusal.text.starts_with("a line of the request head is over ") ||
         refusal.text == fmt::format("the request has more than {} header lines", limits.max_header_lines);
}

}  // namespace sorbel
