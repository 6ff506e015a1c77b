#include "engine/sqltools/checked_pipeline_file.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/files/pipeline_bytes.h"
#include "engine/base/utf8.h"
#include "engine/doc/doc_reader.h"

namespace sorbel {

std::expected<PipelineDoc, std::string> read_checked_pipeline_file(
    const std::filesystem::path& path) {
  return read_checked_pipeline_file(path, nullptr);
}

std::expected<PipelineDoc, std::string> read_checked_pipeline_file(const std::filesystem::path& path,
                                                                   Json* value) {
  auto text = read_pipeline_bytes(path);
  if (!text) return std::unexpected(fmt::format("read: {}", text.error()));
  if (!is_valid_utf8(*text))
    return std::unexpected(std::string("read: stream did not contain valid UTF-8"));
  auto doc = parse_pipeline_doc(strip_bom(*text));
  if (!doc) return std::unexpected(fmt::format("parse: {}", doc.error()));
  if (value != nullptr) {
    auto parsed = parse_json_text(strip_bom(*text));
    if (!parsed) return std::unexpected(fmt::format("parse: {}", parsed.error()));
    *value = std::move(*parsed);
  }
  return std::move(*doc);
}

}  // namespace sorbel
