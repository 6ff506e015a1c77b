#pragma once
// Fixtures of the policy and SQL screen tests: a scratch folder and environment overrides that
// are undone at the end of a test.
#include "tests/support/scoped_env.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace sorbel::policy_testing {

class PolicyScratch {
 public:
  PolicyScratch() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("sorbel_policy_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~PolicyScratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `text` to `name` (folders created) and returns the full path.
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::filesystem::path path_;
};

using testing_util::ScopedEnv;

// The operator's file and the workspace for one test. Each scratch folder has its own path, so
// the process-wide caches, keyed by the two variables, are refilled for every test.
struct PolicyEnv {
  ScopedEnv file;
  ScopedEnv workspace;
  PolicyEnv(std::optional<std::string> policy_file, std::optional<std::string> ws)
      : file("SORBEL_POLICY_FILE", std::move(policy_file)), workspace("SORBEL_WORKSPACE", std::move(ws)) {}
};

}  // namespace sorbel::policy_testing
