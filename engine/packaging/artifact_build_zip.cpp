#include "engine/packaging/artifact_build_zip.h"

#include <fmt/format.h>
#include <zip.h>

#include <memory>

namespace sorbel {
namespace {

struct PayloadZipSourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using PayloadZipSource = std::unique_ptr<zip_source_t, PayloadZipSourceFree>;

std::string payload_zip_error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

constexpr zip_uint16_t kPayloadDosTime = 0x0000;
constexpr zip_uint16_t kPayloadDosDate = 0x0021;  // 1980-01-01
constexpr zip_uint32_t kPayloadPlainMode = 0100644;
constexpr zip_uint32_t kPayloadProgramMode = 0100755;

}  // namespace

std::expected<std::string, std::string> write_payload_zip(const std::vector<PayloadEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  PayloadZipSource buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return std::unexpected(fmt::format("zip start_file: {}", payload_zip_error_text(&error)));
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (!archive) return std::unexpected(fmt::format("zip start_file: {}", payload_zip_error_text(&error)));
  // The archive now holds a reference to the buffer; keep ours, to read the result after close.
  zip_source_keep(buffer.get());
  auto fail = [&](std::string_view step) {
    std::string text = fmt::format("zip {}: {}", step, zip_strerror(archive));
    zip_discard(archive);
    return std::unexpected(std::move(text));
  };

  for (const auto& entry : entries) {
    if (entry.bytes.size() > kPayloadEntryLimit) {
      zip_discard(archive);
      return std::unexpected(fmt::format(
          "zip start_file: {} is {} bytes; an entry of 4 GiB or more cannot be stored", entry.name,
          entry.bytes.size()));
    }
    zip_source_t* data = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    if (!data) return fail("write");
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      return fail("start_file");
    }
    auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(archive, at, kPayloadDosTime, kPayloadDosDate, 0) != 0 ||
        zip_file_set_external_attributes(
            archive, at, 0, ZIP_OPSYS_UNIX,
            (entry.executable ? kPayloadProgramMode : kPayloadPlainMode) << 16) != 0) {
      return fail("start_file");
    }
  }
  if (zip_close(archive) != 0) return fail("finish");

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(buffer.get(), &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE) ||
      zip_source_open(buffer.get()) != 0) {
    return std::unexpected(fmt::format("zip finish: {}", zip_error_strerror(zip_source_error(buffer.get()))));
  }
  std::string out(stat.size, '\0');
  zip_int64_t read = zip_source_read(buffer.get(), out.data(), out.size());
  zip_source_close(buffer.get());
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
    return std::unexpected(fmt::format("zip finish: {}", zip_error_strerror(zip_source_error(buffer.get()))));
  }
  return out;
}

}  // namespace sorbel
