// GET /metrics: the process gauges from the server state, and the whole document (with seeded
// run histories) as Prometheus' own checker reads it.
#include "console/views/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/orchestration/resource_pools.h"
#include "engine/records/run_history.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::TempDir;

// A fixed "now" in milliseconds, handed to the renderers so that the tick values do not depend on
// the real clock.
constexpr std::int64_t kMetricsNowMs = 1'800'000'000'000;

// The value line of an unlabelled gauge.
std::string metrics_value_line(const std::string& text, const std::string& name) {
  // The newline before and the space after pin the whole name: HELP and TYPE lines, longer names
  // and labelled lines do not match. A value on the very first line would not be found either, but
  // each gauge has its HELP line above it.
  std::string needle = "\n" + name + " ";
  auto at = text.find(needle);
  if (at == std::string::npos) return {};
  // The search starts past the newline that the needle matched, or it would find that one again.
  // In "\nx 1\n" at is 0 and end is 4, which gives the three characters "x 1".
  auto end = text.find('\n', at + 1);
  return text.substr(at + 1, end - at - 1);
}

class ConsoleMetrics : public testing::Test {
 protected:
  ConsoleMetrics() {
    state_.workspace = ws_.path();
    state_.last_tick_ms = kMetricsNowMs;
  }
  // Replaces the whole table, so slots taken from an earlier one are gone; call it before
  // acquire_pool_slot.
  void set_pools(PoolCapacities capacities) { state_.pools = std::make_unique<PoolTable>(std::move(capacities)); }
  ConsoleServerState& state() { return state_; }
  const fs::path& ws() const { return ws_.path(); }

 private:
  // Must stay above state_, whose workspace is set from it and which is destroyed first.
  TempDir ws_;
  ConsoleServerState state_;
};

TEST_F(ConsoleMetrics, GaugesWithoutRunHistories) {
  set_pools({{"default", 2}});
  // One of two slots is taken, which gives 1 in flight, 2 in total and 1 free.
  ASSERT_TRUE(acquire_pool_slot(*state().pools, "default"));
  std::string text = render_console_metrics(state(), kMetricsNowMs);
  EXPECT_TRUE(text.starts_with("# HELP sorbel_runs_in_flight Run slots in use right now.\n"
                               "# TYPE sorbel_runs_in_flight gauge\n"
                               "sorbel_runs_in_flight 1\n"))
      << text;
  EXPECT_EQ(metrics_value_line(text, "sorbel_run_permits_total"), "sorbel_run_permits_total 2");
  EXPECT_EQ(metrics_value_line(text, "sorbel_run_permits_free"), "sorbel_run_permits_free 1");
  EXPECT_NE(text.find("\nsorbel_pool_permits_total{pool=\"default\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("\nsorbel_pool_permits_free{pool=\"default\"} 1\n"), std::string::npos);
  EXPECT_EQ(metrics_value_line(text, "sorbel_pipelines_running"), "sorbel_pipelines_running 0");
  EXPECT_EQ(metrics_value_line(text, "sorbel_runs_tracked"), "sorbel_runs_tracked 0");
}

TEST_F(ConsoleMetrics, PoolsByNameWithEscapedLabels) {
  // Given out of order on purpose: the output must be sorted by name. The last name holds a quote
  // and a backslash, which the label must show as \" and \\.
  set_pools({{"b", 1}, {"a", 3}, {"we\"ird\\", 1}});
  std::string text = render_console_gauges(state(), kMetricsNowMs);
  // Takes everything from this heading to the end, so the comparison also fixes that the pool
  // gauges come last. If the heading were missing, substr would throw.
  auto tail = text.substr(text.find("# HELP sorbel_pool_permits_total"));
  EXPECT_EQ(tail,
            "# HELP sorbel_pool_permits_total Run slots in this pool.\n"
            "# TYPE sorbel_pool_permits_total gauge\n"
            "sorbel_pool_permits_total{pool=\"a\"} 3\n"
            "sorbel_pool_permits_total{pool=\"b\"} 1\n"
            "sorbel_pool_permits_total{pool=\"we\\\"ird\\\\\"} 1\n"
            "# HELP sorbel_pool_permits_free Slots free in this pool. Zero for any length of time "
            "means runs are queueing here.\n"
            "# TYPE sorbel_pool_permits_free gauge\n"
            "sorbel_pool_permits_free{pool=\"a\"} 3\n"
            "sorbel_pool_permits_free{pool=\"b\"} 1\n"
            "sorbel_pool_permits_free{pool=\"we\\\"ird\\\\\"} 1\n");
}

TEST_F(ConsoleMetrics, SecondsSinceTickAndProcessCounts) {
  struct TickCase {
    std::int64_t tick_offset_ms;
    const char* expected;
  };
  // Milliseconds are cut down to whole seconds, so 2900 gives 2 and not 3. A tick 5 seconds in the
  // future, as after a clock change, gives 0 and not a negative age.
  for (TickCase c : {TickCase{-2900, "2"}, TickCase{-1000, "1"}, TickCase{0, "0"}, TickCase{+5000, "0"},
                     TickCase{-3'600'000, "3600"}}) {
    state().last_tick_ms = kMetricsNowMs + c.tick_offset_ms;
    EXPECT_EQ(metrics_value_line(render_console_gauges(state(), kMetricsNowMs), "sorbel_scheduler_seconds_since_tick"),
              std::string("sorbel_scheduler_seconds_since_tick ") + c.expected)
        << c.tick_offset_ms;
  }
  // Two running pipelines and one tracked run: the counts differ so that mixing up the two sources
  // would show.
  state().running_pipelines.value = {"orders", "billing"};
  state().async_runs.value.emplace("run-1", AsyncRun{"orders", "2026-01-01T00:00:00Z", {}, std::nullopt});
  std::string text = render_console_gauges(state(), kMetricsNowMs);
  EXPECT_EQ(metrics_value_line(text, "sorbel_pipelines_running"), "sorbel_pipelines_running 2");
  EXPECT_EQ(metrics_value_line(text, "sorbel_runs_tracked"), "sorbel_runs_tracked 1");
}

// The record agrees with itself: two nodes, and 900 + 600 ms make the 1500 ms of the run. The
// second node has neither file nor rows, so the output is also checked with optional values
// absent.
RunRecord metrics_run(std::string at, std::string status, std::uint64_t rows) {
  RunRecord r;
  r.at = std::move(at);
  r.status = std::move(status);
  r.duration_ms = 1500;
  r.rows = rows;
  r.node_count = 2;
  r.trigger = "manual";
  r.nodes = {NodeMetric{"load", "src.csv", 900, rows}, NodeMetric{"write", std::nullopt, 600, std::nullopt}};
  return r;
}

TEST_F(ConsoleMetrics, DocumentPassesPromtoolWithOnlyTheFixedTotalNames) {
  e2e::write_text(run_history_path(ws(), "orders"),
                  run_history_text({metrics_run("2026-01-01T00:00:00+00:00", "ok", 10),
                                    metrics_run("2026-01-02T00:00:00+00:00", "error", 0)}));
  // The quote in the pipeline name puts label escaping in front of promtool as well; an unescaped
  // one would make the document unreadable to it.
  e2e::write_text(run_history_path(ws(), "bill\"ing"),
                  run_history_text({metrics_run("2026-01-03T00:00:00+00:00", "ok", 5)}));
  set_pools({{"default", 2}, {"etl", 4}});
  ConsoleRequest request;
  request.method = "GET";
  request.path = "/metrics";
  // metrics_view takes no time argument, so this test expects no particular tick value.
  ConsoleResponse response = metrics_view(request, state());
  EXPECT_EQ(response.status, "200 OK");
  EXPECT_EQ(response.content_type, "text/plain; version=0.0.4; charset=utf-8");
  // The history part comes first, then the process gauges.
  EXPECT_LT(response.body.find("sorbel_run_last_status{"), response.body.find("# HELP sorbel_runs_in_flight"));
  EXPECT_NE(response.body.find("sorbel_node_last_rows{"), std::string::npos);

  fs::path doc = ws() / "metrics.prom";
  e2e::write_text(doc, response.body);
  // The shell is there for the input redirection, and ws() is the working directory so that the
  // bare file name resolves. promtool must be on the PATH.
  auto checked = e2e::run_program("/bin/sh", {"-c", "promtool check metrics < metrics.prom"}, ws());
  // Two gauge names end in "_total" by design; promtool's lint notes exactly those and nothing else.
  std::vector<std::string> findings;
  // Both streams are read, so it does not matter which one a finding is printed to.
  std::string all = checked.out + checked.err;
  // Splits into lines and drops blank ones. A last line without a newline is kept: end becomes the
  // size, and at then moves past it and ends the loop.
  for (std::size_t at = 0; at < all.size();) {
    auto end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    if (end > at) findings.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  std::sort(findings.begin(), findings.end());
  // An exact list, so a further finding fails the test, and so does a missing promtool, because
  // the shell's error message would land in it.
  EXPECT_EQ(findings, (std::vector<std::string>{
                          "sorbel_pool_permits_total non-counter metrics should not have \"_total\" suffix",
                          "sorbel_run_permits_total non-counter metrics should not have \"_total\" suffix"}))
      << all;
}

}  // namespace
}  // namespace sorbel
