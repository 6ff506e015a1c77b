#pragma once
// A temporary console workspace for the view tests: a canonical folder, files written under it
// (folders made as needed), and a server state and GET requests pointing at it.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "console/console_request.h"
#include "console/console_server_state.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel::testing_support {

class ConsoleWorkspace {
 public:
  ConsoleWorkspace() : root_(std::filesystem::canonical(dir_.path())) {
    state_.workspace = root_;
  }

  const std::filesystem::path& root() const { return root_; }
  ConsoleServerState& state() { return state_; }

  void put(const std::string& relative, const std::string& text) const {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, text);
  }

 private:
  ScratchDir dir_;
  std::filesystem::path root_;
  ConsoleServerState state_;
};

inline ConsoleRequest console_get(std::string path, std::map<std::string, std::string> query = {}) {
  ConsoleRequest request;
  request.method = "GET";
  request.path = std::move(path);
  request.query = std::move(query);
  return request;
}

}  // namespace sorbel::testing_support
