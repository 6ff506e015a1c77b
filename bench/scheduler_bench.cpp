// Benchmark: the console scheduler's tick and the fire-time search it calls.
//
// 1. One tick of the scheduler loop over 200 cron schedules (in four zones, two misfire
//    policies) with an occurrence log of 50,000 lines, every schedule due at the tick, so the
//    tick reads the log, walks each schedule's catch-up window, plans the next occurrence and
//    records a firing for each. Firings do nothing and run at once. Target: under 200 ms.
// 2. `next_schedule_times` at its worst: a weekly expression whose every day is excluded, so
//    the search examines all 512 candidates before it gives up. Target: under 1 ms.
//
// Prints medians and maxima. A measurement, not a test: it never fails on a missed target.
//
//   build/bench/scheduler_bench [TICKS]   (default 20)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/orchestration/schedules/scheduler_loop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Clock = steady_clock;

constexpr int kSchedules = 200;
constexpr int kLogLines = 50'000;

class BenchConsole : public sorbel::SchedulerHost {
 public:
  explicit BenchConsole(fs::path ws) : ws_(std::move(ws)) {}
  fs::path workspace() const override { return ws_; }
  seconds tick_interval() const override { return seconds{15}; }
  void record_tick(std::int64_t) override {}
  sorbel::ConsolePipelineMap list_pipelines() override { return {}; }
  void fire_schedule(const std::string&, const sorbel::Json&, const sorbel::ConsolePipelineMap&) override { ++fired; }
  void run_pump_pass() override {}
  void run_freshness_pass() override {}
  sorbel::UtcTime now() override { return clock; }
  steady_clock::time_point monotonic_now() override { return mono; }
  bool start_thread(std::function<void()> body) override {
    body();
    return true;
  }
  void print(std::string_view line) override { ++printed; }

  sorbel::UtcTime clock;
  steady_clock::time_point mono{};
  long fired = 0;
  long printed = 0;

 private:
  fs::path ws_;
};

double ms(Clock::duration d) { return duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> samples, double target) {
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  std::printf("%s: median %.3f ms, max %.3f ms over %zu runs (target under %.0f ms: %s)\n", what, median,
              samples.back(), samples.size(), target, median < target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const int ticks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const fs::path ws = fs::temp_directory_path() / fmt::format("sorbel-scheduler-bench-{}", ::getpid());
  fs::create_directories(ws / ".sorbel");

  // 200 cron schedules every 5 minutes, in four zones.
  const char* zones[] = {"UTC", "Europe/Brussels", "America/New_York", "Asia/Tokyo"};
  std::vector<sorbel::Schedule> schedules;
  for (int i = 0; i < kSchedules; ++i) {
    sorbel::Schedule s;
    s.id = fmt::format("id-{}", i);
    s.pipeline_id = fmt::format("pipeline_{:03}", i);
    s.name = s.pipeline_id;
    s.kind = sorbel::CronKind{"*/5 * * * *"};
    s.timezone = zones[i % 4];
    s.misfire = i % 2 ? sorbel::MisfirePolicy::All : sorbel::MisfirePolicy::Skip;
    s.exclude.weekdays = {"sunday"};
    schedules.push_back(std::move(s));
  }
  if (auto saved = sorbel::save_schedules(ws, schedules); !saved) {
    std::fprintf(stderr, "bench: %s\n", saved.error().c_str());
    return 2;
  }

  // 50,000 decisions, 250 per schedule, five minutes apart, ending at 2026-03-10 (a Tuesday)
  // 09:55 UTC.
  const sys_seconds last = sys_days{year{2026} / 3 / 10} + hours{9} + minutes{55};
  {
    std::ofstream log(sorbel::occurrences_log_path(ws), std::ios::binary);
    const int per_schedule = kLogLines / kSchedules;
    for (int k = per_schedule - 1; k >= 0; --k) {
      for (int i = 0; i < kSchedules; ++i) {
        const sys_seconds at = last - minutes{5 * k};
        sorbel::Occurrence o = sorbel::build_occurrence(
            schedules[i].pipeline_id, {"", at}, schedules[i].timezone, {sorbel::DecisionKind::Fired, {}},
            std::nullopt, sorbel::utc_time_offset_text(sorbel::UtcTime{at + seconds{1}}));
        log << sorbel::occurrence_line(o) << '\n';
      }
    }
  }

  // Each measured tick starts from a loop that planned 10:00 at 09:59:50 and ticks at 10:00:05,
  // when all 200 are due; the log gains 200 lines per tick.
  std::vector<double> tick_ms;
  long fired = 0;
  for (int t = 0; t < ticks; ++t) {
    BenchConsole console(ws);
    console.clock = sorbel::UtcTime{last + minutes{4} + seconds{50}};
    sorbel::SchedulerLoop loop(console);
    loop.tick();
    console.clock += seconds{15};
    console.mono += seconds{15};
    const auto log_size = fs::file_size(sorbel::occurrences_log_path(ws));
    const auto start = Clock::now();
    loop.tick();
    tick_ms.push_back(ms(Clock::now() - start));
    fired += console.fired;
    // Take the fired lines out again so that every tick sees the same log.
    fs::resize_file(sorbel::occurrences_log_path(ws), log_size);
  }
  std::printf("tick: %d schedules, %d-line occurrence log, %ld firings over %d ticks\n", kSchedules, kLogLines,
              fired, ticks);
  report("one scheduler tick", tick_ms, 200.0);

  // The 512-candidate search.
  auto zone = sorbel::parse_time_zone("Europe/Brussels");
  if (!zone) return 2;
  const sorbel::Exclusions every_monday{{"monday"}, {}};
  const sys_seconds after = sys_days{year{2026} / 1 / 1};
  std::vector<double> search_ms;
  for (int i = 0; i < 1000; ++i) {
    const auto start = Clock::now();
    auto next = sorbel::next_schedule_times("0 9 * * 1", *zone, every_monday, after);
    search_ms.push_back(ms(Clock::now() - start));
    if (next) {
      std::fprintf(stderr, "bench: the search did not give up\n");
      return 2;
    }
  }
  report("next_schedule_times, 512 candidates", search_ms, 1.0);

  std::error_code ec;
  fs::remove_all(ws, ec);
  return 0;
}
