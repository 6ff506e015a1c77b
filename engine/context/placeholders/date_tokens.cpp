#include "engine/context/placeholders/date_tokens.h"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/civil_date.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// The largest whole number of seconds whose milliseconds fit a signed 64-bit integer: the
// bound on one offset part and on their running sum.
constexpr std::int64_t kMaxOffsetSeconds = 9'223'372'036'854'775;

constexpr std::int64_t kMinTime = days_from_civil(1, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kMaxTime = days_from_civil(9999, 12, 31) * kSecondsPerDay + 86399;

// Token names in the order they are tried: "datetime" before "date", so that the longer
// name is never read as the shorter one followed by text.
constexpr std::array<std::string_view, 5> kTokenNames = {"timestamp", "datetime", "date", "time",
                                                         "now"};

std::int64_t unit_seconds(char unit) {
  switch (unit) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return kSecondsPerDay;
    default: return 0;
  }
}

// The offset after the sign, in seconds (always positive), or nullopt when it breaks the
// grammar or a limit.
std::optional<std::int64_t> read_offset(std::string_view text) {
  std::int64_t sum = 0;
  std::int64_t pending = 0;
  bool have_digits = false;
  bool have_part = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (__builtin_mul_overflow(pending, 10, &pending) ||
          __builtin_add_overflow(pending, c - '0', &pending))
        return std::nullopt;
      have_digits = true;
      continue;
    }
    const std::int64_t unit = unit_seconds(c);
    if (unit == 0 || !have_digits) return std::nullopt;
    std::int64_t part = 0;
    if (__builtin_mul_overflow(pending, unit, &part)) return std::nullopt;
    if (part > kMaxOffsetSeconds) return std::nullopt;
    sum += part;  // both terms are below 2^54, so this cannot overflow
    if (sum > kMaxOffsetSeconds) return std::nullopt;
    pending = 0;
    have_digits = false;
    have_part = true;
  }
  if (have_digits || !have_part) return std::nullopt;
  return sum;
}

}  // namespace

std::int64_t current_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> format_date_token(std::string_view token, std::int64_t now) {
  if (now < kMinTime || now > kMaxTime) return std::nullopt;
  if (token == "timestamp") return fmt::format("{}", now);
  std::int64_t days = now / kSecondsPerDay;
  std::int64_t secs = now % kSecondsPerDay;
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  const CivilDate c = civil_from_days(days);
  const auto hh = secs / 3600, mm = secs / 60 % 60, ss = secs % 60;
  if (token == "date") return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  if (token == "time") return fmt::format("{:02}{:02}{:02}", hh, mm, ss);
  if (token == "datetime")
    return fmt::format("{:04}-{:02}-{:02}_{:02}{:02}{:02}", c.year, c.month, c.day, hh, mm, ss);
  if (token == "now")
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, hh, mm, ss);
  return std::nullopt;
}

std::optional<std::string> parse_date_token(std::string_view name, std::int64_t now) {
  for (std::string_view token : kTokenNames) {
    if (name == token) return format_date_token(token, now);
    if (!name.starts_with(token)) continue;
    std::string_view rest = name.substr(token.size());
    if (rest.front() != '+' && rest.front() != '-') continue;
    auto offset = read_offset(rest.substr(1));
    if (!offset) return std::nullopt;
    // |now| is far below 2^62 within the represented range, and the offset below 2^54.
    if (now < kMinTime || now > kMaxTime) return std::nullopt;
    const std::int64_t shifted = rest.front() == '+' ? now + *offset : now - *offset;
    return format_date_token(token, shifted);
  }
  return std::nullopt;
}

bool is_date_token(std::string_view name) {
  return parse_date_token(name, current_unix_seconds()).has_value();
}

void apply_date_tokens(std::vector<PipelineNode>& nodes) {
  apply_date_tokens_at(nodes, current_unix_seconds());
}

void apply_date_tokens_at(std::vector<PipelineNode>& nodes, std::int64_t now) {
  PlaceholderFill fill = [now](std::string_view name, std::string_view) {
    return parse_date_token(name, now);
  };
  // Through the pass that knows each node's properties, so that a date in a jq filter is a
  // value like any other (jq_filter_values.h); a date holds no quote, so SQL reads it the same.
  for (auto& node : nodes)
    if (node.data.properties)
      rewrite_node_placeholders(node.data.properties->get(), node.data.componentId, PlaceholderForm::Any,
                                [&](std::string_view name, std::string_view match, const std::string*) {
                                  return fill(name, match);
                                });
}

void substitute_placeholders(std::vector<PipelineNode>& nodes,
                             const std::filesystem::path& workspace) {
  apply_context_vars(nodes, workspace);
  apply_date_tokens(nodes);
}

}  // namespace sorbel
