#include "archive_bridge.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <vector>

namespace sorbel {
namespace {

struct TarReader {
  archive* a = nullptr;
  ArchiveReadFn read;
  std::vector<char> buffer = std::vector<char>(1 << 20);
  std::string read_error;  // the source's own failure, kept over libarchive's wording
};

la_ssize_t read_callback(archive* a, void* data, const void** out) {
  auto* r = static_cast<TarReader*>(data);
  long long n = r->read(r->buffer.data(), r->buffer.size(), r->read_error);
  if (n < 0) {
    archive_set_error(a, EIO, "%s", r->read_error.c_str());
    return -1;
  }
  *out = r->buffer.data();
  return static_cast<la_ssize_t>(n);
}

std::string error_of(TarReader* r) {
  if (!r->read_error.empty()) return r->read_error;
  const char* text = archive_error_string(r->a);
  return text != nullptr ? text : "unreadable archive";
}

void* tar_open(ArchiveReadFn read, bool gzip, std::string& error) {
  auto r = std::make_unique<TarReader>();
  r->read = std::move(read);
  r->a = archive_read_new();
  if (r->a == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  archive_read_support_format_tar(r->a);
  if (gzip) archive_read_support_filter_gzip(r->a);
  if (archive_read_open(r->a, r.get(), nullptr, read_callback, nullptr) != ARCHIVE_OK) {
    error = error_of(r.get());
    archive_read_free(r->a);
    return nullptr;
  }
  return r.release();
}

int tar_next(void* reader, ArchiveTarEntry& entry, std::string& error) {
  auto* r = static_cast<TarReader*>(reader);
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(r->a, &e);
  if (rc == ARCHIVE_EOF) return 0;
  // A warning (a name that does not convert to the locale, say) still yields the entry.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    error = error_of(r);
    return -1;
  }
  const char* name = archive_entry_pathname_utf8(e);
  if (name == nullptr) name = archive_entry_pathname(e);
  entry.name = name != nullptr ? name : "";
  // A hard link is stored as a regular-file entry that names its target; it has no data.
  entry.regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr;
  entry.size.reset();
  if (archive_entry_size_is_set(e)) entry.size = archive_entry_size(e);
  return 1;
}

long long tar_read(void* reader, char* buffer, std::size_t capacity, std::string& error) {
  auto* r = static_cast<TarReader*>(reader);
  la_ssize_t n = archive_read_data(r->a, buffer, capacity);
  if (n < 0) {
    error = error_of(r);
    return -1;
  }
  return n;
}

void tar_close(void* reader) {
  auto* r = static_cast<TarReader*>(reader);
  if (r == nullptr) return;
  archive_read_free(r->a);
  delete r;
}

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_archive() {
  static const sorbel::ArchiveBridge table{&sorbel::tar_open, &sorbel::tar_next, &sorbel::tar_read,
                                           &sorbel::tar_close};
  return &table;
}
