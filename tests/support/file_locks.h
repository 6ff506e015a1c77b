#pragma once
// Whether some process holds a POSIX write lock on a file (DuckDB's lock on a database file it
// opened for writing), read from the kernel's table of locks. A test waiting for another
// process to hold a file reads it here: opening the file itself to see whether it is locked
// would take the lock for a moment, and the other process starting in that moment gives up.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace sorbel::testing_locks {

inline bool write_lock_held(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  // "1: POSIX  ADVISORY  WRITE 32540 fe:00:10954526 0 EOF": the device and inode end the sixth field.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find(" WRITE ") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

}  // namespace sorbel::testing_locks
