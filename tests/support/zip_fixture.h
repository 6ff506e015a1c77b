#pragma once
// Zip archives made in memory for tests, entry by entry, with the choices a writer has: stored or
// deflated, Unix file types, encryption; and single-file artifacts assembled from them.

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/packaging/artifact_trailer.h"

namespace sorbel::testing_zip {

struct ZipFixtureEntry {
  std::string name;
  std::string bytes;
  bool store = false;                      // stored instead of deflated (quick for large files)
  std::optional<std::uint32_t> unix_mode;  // e.g. 0120777 for a symbolic link
  bool encrypt = false;                    // AES-256 with the password "pw"
};

// The archive's bytes. Throws on a libzip failure (a broken test, not a finding).
inline std::string make_zip(const std::vector<ZipFixtureEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (out == nullptr) throw std::runtime_error("zip_source_buffer_create");
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (z == nullptr) throw std::runtime_error("zip_open_from_source");
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
    zip_int64_t index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(z));
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 6);
    if (e.unix_mode)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
    if (e.encrypt) zip_file_set_encryption(z, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "pw");
  }
  if (zip_close(z) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(z));
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// In one read: a character-by-character copy of a program's tens of megabytes costs seconds
// in an unoptimised build, and the artifact tests read the runner and its helpers many times.
inline std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// `stub` (a program's bytes), the payload and its trailer, written to `out` as an executable.
inline void write_artifact(const std::filesystem::path& out, const std::string& stub, const std::string& payload) {
  {
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f << stub << payload << artifact_trailer(payload.size());
  }
  std::filesystem::permissions(out, std::filesystem::perms(0755));
}

// Flips one byte of the first entry's stored data, leaving headers (and the stored CRC) intact:
// `marker` must occur in the archive once, inside that entry's (stored) data.
inline std::string corrupt_entry_data(std::string zip, const std::string& marker) {
  auto at = zip.find(marker);
  if (at == std::string::npos) throw std::runtime_error("marker not in the archive");
  zip[at] = static_cast<char>(zip[at] ^ 0x20);
  return zip;
}

}  // namespace sorbel::testing_zip
