#pragma once
// Fixtures shared by the context tests: a fixed clock reading, a scratch workspace folder, and
// query nodes built from a line of JSON.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel::testing_support {

// A fixed "now" for the date tokens and context variables: 2026-01-31T09:00:00Z.
inline constexpr std::int64_t kJan31 = 1769850000;

// A fresh, empty folder under the system temp folder, removed with everything in it at the end.
class TempWorkspace {
 public:
  TempWorkspace() {
    dir_ = std::filesystem::temp_directory_path() /
           ("sorbel_ctx_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~TempWorkspace() { std::filesystem::remove_all(dir_); }
  const std::filesystem::path& path() const { return dir_; }
  void write(const std::filesystem::path& rel, std::string_view text) const {
    std::filesystem::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  std::string read(const std::filesystem::path& rel) const {
    std::ifstream in(dir_ / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The names of the folder's top-level entries, in directory order.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      out.push_back(e.path().filename().string());
    return out;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

// A node of `component` (a query unless told) whose properties are the given JSON text.
inline PipelineNode node(std::string id, std::string props_json, std::string component = "sql.query") {
  PipelineNode n;
  n.id = std::move(id);
  n.data.componentId = std::move(component);
  n.data.properties = Json::parse(props_json);
  return n;
}

}  // namespace sorbel::testing_support
