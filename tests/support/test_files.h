#pragma once
// Whole-file reads and writes for tests, shared by the support headers of every test program.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace sorbel::testing_support
