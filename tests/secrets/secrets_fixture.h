#pragma once
// A throw-away workspace folder per test, and small file helpers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sorbel::testing_secrets {

class TempWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sorbel-secrets-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    ws_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(ws_, ec);
  }

  void write_file(const std::filesystem::path& rel, const std::string& text) {
    auto p = ws_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string read_file(const std::filesystem::path& rel) {
    std::ifstream in(ws_ / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
    return st.st_mode & 07777;
  }

  std::filesystem::path ws_;
};

}  // namespace sorbel::testing_secrets
