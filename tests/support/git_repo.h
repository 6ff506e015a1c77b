#pragma once
// A throwaway git repository in a fresh temporary folder, for the tests that compare a
// workspace with its earlier states. Commits carry a fixed author given on the command line,
// so no git configuration of the machine is needed or touched.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/process/child_process.h"

namespace sorbel::testing_support {

class GitRepo {
 public:
  GitRepo() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() /
            ("sorbel-git-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(root_);
    git({"init", "-q", "-b", "main"});
  }
  ~GitRepo() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  GitRepo(const GitRepo&) = delete;
  GitRepo& operator=(const GitRepo&) = delete;

  const std::filesystem::path& path() const { return root_; }

  // Writes a file below the repository, creating its folders.
  void write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void remove(const std::string& relative) const { std::filesystem::remove(root_ / relative); }

  // Stages everything and commits it; the commit may be empty.
  void commit(const std::string& message) const {
    git({"add", "-A"});
    git({"-c", "user.name=Sorbel Test", "-c", "user.email=test@sorbel.invalid", "commit", "-q",
         "--allow-empty", "-m", message});
  }

  // Runs git in the repository and returns what it printed; throws when it fails, so a broken
  // fixture never passes for a finding.
  std::string git(const std::vector<std::string>& args) const {
    ChildSpec spec;
    spec.program = "git";
    spec.args = {"-C", root_.string()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.out = ChildOutput::Capture;
    spec.err = ChildOutput::Capture;
    auto r = run_child(spec);
    if (!r || !r->succeeded())
      throw std::runtime_error("git " + (args.empty() ? std::string() : args.front()) +
                               " failed: " + (r ? r->err : std::string("not started")));
    return r->out;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace sorbel::testing_support
