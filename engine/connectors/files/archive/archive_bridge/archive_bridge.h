#pragma once
// The archive bridge: TAR reading (ustar, GNU and pax headers, optionally gzip-compressed) on
// libarchive, loaded on first use. Plain standard types only; no libarchive or engine type.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sorbel {

// Fills `buffer` with up to `capacity` bytes of the archive; returns the count (0 at the end) or
// -1 with `error` set.
using ArchiveReadFn = std::function<long long(char* buffer, std::size_t capacity, std::string& error)>;

struct ArchiveTarEntry {
  std::string name;                 // the entry's path as stored (long names and pax applied)
  bool regular = false;             // a regular file; links, folders, devices and FIFOs are not
  std::optional<std::int64_t> size;  // as the header records it
};

struct ArchiveBridge {
  // A reader over `read`; with `gzip` a gzip decoder stands in front. Null with `error` set.
  void* (*tar_open)(ArchiveReadFn read, bool gzip, std::string& error);
  // The next entry: 1 with `entry` filled, 0 at the end of the archive, -1 with `error` set.
  int (*tar_next)(void* reader, ArchiveTarEntry& entry, std::string& error);
  // Reads the current entry's data: the count (0 at its end) or -1 with `error` set.
  long long (*tar_read)(void* reader, char* buffer, std::size_t capacity, std::string& error);
  void (*tar_close)(void* reader);
};

}  // namespace sorbel
