#pragma once
// What the database connector tests share: calling an executor the way the run loop does,
// against a run database in a scratch folder, and a loopback HTTP peer that records every
// request (target with its query, headers, body) and answers from a script. The peer stands in
// for services that do not exist here (the Neo4j Query API, a libSQL server) and for checks a
// real ClickHouse cannot show (headers it ignores, the number of requests).

// Debian builds cpp-httplib as a shared library: link PkgConfig::HTTPLIB.
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <strings.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/databases/databases_connectors.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"
#include "engine/plan/plan_stage.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/native_stage_call.h"

namespace sorbel::testing_support {

class DatabaseStageRun {
 public:
  DatabaseStageRun() : ctx_(new_run_handle(real_duckdb())) {
    register_database_connectors();
    database_ = (scratch_.path() / "run.duckdb").string();
  }
  explicit DatabaseStageRun(const std::filesystem::path& folder) : ctx_(new_run_handle(real_duckdb())) {
    register_database_connectors();
    std::filesystem::create_directories(folder);
    database_ = (folder / "run.duckdb").string();
  }

  Result<std::string> call(std::string_view kind, const Json& settings, const std::string& relation,
                           std::string_view secrets = {}) {
    return call_native_kind(ctx_, database_, kind, settings, relation, secrets);
  }

  // Runs SQL on the run database; the error text or empty.
  std::string sql(const std::string& text) {
    auto r = run_duckdb_cli(ctx_, database_, text, false);
    return r ? std::string() : r.error().display();
  }

  Json rows(const std::string& text) {
    auto r = duckdb_query_json_rows(ctx_, database_, text);
    if (!r) return Json("error: " + r.error().display());
    Json out = Json::array();
    for (const auto& row : *r) out.push_back(row.get());
    return out;
  }

  EngineContext& ctx() { return ctx_; }
  const std::string& database() const { return database_; }

 private:
  ScratchDir scratch_;
  EngineContext ctx_;
  std::string database_;
};

struct SeenRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
  }
  bool has_header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (::strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // a Location, for instance
};

class RecordingPeer {
 public:
  // `script` answers the n-th request (from 0).
  using Script = std::function<ScriptedAnswer(const SeenRequest&, std::size_t n)>;

  explicit RecordingPeer(Script script) : script_(std::move(script)) {
    server_.set_keep_alive_max_count(1);
    server_.set_payload_max_length(512u << 20);
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.target, req.body, {}};
      for (const auto& [k, v] : req.headers) seen.headers.emplace_back(k, v);
      std::size_t n;
      {
        std::lock_guard g(mutex_);
        n = requests_.size();
        requests_.push_back(seen);
      }
      ScriptedAnswer answer = script_(seen, n);
      res.status = answer.status;
      for (const auto& [name, value] : answer.headers) res.set_header(name, value);
      res.set_content(answer.body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~RecordingPeer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  RecordingPeer(const RecordingPeer&) = delete;
  RecordingPeer& operator=(const RecordingPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> requests() const {
    std::lock_guard g(mutex_);
    return requests_;
  }

 private:
  Script script_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
};

// A line count of a body ("a\nb\n" holds 2).
inline std::size_t line_count(const std::string& body) { return static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')); }

}  // namespace sorbel::testing_support
