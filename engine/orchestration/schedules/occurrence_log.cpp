/*
 * Writes scheduling decisions to a log of JSON lines, reads them back, and works out which overdue
 * occurrences to fire or skip. Going out, build_occurrence makes a record, occurrence_line turns
 * it into text and append_occurrence adds it to the log. Coming back, the log's tail is split into
 * lines, parsed and reduced to the newest decided instant per schedule key. decide_catchup starts
 * from such an instant and only returns a plan, so the starting point moves on only when decisions
 * are appended.
 */
#include "engine/orchestration/schedules/occurrence_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "engine/base/files/append_line.h"
#include "engine/base/json/text.h"
#include "engine/base/sha256.h"
#include "engine/base/unique_fd.h"
#include "engine/doc/text_record_reader.h"

namespace sorbel {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

using json_internal::FieldDef;
using json_internal::JsonReadError;
using json_internal::JsonTextReader;

constexpr std::size_t kMaxLogTailBytes = 64u << 20;

// Positions in this table are the case numbers in read_occurrence, so the two must change
// together. The entries marked true are the members occurrence_line writes for any decision.
struct OccurrenceRules {
  static constexpr std::string_view kName = "Occurrence";
  static constexpr std::array<FieldDef, 9> kFields{{{"occurrenceId", true},
                                                    {"scheduleId", true},
                                                    {"scheduledFor", true},
                                                    {"local", false},
                                                    {"timezone", false},
                                                    {"decision", true},
                                                    {"reason", false},
                                                    {"runId", false},
                                                    {"decidedAt", true}}};
};

Occurrence read_occurrence(JsonTextReader& r) {
  Occurrence o;
  std::string decision;
  std::optional<std::string> reason;
  json_internal::read_record<OccurrenceRules>(r, [&](std::size_t i) {
    switch (i) {
      case 0: o.occurrenceId = r.deserialize_str("a string"); break;
      case 1: o.scheduleId = r.deserialize_str("a string"); break;
      case 2: o.scheduledFor = r.deserialize_str("a string"); break;
      case 3: o.local = r.deserialize_str("a string"); break;
      case 4: o.timezone = json_internal::read_opt_str(r); break;
      case 5: decision = r.deserialize_str("a string"); break;
      case 6: reason = r.deserialize_str("a string"); break;
      case 7: o.runId = json_internal::read_opt_str(r); break;
      case 8: o.decidedAt = r.deserialize_str("a string"); break;
    }
  });
  // The decision is resolved after the whole record is read, since JSON members may come in any
  // order and a skip also needs its reason. A reason beside fired or excluded is dropped.
  if (decision == "fired") {
    o.decision = {DecisionKind::Fired, {}};
  } else if (decision == "excluded") {
    o.decision = {DecisionKind::Excluded, {}};
  } else if (decision == "skipped") {
    if (!reason) throw JsonReadError{"missing field `reason`"};
    o.decision = {DecisionKind::Skipped, *reason};
  } else {
    throw JsonReadError{fmt::format("unknown variant `{}`", decision)};
  }
  return o;
}

// Calls `line` for every line of the text (without its line feed).
template <class F>
void for_each_line(std::string_view text, F&& line) {
  // A last line without a line feed is still visited, and a final line feed adds no empty line.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    line(text.substr(start, end - start));
    start = end + 1;
  }
}

std::optional<Occurrence> parse_occurrence_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  auto parsed = json_internal::read_whole_text<Occurrence>(line, read_occurrence);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The log's text, or its newest kMaxLogTailBytes starting at a line boundary; empty when the
// file cannot be read.
std::string read_log_tail(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::size_t start = size > kMaxLogTailBytes ? size - kMaxLogTailBytes : 0;
  std::string text(size - start, '\0');
  std::size_t got = 0;
  // pread may return fewer bytes than asked or be interrupted by a signal, so the loop carries on
  // from what it has. A return of 0 means the file ended sooner than fstat said, and the text is
  // then cut to what was read.
  while (got < text.size()) {
    ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (start > 0) {
    // The first line was cut by the tail: begin after it.
    std::size_t nl = text.find('\n');
    // With no line feed in the tail there is no line start to begin at, so nothing is kept.
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  // Bytes that are not UTF-8 make only their own line unreadable (the reader checks every
  // string), so one damaged line does not hide every schedule's progress.
  return text;
}

std::optional<sys_seconds> scheduled_instant(std::string_view text) {
  auto t = utc_time_from_text(text);
  if (!t) return std::nullopt;
  return floor<seconds>(*t);
}

}  // namespace

fs::path occurrences_log_path(const fs::path& workspace) {
  return workspace / ".sorbel" / "occurrences.ndjson";
}

std::string occurrence_id(std::string_view schedule_key, std::string_view scheduled_for) {
  std::string bytes;
  // The length goes first as eight bytes, lowest byte first, so "ab" with "c" and "a" with "bc"
  // hash differently. The id depends on nothing but the two texts; another layout would give
  // logged occurrences new ids.
  auto field = [&](std::string_view f) {
    std::uint64_t n = f.size();
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    bytes.append(f);
  };
  field(schedule_key);
  field(scheduled_for);
  return "occ-" + sha256_hex(bytes).substr(0, 16);
}

Occurrence build_occurrence(std::string_view schedule_key, const NextFire& occurrence,
                            const std::optional<std::string>& timezone, Decision decision,
                            std::optional<std::string> run_id, std::string decided_at) {
  Occurrence o;
  o.scheduleId = std::string(schedule_key);
  // The time text must be set before the id, which is hashed from it.
  o.scheduledFor = utc_time_offset_text(UtcTime{occurrence.at});
  o.occurrenceId = occurrence_id(schedule_key, o.scheduledFor);
  o.local = occurrence.local;
  o.timezone = timezone;
  o.decision = std::move(decision);
  o.runId = std::move(run_id);
  o.decidedAt = std::move(decided_at);
  return o;
}

std::string occurrence_line(const Occurrence& o) {
  std::string out = "{";
  auto member = [&](std::string_view key, std::string_view value) {
    if (out.size() > 1) out += ',';
    append_json_string(out, key);
    out += ':';
    append_json_string(out, value);
  };
  member("occurrenceId", o.occurrenceId);
  member("scheduleId", o.scheduleId);
  member("scheduledFor", o.scheduledFor);
  if (!o.local.empty()) member("local", o.local);
  if (o.timezone) member("timezone", *o.timezone);
  switch (o.decision.kind) {
    case DecisionKind::Fired: member("decision", "fired"); break;
    case DecisionKind::Excluded: member("decision", "excluded"); break;
    case DecisionKind::Skipped:
      member("decision", "skipped");
      // Written even when the reason is empty, because read_occurrence refuses a skipped line
      // without one.
      member("reason", o.decision.reason);
      break;
  }
  if (o.runId) member("runId", *o.runId);
  member("decidedAt", o.decidedAt);
  out += '}';
  return out;
}

std::expected<void, std::string> append_occurrence(const fs::path& workspace, const Occurrence& occurrence) {
  std::error_code ec;
  fs::create_directories(workspace / ".sorbel", ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path path = occurrences_log_path(workspace);
  auto appended = append_line_to_file(path, occurrence_line(occurrence));
  if (!appended) return std::unexpected(fmt::format("{}: {}", path.string(), appended.error()));
  return {};
}

std::vector<Occurrence> read_occurrences(std::string_view text) {
  std::vector<Occurrence> out;
  for_each_line(text, [&](std::string_view line) {
    if (auto o = parse_occurrence_line(line)) out.push_back(std::move(*o));
  });
  return out;
}

DecidedOccurrences latest_decided_occurrences(std::string_view log_text) {
  DecidedOccurrences latest;
  for_each_line(log_text, [&](std::string_view line) {
    auto o = parse_occurrence_line(line);
    if (!o) return;
    auto at = scheduled_instant(o->scheduledFor);
    if (!at) return;
    // The greatest instant wins, not the last line: 09:00 followed by 08:00 for one key leaves
    // 09:00. Fired, skipped and excluded lines count alike.
    auto [it, added] = latest.try_emplace(std::move(o->scheduleId), *at);
    if (!added && it->second < *at) it->second = *at;
  });
  return latest;
}

DecidedOccurrences load_latest_decided_occurrences(const fs::path& workspace) {
  return latest_decided_occurrences(read_log_tail(occurrences_log_path(workspace)));
}

std::expected<CatchupPlan, std::string> decide_catchup(const CatchupRequest& request,
                                                       std::optional<sys_seconds> last_decided) {
  CatchupPlan plan;
  // Without a decided occurrence there is no point to walk from, so the plan is empty and not an
  // error.
  if (!last_decided) return plan;
  // Owns the expression when it is parsed here, so the pointer stays good for the whole walk.
  std::optional<CronExpression> parsed;
  const CronExpression* expression = request.expression;
  if (!expression) {
    auto p = parse_cron_text(request.cron_text);
    if (!p) return std::unexpected(p.error());
    parsed = std::move(*p);
    expression = &*parsed;
  }

  // The cut-off, now minus whole days; one that would fall before 1970 is no cut-off (so a
  // huge maxCatchupAgeDays can neither overflow nor fail the walk).
  const sys_seconds now_s = floor<seconds>(request.now);
  sys_seconds start = *last_decided;
  const std::uint64_t now_days = now_s.time_since_epoch().count() > 0
                                     ? static_cast<std::uint64_t>(now_s.time_since_epoch().count()) / 86400
                                     : 0;
  // If now is 20000 whole days after 1970, an age of 7 starts the walk no earlier than now minus 7
  // days, while an age of 30000 leaves last_decided as the start.
  if (request.bounds.maxCatchupAgeDays <= now_days) {
    const sys_seconds cutoff = now_s - days{static_cast<std::int64_t>(request.bounds.maxCatchupAgeDays)};
    if (cutoff > start) start = cutoff;
  }

  // The product and the sum stop at the largest value instead of wrapping round to a small step
  // limit. Ten runs allow 1040 steps.
  const std::uint64_t runs = request.bounds.maxCatchupRuns;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t times_four = runs > kMax / 4 ? kMax : runs * 4;
  const std::uint64_t steps = times_four > kMax - 1000 ? kMax : times_four + 1000;

  // Only the newest maxCatchupRuns are kept, so memory stays bounded by the bound itself.
  std::deque<NextFire> overdue;
  for (std::uint64_t step = 0; step < steps; ++step) {
    auto next = next_schedule_times(request.cron_text, *expression, request.zone, request.exclusions, start);
    if (!next) return std::unexpected(next.error());
    // An occurrence exactly at now still counts as overdue, while one exactly at request.before
    // does not.
    if (!*next || UtcTime{(*next)->at} > request.now) break;
    if (request.before && (*next)->at >= *request.before) break;
    // The next search goes on from this occurrence; its time is read before the record is moved
    // into the queue.
    start = (*next)->at;
    overdue.push_back(std::move(**next));
    // Dropping the front after the push keeps the newest; a limit of 0 leaves the queue empty.
    if (overdue.size() > runs) overdue.pop_front();
  }

  // Occurrences dropped above appear nowhere in the plan. With a limit of 2 and overdue times
  // 01:00, 02:00 and 03:00, Latest skips 02:00 as superseded and fires 03:00, Skip skips both and
  // All fires both.
  for (std::size_t i = 0; i < overdue.size(); ++i) {
    const bool newest = i + 1 == overdue.size();
    switch (request.policy) {
      case MisfirePolicy::Skip: plan.skipped.emplace_back(std::move(overdue[i]), std::string(kMisfireSkipReason)); break;
      case MisfirePolicy::Latest:
        if (newest) plan.to_fire.push_back(std::move(overdue[i]));
        else plan.skipped.emplace_back(std::move(overdue[i]), std::string(kSupersededReason));
        break;
      case MisfirePolicy::All: plan.to_fire.push_back(std::move(overdue[i])); break;
    }
  }
  return plan;
}

}  // namespace sorbel
