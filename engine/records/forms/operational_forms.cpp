/*
 * Converts plans, schedules, backfills, batch statuses and watermark entries between JSON and C++
 * structs, and times between RFC 3339 text and UtcTime. On reading, a public function calls a
 * private read function inside ri::guarded; that function looks members up by index in its
 * ri::Fields list and calls the readers of nested records, and a failure at any depth becomes the
 * error text of the std::expected. The to_value writers build the tree member by member, nested
 * records included. Plans can also be loaded from and saved to a file. No state is kept between
 * calls.
 */
#include "engine/records/forms/operational_forms.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "engine/base/json/text.h"
#include "engine/doc/value_record_reader.h"

namespace sorbel {

namespace ri = records_internal;

namespace {

// --- times -------------------------------------------------------------------------------

// The date reader's failure kinds, with its texts.
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";

// Consumes text from the front of `s`; a step that fails leaves its message in `error`. Range
// checks and the check for leftover text belong to the caller, parse_rfc3339.
struct TimeScanner {
  std::string_view s;
  const char* error = nullptr;

  bool ok() const { return error == nullptr; }
  // Keeps the first message and returns false, so a step can end with `return set(...)` and a
  // chain of `||` tests stops there.
  bool set(const char* e) {
    if (!error) error = e;
    return false;
  }
  // Exactly `width` digits.
  bool number(int width, int& out) {
    // Text that runs out counts as a premature end only if what is left is all digits: for width
    // 2, "1" is too short but "x" is invalid. Empty text is too short.
    if (s.size() < static_cast<std::size_t>(width)) {
      for (char c : s) {
        if (c < '0' || c > '9') return set(kInvalid);
      }
      return set(kTooShort);
    }
    out = 0;
    for (int i = 0; i < width; ++i) {
      char c = s[i];
      if (c < '0' || c > '9') return set(kInvalid);
      out = out * 10 + (c - '0');
    }
    // Digits are removed only on success. After an invalid character `s` is still whole, while
    // `out` may hold part of the number.
    s.remove_prefix(width);
    return true;
  }
  bool expect(char c) {
    if (s.empty()) return set(kTooShort);
    if (s.front() != c) return set(kInvalid);
    s.remove_prefix(1);
    return true;
  }
};

// Reads left to right and checks each range as soon as its number is read, so the first problem
// decides the message: "2024-13" is out of range, not a premature end. A full example is
// "2024-03-01T10:00:00.5+02:00", which becomes 08:00:00.5 UTC on the same day.
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  TimeScanner sc{text};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  auto fail = [&]() -> std::expected<UtcTime, std::string> {
    // Call this only after a scanner step has failed: `error` is null until then, and a
    // std::string must not be built from null.
    return std::unexpected(std::string(sc.error));
  };
  if (!sc.number(4, year) || !sc.expect('-') || !sc.number(2, month)) return fail();
  if (month < 1 || month > 12) return std::unexpected(std::string(kOutOfRange));
  if (!sc.expect('-') || !sc.number(2, day)) return fail();
  // A first limit that ignores the month. A day the month lacks, as in 2023-02-29, passes here and
  // is caught by ymd.ok() below.
  if (day < 1 || day > 31) return std::unexpected(std::string(kOutOfRange));
  if (sc.s.empty()) return std::unexpected(std::string(kTooShort));
  char sep = sc.s.front();
  if (sep != 'T' && sep != 't' && sep != ' ') return std::unexpected(std::string(kInvalid));
  sc.s.remove_prefix(1);
  if (!sc.number(2, hour)) return fail();
  if (hour > 23) return std::unexpected(std::string(kOutOfRange));
  if (!sc.expect(':') || !sc.number(2, minute)) return fail();
  if (minute > 59) return std::unexpected(std::string(kOutOfRange));
  if (!sc.expect(':') || !sc.number(2, second)) return fail();
  // 60 is let through for leap seconds, and in any minute, not just 23:59.
  if (second > 60) return std::unexpected(std::string(kOutOfRange));
  if (!sc.s.empty() && sc.s.front() == '.') {
    sc.s.remove_prefix(1);
    if (sc.s.empty()) return std::unexpected(std::string(kTooShort));
    // At least one digit must follow the dot, so "10:00:00.Z" is refused.
    if (sc.s.front() < '0' || sc.s.front() > '9') return std::unexpected(std::string(kInvalid));
    int digits = 0;
    while (!sc.s.empty() && sc.s.front() >= '0' && sc.s.front() <= '9') {
      // Digits past the ninth are read and dropped.
      if (digits < 9) {
        nanos = nanos * 10 + (sc.s.front() - '0');
        ++digits;
      }
      sc.s.remove_prefix(1);
    }
    // Scales the fraction to nanoseconds: ".5" arrives with nanos 5 and digits 1, and eight
    // multiplications give 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset_seconds = 0;
  if (sc.s.empty()) return std::unexpected(std::string(kTooShort));
  char z = sc.s.front();
  if (z == 'Z' || z == 'z') {
    sc.s.remove_prefix(1);
  } else if (z == '+' || z == '-') {
    sc.s.remove_prefix(1);
    int oh = 0, om = 0;
    if (!sc.number(2, oh) || !sc.expect(':') || !sc.number(2, om)) return fail();
    if (oh > 23 || om > 59) return std::unexpected(std::string(kOutOfRange));
    // A positive offset means local time is ahead of UTC, so the value is subtracted from the
    // local time below. "+02:00" gives 7200 and "-05:30" gives -19800.
    offset_seconds = (oh * 60 + om) * 60 * (z == '-' ? -1 : 1);
  } else {
    return std::unexpected(std::string(kInvalid));
  }
  // Tested before the calendar day, so an impossible date with extra text after it reports
  // trailing input.
  if (!sc.s.empty()) return std::unexpected(std::string(kTooLong));
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::unexpected(std::string(kOutOfRange));
  // A leap second (:60) counts as the first instant of the next minute.
  UtcTime t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) +
              nanoseconds(nanos) - seconds(offset_seconds);
  return t;
}

// Gives null for an absent time instead of leaving the member out; schedule_to_value uses it for
// both of its times.
Json time_value(const std::optional<UtcTime>& t) {
  return t ? Json(utc_time_to_text(*t)) : Json(nullptr);
}

std::optional<UtcTime> read_optional_time(const Json& v) {
  if (v.is_null()) return std::nullopt;
  // The code below relies on ri::fail_type not returning, since it takes the value as a string
  // without another test.
  if (!v.is_string()) ri::fail_type(v, "an RFC 3339 formatted date and time string");
  auto t = parse_rfc3339(v.get_ref<const std::string&>());
  if (!t) ri::fail(std::move(t).error());
  return *t;
}

// --- plans -------------------------------------------------------------------------------

Step read_step(const Json& v) {
  // Here and in the readers below, the numbers passed to `f` are positions in this list, and a
  // record given as an array follows the same order. Putting a new member anywhere but at the end
  // shifts the later indexes and changes the array form.
  ri::Fields f(v, "Step", {{"name"}, {"pipelines", true}, {"continueOnFailure"}});
  Step s;
  // A missing name keeps the value Step starts with, but a null that is present goes to ri::str
  // and is refused. f.optional differs: it takes null as absent.
  if (const Json* n = f.get(0)) s.name = ri::str(*n);
  s.pipelines = ri::strings(f.req(1));
  s.continueOnFailure = f.optional(2, ri::boolean);
  return s;
}

Plan read_plan(const Json& v) {
  ri::Fields f(v, "Plan", {{"id", true}, {"name"}, {"steps", true}, {"stopOnFailure"}});
  Plan p;
  p.id = ri::str(f.req(0));
  if (const Json* n = f.get(1)) p.name = ri::str(*n);
  p.steps = ri::list(f.req(2), read_step);
  // When the member is missing, Plan's own starting value stands; the step's continueOnFailure
  // instead stays an empty optional.
  if (const Json* s = f.get(3)) p.stopOnFailure = ri::boolean(*s);
  return p;
}

// --- schedules -----------------------------------------------------------------------------

ScheduleKind read_schedule_kind(const Json& v) {
  // The array form that other records allow is refused here, because the variant has to be found
  // by member name.
  if (!v.is_object()) ri::fail_type(v, "internally tagged enum ScheduleKind");
  auto tag = v.find("type");
  if (tag == v.end()) ri::fail("missing field `type`");
  if (!tag->is_string()) ri::fail_type(*tag, "variant identifier");
  switch (ri::variant_index(*tag, {"cron", "interval", "file_watch"})) {
    case 0: {
      ri::Fields f(v, "variant ScheduleKind::Cron", {{"expr", true}});
      return CronKind{ri::str(f.req(0))};
    }
    case 1: {
      ri::Fields f(v, "variant ScheduleKind::Interval", {{"seconds", true}});
      return IntervalKind{ri::u64(f.req(0))};
    }
    // Index 2, "file_watch". Using the default label for it means that no path leaves the switch
    // without returning.
    default: {
      ri::Fields f(v, "variant ScheduleKind::FileWatch", {{"path", true}, {"recursive"}});
      FileWatchKind k{ri::str(f.req(0))};
      if (const Json* r = f.get(1)) k.recursive = ri::boolean(*r);
      return k;
    }
  }
}

MisfirePolicy read_misfire(const Json& v) {
  // The index becomes the enum value, so the names must follow the order of the enumerators:
  // "latest" is index 1.
  return static_cast<MisfirePolicy>(ri::variant_index(v, {"skip", "latest", "all"}));
}

Bounds read_bounds(const Json& v) {
  ri::Fields f(v, "Bounds", {{"maxCatchupRuns", true}, {"maxCatchupAgeDays", true}});
  // The braces follow the field order of Bounds and are evaluated left to right, so when both
  // values are of the wrong type the error is about maxCatchupRuns.
  return {ri::u64(f.req(0)), ri::u64(f.req(1))};
}

Exclusions read_exclusions(const Json& v) {
  ri::Fields f(v, "Exclusions", {{"weekdays"}, {"dates"}});
  Exclusions e;
  if (const Json* w = f.get(0)) e.weekdays = ri::strings(*w);
  if (const Json* d = f.get(1)) e.dates = ri::strings(*d);
  return e;
}

Schedule read_schedule(const Json& v) {
  ri::Fields f(v, "Schedule",
               {{"id", true}, {"pipeline_id", true}, {"name", true}, {"enabled"}, {"plan_id"},
                {"kind", true}, {"timezone"}, {"exclude"}, {"misfire"}, {"catchup"},
                {"last_run_at"}, {"last_run_status"}, {"last_run_duration_ms"},
                {"last_run_error"}, {"next_run_at"}});
  Schedule s;
  s.id = ri::str(f.req(0));
  s.pipeline_id = ri::str(f.req(1));
  s.name = ri::str(f.req(2));
  // `enabled`, `exclude`, `misfire` and `catchup` go through f.get: when missing, the field keeps
  // the value Schedule starts with, and a null is handed on to the member's reader instead of
  // counting as absent.
  if (const Json* e = f.get(3)) s.enabled = ri::boolean(*e);
  s.plan_id = f.optional(4, ri::str);
  s.kind = read_schedule_kind(f.req(5));
  s.timezone = f.optional(6, ri::str);
  if (const Json* e = f.get(7)) s.exclude = read_exclusions(*e);
  if (const Json* m = f.get(8)) s.misfire = read_misfire(*m);
  if (const Json* c = f.get(9)) s.catchup = read_bounds(*c);
  // f.get is enough here because read_optional_time itself turns null into no time. That matters
  // for reading back, since schedule_to_value writes null for a time that is not set.
  if (const Json* t = f.get(10)) s.last_run_at = read_optional_time(*t);
  s.last_run_status = f.optional(11, ri::str);
  s.last_run_duration_ms = f.optional(12, ri::u64);
  s.last_run_error = f.optional(13, ri::str);
  if (const Json* t = f.get(14)) s.next_run_at = read_optional_time(*t);
  return s;
}

// --- backfills ---------------------------------------------------------------------------

SliceArtifact read_slice_artifact(const Json& v) {
  ri::Fields f(v, "SliceArtifact", {{"uri", true}, {"hash", true}, {"bytes", true}, {"rows"}});
  // The braces follow the field order of SliceArtifact. `rows` starts empty and is filled below,
  // being the one member that may be missing or null.
  SliceArtifact a{ri::str(f.req(0)), ri::str(f.req(1)), ri::u64(f.req(2)), std::nullopt};
  a.rows = f.optional(3, ri::u64);
  return a;
}

PartitionRun read_partition_run(const Json& v) {
  ri::Fields f(v, "PartitionRun",
               {{"key", true}, {"state", true}, {"runId"}, {"attempts"}, {"error"},
                {"finishedAt"}, {"params", true}, {"occurrence"}, {"predicate"}, {"artifact"},
                {"requires"}, {"sourceUri"}});
  PartitionRun p;
  p.key = ri::str(f.req(0));
  // The order must match PartitionState, and the spellings must match partition_state_name, or a
  // run written by partition_run_to_value would be read back as another state or refused.
  p.state = static_cast<PartitionState>(ri::variant_index(
      f.req(1), {"requested", "running", "succeeded", "failed", "interrupted", "cancelled"}));
  p.runId = f.optional(2, ri::str);
  if (const Json* a = f.get(3)) p.attempts = ri::u32(*a);
  p.error = f.optional(4, ri::str);
  p.finishedAt = f.optional(5, ri::str);
  // Required even for a run without parameters; partition_run_to_value writes an empty object in
  // that case.
  p.params = ri::string_map(f.req(6));
  p.occurrence = f.optional(7, ri::str);
  p.predicate = f.optional(8, ri::str);
  p.artifact = f.optional(9, read_slice_artifact);
  // The field ends in an underscore because `requires` is a C++20 keyword; the JSON member has
  // none.
  p.requires_ = f.optional(10, ri::str);
  p.sourceUri = f.optional(11, ri::str);
  return p;
}

Backfill read_backfill(const Json& v) {
  ri::Fields f(v, "Backfill",
               {{"id", true}, {"pipeline", true}, {"pipelinePath", true}, {"createdAt", true},
                {"releaseId"}, {"maxConcurrent", true}, {"pid"}, {"kind"}, {"chunkNode"},
                {"staging"}, {"epoch"}, {"partitions", true}});
  Backfill b;
  b.id = ri::str(f.req(0));
  b.pipeline = ri::str(f.req(1));
  b.pipelinePath = ri::str(f.req(2));
  b.createdAt = ri::str(f.req(3));
  b.releaseId = f.optional(4, ri::str);
  b.maxConcurrent = ri::u64(f.req(5));
  b.pid = f.optional(6, ri::u32);
  // A backfill without `kind` keeps the value Backfill starts with, whereas backfill_to_value
  // writes the member every time.
  if (const Json* k = f.get(7)) {
    b.kind = static_cast<BackfillKind>(ri::variant_index(*k, {"partition", "chunk", "sequence"}));
  }
  b.chunkNode = f.optional(8, ri::str);
  b.staging = f.optional(9, ri::str);
  b.epoch = f.optional(10, ri::str);
  // The partitions are read last, so a backfill member of the wrong type is reported before a bad
  // partition. One bad partition fails the whole backfill.
  b.partitions = ri::list(f.req(11), read_partition_run);
  return b;
}

// --- batches and watermarks ----------------------------------------------------------------

BatchStatus read_batch_status(const Json& v) {
  // The counts are read one by one and not compared with `items`. Only `lastActivity` may be
  // missing or null.
  ri::Fields f(v, "BatchStatus",
               {{"id", true}, {"items", true}, {"done", true}, {"failed", true},
                {"waiting", true}, {"dead", true}, {"pending", true}, {"running", true},
                {"lastActivity"}, {"unreadable", true}});
  BatchStatus s;
  s.id = ri::str(f.req(0));
  s.items = ri::u64(f.req(1));
  s.done = ri::u64(f.req(2));
  s.failed = ri::u64(f.req(3));
  s.waiting = ri::u64(f.req(4));
  s.dead = ri::u64(f.req(5));
  s.pending = ri::u64(f.req(6));
  s.running = ri::u64(f.req(7));
  s.lastActivity = f.optional(8, ri::str);
  s.unreadable = ri::u64(f.req(9));
  return s;
}

WatermarkEntry read_watermark_entry(const Json& v) {
  // `value` is read as text whatever `value_type` says, so a number given there as a JSON number
  // is refused.
  ri::Fields f(v, "WatermarkEntry",
               {{"node_id", true}, {"kind", true}, {"value", true}, {"value_type"},
                {"editable", true}});
  WatermarkEntry w;
  w.node_id = ri::str(f.req(0));
  w.kind = ri::str(f.req(1));
  w.value = ri::str(f.req(2));
  w.value_type = f.optional(3, ri::str);
  w.editable = ri::boolean(f.req(4));
  return w;
}

}  // namespace

// --- names -----------------------------------------------------------------------------------

const char* misfire_policy_name(MisfirePolicy p) {
  switch (p) {
    case MisfirePolicy::Skip: return "skip";
    case MisfirePolicy::Latest: return "latest";
    case MisfirePolicy::All: return "all";
  }
  // Reached only by a value outside the enumerators. The text is still one that read_misfire
  // accepts, so the output can be read back.
  return "skip";
}

const char* backfill_kind_name(BackfillKind k) {
  switch (k) {
    case BackfillKind::Partition: return "partition";
    case BackfillKind::Chunk: return "chunk";
    case BackfillKind::Sequence: return "sequence";
  }
  return "partition";
}

const char* partition_state_name(PartitionState s) {
  switch (s) {
    case PartitionState::Requested: return "requested";
    case PartitionState::Running: return "running";
    case PartitionState::Succeeded: return "succeeded";
    case PartitionState::Failed: return "failed";
    case PartitionState::Interrupted: return "interrupted";
    case PartitionState::Cancelled: return "cancelled";
  }
  // As with the other names, a value outside the enumerators gets the first name of the reader's
  // list.
  return "requested";
}

// --- times -----------------------------------------------------------------------------------

namespace {

// The date-time, the shortest exact fraction, then `zone` ("Z" or "+00:00").
std::string utc_time_text_in_zone(UtcTime t, std::string_view zone) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970, which keeps the time of day from going
  // negative: one second before the epoch gives 1969-12-31 and 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  auto ns = hms.subseconds().count();
  if (ns != 0) {
    // The fraction has three, six or nine digits, the fewest of these that lose nothing: 500000000
    // ns gives ".500", 250000 ns gives ".000250" and 1500 ns gives ".000001500". A whole second
    // gets no fraction at all.
    if (ns % 1000000 == 0) {
      out += fmt::format(".{:03}", ns / 1000000);
    } else if (ns % 1000 == 0) {
      out += fmt::format(".{:06}", ns / 1000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += zone;
  return out;
}

}  // namespace

std::string utc_time_to_text(UtcTime t) { return utc_time_text_in_zone(t, "Z"); }

// Differs from utc_time_to_text only in the suffix; parse_rfc3339 reads both forms to the same
// instant.
std::string utc_time_offset_text(UtcTime t) { return utc_time_text_in_zone(t, "+00:00"); }

std::expected<UtcTime, std::string> utc_time_from_text(std::string_view text) {
  return parse_rfc3339(text);
}

// There are three outcomes: an error for a value that is not a readable time, a success holding
// nullopt for null, and a success holding the time. Test the outer result before the inner one.
std::expected<std::optional<UtcTime>, std::string> optional_time_from_value(const Json& value) {
  return ri::guarded<std::optional<UtcTime>>([&] { return read_optional_time(value); });
}

// --- plans -----------------------------------------------------------------------------------

Json step_to_value(const Step& s) {
  Json o = Json::object();
  o["name"] = s.name;
  o["pipelines"] = ri::strings_value(s.pipelines);
  // Left out when unset, which keeps "not stated" apart from an explicit false when the step is
  // read back.
  if (s.continueOnFailure) o["continueOnFailure"] = *s.continueOnFailure;
  return o;
}

Json plan_to_value(const Plan& p) {
  Json o = Json::object();
  o["id"] = p.id;
  o["name"] = p.name;
  Json steps = Json::array();
  for (const auto& s : p.steps) steps.push_back(step_to_value(s));
  o["steps"] = std::move(steps);
  o["stopOnFailure"] = p.stopOnFailure;
  return o;
}

Json plans_to_value(const std::vector<Plan>& plans) {
  Json out = Json::array();
  for (const auto& p : plans) out.push_back(plan_to_value(p));
  return out;
}

std::string plans_to_json_pretty(const std::vector<Plan>& plans) {
  return json_to_pretty(plans_to_value(plans));
}

std::expected<Plan, std::string> plan_from_value(const Json& value) {
  return ri::guarded<Plan>([&] { return read_plan(value); });
}

std::expected<std::vector<Plan>, std::string> plans_from_value(const Json& value) {
  return ri::guarded<std::vector<Plan>>([&] { return ri::list(value, read_plan); });
}

std::expected<std::vector<Plan>, std::string> plans_from_json(std::string_view text) {
  return ri::guarded<std::vector<Plan>>([&] {
    // The names cover plans and their steps together, since one parse serves both levels. A member
    // added to read_plan or read_step belongs in this list and in plan_record_keys as well.
    Json v = ri::read_json_text_checked(
        text, {"id", "name", "steps", "stopOnFailure", "pipelines", "continueOnFailure"});
    return ri::list(v, read_plan);
  });
}

std::expected<std::vector<Plan>, std::string> read_plans_file(const std::filesystem::path& path) {
  std::error_code ec;
  // A file that does not exist is an empty list, not an error. If the existence test itself fails,
  // `ec` is set and the code goes on, so that opening the file can report the reason.
  if (!std::filesystem::exists(path, ec) && !ec) return std::vector<Plan>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream text;
  // An empty file inserts nothing, which sets the fail bit on `text` and not on `in`. It therefore
  // passes the next check and reaches the parser as empty text.
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  auto plans = plans_from_json(text.str());
  if (!plans) return std::unexpected(fmt::format("parse {}: {}", path.string(), plans.error()));
  return plans;
}

// Writes the whole text to a temporary file beside the target and then renames it over the target.
// A failure before the rename leaves the earlier plans file as it was, and a reader of `path` does
// not meet half-written text.
std::expected<void, std::string> write_plans_file(const std::filesystem::path& path,
                                                  const std::vector<Plan>& plans) {
  std::string text = plans_to_json_pretty(plans);
  std::filesystem::path tmp = path;
  // The suffix is added to the full path, so both names share a directory and the rename need not
  // cross filesystems. The process id keeps two processes from writing to the same temporary file:
  // plans.json in process 42 gives plans.json.42.tmp.
  tmp += fmt::format(".{}.tmp", ::getpid());
  {
    // The enclosing block ends the stream's life, and so closes the file, before the rename below.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      return std::unexpected(fmt::format("write {}: {}", tmp.string(), std::strerror(errno)));
    }
    out << text;
    // Flushing here lets a write error such as a full disk show in the stream state while it can
    // still be returned; the destructor would report nothing.
    out.flush();
    if (!out) {
      // Saved first because removing the temporary file may change errno.
      int err = errno;
      std::error_code ignored;
      std::filesystem::remove(tmp, ignored);
      return std::unexpected(fmt::format("write {}: {}", tmp.string(), std::strerror(err)));
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  // The target has not been replaced in this case, so only the temporary file is cleared away. A
  // failure to remove it is ignored, and the caller gets the rename error.
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return std::unexpected(fmt::format("write {}: {}", path.string(), ec.message()));
  }
  return {};
}

std::expected<Step, std::string> step_from_value(const Json& value) {
  return ri::guarded<Step>([&] { return read_step(value); });
}

// --- schedules -------------------------------------------------------------------------------

Json schedule_kind_to_value(const ScheduleKind& kind) {
  Json o = Json::object();
  if (const auto* c = std::get_if<CronKind>(&kind)) {
    o["type"] = "cron";
    o["expr"] = c->expr;
  } else if (const auto* i = std::get_if<IntervalKind>(&kind)) {
    o["type"] = "interval";
    o["seconds"] = i->seconds;
  } else {
    // Any kind that is not cron or interval is taken as a file watch. A new alternative in
    // ScheduleKind needs its own branch above, or std::get throws here.
    const auto& w = std::get<FileWatchKind>(kind);
    o["type"] = "file_watch";
    o["path"] = w.path;
    o["recursive"] = w.recursive;
  }
  return o;
}

std::expected<ScheduleKind, std::string> schedule_kind_from_value(const Json& value) {
  return ri::guarded<ScheduleKind>([&] { return read_schedule_kind(value); });
}

// The name converts to a JSON string when it is returned.
Json misfire_to_value(MisfirePolicy policy) { return misfire_policy_name(policy); }

std::expected<MisfirePolicy, std::string> misfire_from_value(const Json& value) {
  return ri::guarded<MisfirePolicy>([&] { return read_misfire(value); });
}

Json bounds_to_value(const Bounds& b) {
  Json o = Json::object();
  o["maxCatchupRuns"] = b.maxCatchupRuns;
  o["maxCatchupAgeDays"] = b.maxCatchupAgeDays;
  return o;
}

std::expected<Bounds, std::string> bounds_from_value(const Json& value) {
  return ri::guarded<Bounds>([&] { return read_bounds(value); });
}

Json exclusions_to_value(const Exclusions& e) {
  Json o = Json::object();
  // An empty list is left out, so exclusions with neither list give an empty object.
  if (!e.weekdays.empty()) o["weekdays"] = ri::strings_value(e.weekdays);
  if (!e.dates.empty()) o["dates"] = ri::strings_value(e.dates);
  return o;
}

std::expected<Exclusions, std::string> exclusions_from_value(const Json& value) {
  return ri::guarded<Exclusions>([&] { return read_exclusions(value); });
}

Json schedule_to_value(const Schedule& s) {
  Json o = Json::object();
  o["id"] = s.id;
  o["pipeline_id"] = s.pipeline_id;
  o["name"] = s.name;
  o["enabled"] = s.enabled;
  // Absent members are written in two ways: `plan_id` and `timezone` are left out, while the
  // last-run members and `next_run_at` are written as null. read_schedule takes both forms as
  // absent, but other users of this JSON can see the difference.
  if (s.plan_id) o["plan_id"] = *s.plan_id;
  o["kind"] = schedule_kind_to_value(s.kind);
  if (s.timezone) o["timezone"] = *s.timezone;
  // The same test as in exclusions_to_value, made for both lists at once, so that a schedule
  // without exclusions has no `exclude` member instead of an empty object.
  if (!s.exclude.weekdays.empty() || !s.exclude.dates.empty()) {
    o["exclude"] = exclusions_to_value(s.exclude);
  }
  o["misfire"] = misfire_to_value(s.misfire);
  o["catchup"] = bounds_to_value(s.catchup);
  o["last_run_at"] = time_value(s.last_run_at);
  o["last_run_status"] = s.last_run_status ? Json(*s.last_run_status) : Json(nullptr);
  o["last_run_duration_ms"] =
      s.last_run_duration_ms ? Json(*s.last_run_duration_ms) : Json(nullptr);
  o["last_run_error"] = s.last_run_error ? Json(*s.last_run_error) : Json(nullptr);
  o["next_run_at"] = time_value(s.next_run_at);
  return o;
}

std::expected<Schedule, std::string> schedule_from_value(const Json& value) {
  return ri::guarded<Schedule>([&] { return read_schedule(value); });
}

// --- backfills -------------------------------------------------------------------------------

Json partition_run_to_value(const PartitionRun& p) {
  Json o = Json::object();
  o["key"] = p.key;
  o["state"] = partition_state_name(p.state);
  if (p.runId) o["runId"] = *p.runId;
  // Written even when zero, although read_partition_run accepts a run without it.
  o["attempts"] = p.attempts;
  if (p.error) o["error"] = *p.error;
  if (p.finishedAt) o["finishedAt"] = *p.finishedAt;
  Json params = Json::object();
  for (const auto& [k, v] : p.params) params[k] = v;
  o["params"] = std::move(params);
  if (p.occurrence) o["occurrence"] = *p.occurrence;
  if (p.predicate) o["predicate"] = *p.predicate;
  if (p.artifact) {
    Json a = Json::object();
    a["uri"] = p.artifact->uri;
    a["hash"] = p.artifact->hash;
    a["bytes"] = p.artifact->bytes;
    // Left out when the row count is unknown, so a missing count stays distinct from a count of 0.
    if (p.artifact->rows) a["rows"] = *p.artifact->rows;
    o["artifact"] = std::move(a);
  }
  if (p.requires_) o["requires"] = *p.requires_;
  if (p.sourceUri) o["sourceUri"] = *p.sourceUri;
  return o;
}

std::expected<PartitionRun, std::string> partition_run_from_value(const Json& value) {
  return ri::guarded<PartitionRun>([&] { return read_partition_run(value); });
}

Json backfill_to_value(const Backfill& b) {
  Json o = Json::object();
  o["id"] = b.id;
  o["pipeline"] = b.pipeline;
  o["pipelinePath"] = b.pipelinePath;
  o["createdAt"] = b.createdAt;
  if (b.releaseId) o["releaseId"] = *b.releaseId;
  o["maxConcurrent"] = b.maxConcurrent;
  if (b.pid) o["pid"] = *b.pid;
  o["kind"] = backfill_kind_name(b.kind);
  if (b.chunkNode) o["chunkNode"] = *b.chunkNode;
  if (b.staging) o["staging"] = *b.staging;
  if (b.epoch) o["epoch"] = *b.epoch;
  Json partitions = Json::array();
  for (const auto& p : b.partitions) partitions.push_back(partition_run_to_value(p));
  o["partitions"] = std::move(partitions);
  return o;
}

std::string backfill_to_json_pretty(const Backfill& backfill) {
  return json_to_pretty(backfill_to_value(backfill));
}

std::expected<Backfill, std::string> backfill_from_value(const Json& value) {
  return ri::guarded<Backfill>([&] { return read_backfill(value); });
}

std::expected<Backfill, std::string> backfill_from_json(std::string_view text) {
  return ri::guarded<Backfill>([&] {
    // One flat list holds the names of all three levels: the backfill, its partition runs and
    // their artifacts. The keys inside `params` are free text and so do not appear. A member added
    // to any of the three readers belongs here too.
    Json v = ri::read_json_text_checked(
        text, {"id", "pipeline", "pipelinePath", "createdAt", "releaseId", "maxConcurrent", "pid",
               "kind", "chunkNode", "staging", "epoch", "partitions", "key", "state", "runId",
               "attempts", "error", "finishedAt", "params", "occurrence", "predicate",
               "artifact", "requires", "sourceUri", "uri", "hash", "bytes", "rows"});
    return read_backfill(v);
  });
}

// --- batches and watermarks ----------------------------------------------------------------

Json batch_status_to_value(const BatchStatus& s) {
  Json o = Json::object();
  o["id"] = s.id;
  o["items"] = s.items;
  o["done"] = s.done;
  o["failed"] = s.failed;
  o["waiting"] = s.waiting;
  o["dead"] = s.dead;
  o["pending"] = s.pending;
  o["running"] = s.running;
  // Written as null when absent, so the member is present in every status.
  o["lastActivity"] = s.lastActivity ? Json(*s.lastActivity) : Json(nullptr);
  o["unreadable"] = s.unreadable;
  return o;
}

std::expected<BatchStatus, std::string> batch_status_from_value(const Json& value) {
  return ri::guarded<BatchStatus>([&] { return read_batch_status(value); });
}

Json watermark_entries_to_value(const std::vector<WatermarkEntry>& entries) {
  Json out = Json::array();
  for (const auto& w : entries) {
    Json o = Json::object();
    o["node_id"] = w.node_id;
    o["kind"] = w.kind;
    o["value"] = w.value;
    // Left out when absent, unlike `lastActivity` above; f.optional in read_watermark_entry
    // accepts a missing member and null alike.
    if (w.value_type) o["value_type"] = *w.value_type;
    o["editable"] = w.editable;
    out.push_back(std::move(o));
  }
  return out;
}

std::expected<std::vector<WatermarkEntry>, std::string> watermark_entries_from_value(
    const Json& value) {
  // The result holds either all entries or the error of the first bad one, not a partial list.
  return ri::guarded<std::vector<WatermarkEntry>>(
      [&] { return ri::list(value, read_watermark_entry); });
}

// Gives the same six names that plans_from_json passes to its parser, plan and step members
// together, so the two lists have to change at the same time. The views point at string literals
// and stay valid after the call.
std::vector<std::string_view> plan_record_keys() {
  return {"id", "name", "steps", "stopOnFailure", "pipelines", "continueOnFailure"};
}

}  // namespace sorbel
