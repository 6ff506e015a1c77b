#pragma once
// Whole-file reads and writes for tests, shared by the support headers of every test program,
// and the search of a workspace for a text no file may hold (a secret a run must not write).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel::testing_support {

// The whole file as bytes; empty when it cannot be read (the comparison after it then fails).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The regular files under `dir` (searched recursively) whose bytes hold `needle`, as path texts;
// a file named `except_name` (the pipeline, which holds the text on purpose) is left out.
inline std::vector<std::string> files_holding(const std::filesystem::path& dir, std::string_view needle,
                                              std::string_view except_name = {}) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    if (!except_name.empty() && entry.path().filename() == except_name) continue;
    if (read_file(entry.path()).find(needle) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

}  // namespace sorbel::testing_support
