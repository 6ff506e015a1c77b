#pragma once
// A real `sorbel-runner serve` on a workspace, with an operator account beside the admin token,
// for the end-to-end tests of what an operator's runs may do: the account is made through
// `console add-user`, the server started on a free loopback port and killed with the test.

#include <httplib.h>

#include <csignal>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_peer.h"

namespace sorbel::e2e {

struct ConsoleAnswer {
  int status = 0;
  nlohmann::json body;
};

class OperatorConsole {
 public:
  ~OperatorConsole() {
    if (server_) server_->signal(SIGKILL);
  }

  // Makes the operator account and starts the server on `ws` with `admin_token`, `extra` added
  // to its environment; a failure is the calling test's (check HasFatalFailure after it).
  void start(const fs::path& ws, std::string admin_token, EnvChanges extra = {}) {
    admin_token_ = std::move(admin_token);
    ProcResult added = run_runner({"console", "add-user", "otto", "--role", "operator"}, ws,
                                  {{"SORBEL_CONSOLE_TOKEN", std::nullopt}});
    ASSERT_EQ(added.code, 0) << added.err;
    const std::string marker = "Authorization: Bearer ";
    const auto at = added.out.find(marker);
    ASSERT_NE(at, std::string::npos) << added.out;
    operator_token_ = added.out.substr(at + marker.size(), 43);
    port_ = testing_peers::free_loopback_port();
    extra.insert_or_assign("SORBEL_CONSOLE_TOKEN", std::nullopt);
    server_ = std::make_unique<BackgroundProgram>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--pdeathsig", "KILL", runner_bin().string(), "serve", "--port", std::to_string(port_),
                                 "--token", admin_token_},
        ws, std::move(extra), ws / "s.out", ws / "s.err");
    ASSERT_TRUE(wait_until([&] { return run("", "", nlohmann::json::object()).status == 401; },
                           std::chrono::seconds(20)))
        << read_text(ws / "s.err");
  }

  const std::string& operator_token() const { return operator_token_; }
  const std::string& admin_token() const { return admin_token_; }
  int port() const { return port_; }

  // POST /api/run of `file` with `params`, as `token` (none: no Authorization).
  ConsoleAnswer run(const std::string& token, const std::string& file, const nlohmann::json& params) const {
    return call(token, "POST", "/api/run", nlohmann::json{{"file", file}, {"params", params}});
  }

  // `method` of `path` with `body` (none for a GET), as `token`.
  ConsoleAnswer call(const std::string& token, const std::string& method, const std::string& path,
                     const nlohmann::json& body) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto res = method == "GET" ? client.Get(path, headers) : client.Post(path, headers, body.dump(), "application/json");
    if (!res) return {};
    return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
  }

 private:
  std::string admin_token_;
  std::string operator_token_;
  int port_ = 0;
  std::unique_ptr<BackgroundProgram> server_;
};

}  // namespace sorbel::e2e
