/*
 * Answers from one lstat or from the path's text alone, changing nothing on disk.
 */
#include "engine/base/files/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

namespace sorbel {

bool is_private_dir(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // Read bits do not matter: 0755 passes, 0775 fails on the group's write bit.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::filesystem::path run_private_folder(const std::filesystem::path& database) {
  std::filesystem::path folder = database.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace sorbel
