#pragma once
// The object-store servers of the remote-file tests, each started for a test suite in a private
// folder on a free loopback port (the server picks it; its log names it) and stopped by its pid:
// s3rver, an S3 server, and Azurite, Azure's own Blob Storage server. Both come from the
// tests' npm tools (third_party/test-tools/storage, installed by scripts/setup.sh), with
// Microsoft's Blob client beside Azurite (blob_client.cjs) to write and read blobs
// independently of the engine.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/private_server_process.h"

namespace sorbel::testing_peers {

inline std::filesystem::path storage_tools() {
  return std::filesystem::path(SORBEL_SOURCE_DIR) / "third_party" / "test-tools" / "storage";
}

// Waits until the server's log shows the line it prints once it listens, and returns its port;
// 0 when it ended, or said nothing of the kind within 30 seconds.
inline int wait_for_listening_port(ServerProcess& server, const std::filesystem::path& log, const std::regex& line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    std::smatch m;
    if (std::regex_search(s, m, line)) return std::stoi(m[1].str());
    if (!server.running()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// s3rver, which takes the keys S3RVER / S3RVER and checks every signature.
class S3rverPeer {
 public:
  static constexpr const char* kKey = "S3RVER";
  // Empty when it listens; otherwise why not.
  std::string start(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "data");
    const std::filesystem::path program = storage_tools() / "node_modules" / ".bin" / "s3rver";
    if (!std::filesystem::exists(program)) return "s3rver is missing from " + storage_tools().string() + ": run scripts/setup.sh";
    const std::filesystem::path log = folder / "s3rver.log";
    if (auto failed = server_.start(program.string(), {"-d", (folder / "data").string(), "-a", "127.0.0.1", "-p", "0", "--no-vhost-buckets"}, log, folder);
        !failed.empty())
      return failed;
    port_ = wait_for_listening_port(server_, log, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"));
    return port_ > 0 ? std::string() : "s3rver did not start: see " + log.string();
  }
  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  ServerProcess server_;
  int port_ = 0;
};

// Azurite's Blob service, on the well-known development account, which checks every Shared Key
// signature and SAS. The API version check is skipped: Microsoft's client speaks newer versions
// than the server names.
class AzuritePeer {
 public:
  static constexpr const char* kAccount = "devstoreaccount1";
  // The development account's published key, the one every Azurite has (not a secret).
  static constexpr const char* kKey =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
  std::string start(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "blobs");
    const std::filesystem::path program = storage_tools() / "node_modules" / ".bin" / "azurite-blob";
    if (!std::filesystem::exists(program)) return "azurite is missing from " + storage_tools().string() + ": run scripts/setup.sh";
    const std::filesystem::path log = folder / "azurite.log";
    if (auto failed = server_.start(program.string(),
                                    {"--disableTelemetry", "--skipApiVersionCheck", "--blobHost", "127.0.0.1",
                                     "--blobPort", "0", "--location", (folder / "blobs").string()},
                                    log, folder);
        !failed.empty())
      return failed;
    port_ = wait_for_listening_port(server_, log, std::regex(R"(listens on http://127\.0\.0\.1:(\d+))"));
    return port_ > 0 ? std::string() : "azurite did not start: see " + log.string();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + kAccount; }
  std::string connection_string() const {
    return std::string("DefaultEndpointsProtocol=http;AccountName=") + kAccount + ";AccountKey=" + kKey +
           ";BlobEndpoint=" + endpoint() + ";";
  }
  // Microsoft's Blob client (blob_client.cjs) and the environment it reads.
  static std::filesystem::path client_script() {
    return std::filesystem::path(SORBEL_SOURCE_DIR) / "tests" / "tools" / "storage" / "blob_client.cjs";
  }
  static std::filesystem::path node_path() { return storage_tools() / "node_modules"; }

 private:
  ServerProcess server_;
  int port_ = 0;
};

}  // namespace sorbel::testing_peers
