/*
 * Chains a size-capped text read and a JSON parse, and turns a failure of either step into an
 * empty result without a reason.
 */
#include "engine/base/json/file.h"

#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"

namespace sorbel {

std::optional<Json> read_json_file(const std::filesystem::path& path) {
  auto text = read_utf8_text_file(path, kMaxJsonFileBytes);
  if (!text) return std::nullopt;
  auto parsed = parse_json_text(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace sorbel
