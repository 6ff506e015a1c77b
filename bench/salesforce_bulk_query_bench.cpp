// The Salesforce bulk query source over a large result: 16 result pages of about 16 MiB of CSV
// each (256 MiB in all), served by a loopback stand-in of the Bulk API query resource, walked by
// run_salesforce_bulk_query into its staged file and loaded by DuckDB. Targets: the pages stream
// to disk, so the process's peak memory grows by far less than the result's size (the stand-in
// itself holds about two pages at a time); and the walk keeps up with the loopback transfer.
// Prints, never fails.

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/connectors/services/salesforce/bulk_query.h"
#include "engine/connectors/services/services_connectors.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"
#include "engine/plan/plan_stage.h"
#include "tests/support/scripted_http_peer.h"

namespace fs = std::filesystem;
using namespace sorbel;
using testing_peers::ScriptedHttpPeer;
using testing_peers::ScriptedReply;
using testing_peers::ScriptedRequest;

namespace {

constexpr int kPages = 16;
constexpr std::size_t kPageBytes = std::size_t{16} << 20;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  // One page's rows: the header, then lines of about 64 bytes.
  std::string page = "Id,Name,Amount,Stage\n";
  std::size_t rows_per_page = 0;
  while (page.size() < kPageBytes) {
    page += fmt::format("001{:015d},Opportunity number {:09d},{}.50,Closed Won\n", rows_per_page, rows_per_page,
                        rows_per_page % 100000);
    ++rows_per_page;
  }
  const std::string count = std::to_string(rows_per_page);
  ScriptedHttpPeer peer([&](const ScriptedRequest& req) {
    if (req.method == "POST") return ScriptedReply{.status = 200, .body = R"({"id":"750B"})"};
    if (!req.path.ends_with("/results")) return ScriptedReply{.status = 200, .body = R"({"state":"JobComplete"})"};
    const std::size_t at = req.query.find("locator=p");
    const int n = at == std::string::npos ? 0 : std::stoi(req.query.substr(at + 9));
    ScriptedReply reply{.status = 200, .body = page, .content_type = "text/csv"};
    reply.headers.emplace_back("Sforce-Locator", n + 1 < kPages ? fmt::format("p{}", n + 1) : "null");
    reply.headers.emplace_back("Sforce-NumberOfRecords", count);
    return reply;
  });

  const fs::path dir = fs::temp_directory_path() / fmt::format("sorbel-sfq-bench-{}", ::getpid());
  fs::create_directories(dir);
  const std::string database = (dir / "run.duckdb").string();
  register_service_connectors();
  EngineContext ctx = new_run_handle(fs::path(SORBEL_BIN_DIR) / "duckdb");
  Json settings{{"max_records", nullptr},     {"node_id", "opps"},       {"instance_url", peer.base_url()},
                {"api_version", "v60.0"},     {"access_token", "bench"}, {"query", "SELECT Id FROM Opportunity"},
                {"operation", "query"},       {"oauth", nullptr},        {"columns", nullptr},
                {"poll_interval_ms", 1},      {"timeout_ms", 600000}};
  JsonValue boxed(settings);
  PlanStage stage;
  stage.node_id = "opps";
  NativeCall call{ctx, database, {}, stage, boxed, "opps", nullptr, nullptr, nullptr};

  const long rss_before = peak_rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  Result<std::string> r = run_salesforce_bulk_query(call);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rss_after = peak_rss_kib();
  if (!r) {
    fmt::print("salesforce_bulk_query_bench: {}\n", r.error().display());
  } else {
    const double mib = static_cast<double>(kPages) * static_cast<double>(page.size()) / (1024.0 * 1024.0);
    fmt::print("salesforce_bulk_query_bench: {}\n", *r);
    fmt::print("  {} pages, {:.0f} MiB of CSV, {} rows: {:.2f} s ({:.0f} MiB/s, walk and DuckDB load together)\n", kPages,
               mib, static_cast<std::uint64_t>(kPages) * rows_per_page, seconds, mib / seconds);
    fmt::print("  peak memory of this process: {} MiB before the stage, {} MiB after (result: {:.0f} MiB)\n",
               rss_before / 1024, rss_after / 1024, mib);
    fmt::print("  target: growth well below the result's size: {}\n",
               static_cast<double>(rss_after - rss_before) / 1024.0 < mib / 4 ? "met" : "MISSED");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
