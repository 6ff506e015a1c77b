#pragma once
// A temporary console workspace for the view tests: a canonical folder, files written under it
// (folders made as needed), and a server state and GET requests pointing at it.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/server/request.h"
#include "console/server/state.h"
#include "engine/records/run_history.h"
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

  // runs/<pipeline>.json holding `records`, oldest first, as the history writer writes it.
  void put_history(const std::string& pipeline, const std::vector<RunRecord>& records) const {
    put("runs/" + pipeline + ".json", run_history_text(records));
  }

 private:
  ScratchDir dir_;
  std::filesystem::path root_;
  ConsoleServerState state_;
};

// A history record with the fields the views show.
inline RunRecord console_run_record(std::string at, std::string status,
                                    std::optional<std::string> run_id = std::nullopt) {
  RunRecord record;
  record.run_id = std::move(run_id);
  record.at = std::move(at);
  record.status = std::move(status);
  record.duration_ms = 1500;
  record.rows = 12;
  record.node_count = 3;
  record.trigger = "manual";
  return record;
}

inline ConsoleRequest console_get(std::string path, std::map<std::string, std::string> query = {}) {
  ConsoleRequest request;
  request.method = "GET";
  request.path = std::move(path);
  request.query = std::move(query);
  return request;
}

}  // namespace sorbel::testing_support
