#include "engine/connectors/remote/media_type.h"

#include <array>
#include <string>
#include <utility>

namespace sorbel {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kMediaTypes{{
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"csv", "text/csv"},
    {"txt", "text/plain"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"parquet", "application/vnd.apache.parquet"},
    {"", "application/octet-stream"},
}};

constexpr std::string_view kOctetStream = "application/octet-stream";

}  // namespace

std::string_view detect_media_type(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kOctetStream;
  const std::string_view raw = name.substr(dot + 1);
  // No row has an extension longer than this, so a longer one needs no lower-casing.
  if (raw.size() > 8) return kOctetStream;
  std::string extension(raw);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [ext, type] : kMediaTypes)
    if (ext == extension) return type;
  return kOctetStream;
}

}  // namespace sorbel
